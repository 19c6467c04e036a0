// The files a user names (a token, names) as POSIX has them: a FIFO is
// refused without a wait, also through a link, and a secret that others may
// read or change is refused naming its mode.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "files.h"
#include "platform.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UserFiles : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_ = fs::temp_directory_path() / ("seatcast-user-files-" + std::to_string(::getpid()));
};

TEST_F(UserFiles, AFifoIsRefusedAtOnceAlsoThroughALink) {
  const fs::path fifo = dir_ / "token";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_ / "link");
  for (const fs::path& path : {fifo, dir_ / "link"}) {
    SCOPED_TRACE(path.string());
    // On a thread, so that a read that waits for a writer fails the test
    // instead of holding it; a writer then lets it go.
    auto read = std::async(std::launch::async, [&path] { return readFile(path, {4096}); });
    if (read.wait_for(5s) != std::future_status::ready) {
      std::ofstream(fifo) << "x";
      FAIL() << "waited for a writer";
    }
    const Result<std::string> text = read.get();
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(describe(text.error()), "read " + path.string() + ": a FIFO, not a regular file");
  }
}

TEST_F(UserFiles, ASecretOthersMayReadOrChangeIsRefusedNamingItsMode) {
  const fs::path token = dir_ / "token";
  std::ofstream(token) << "a-token-of-twenty-chars\n";
  struct Case {
    mode_t mode;
    std::string refusal;  // empty: read
  };
  const Case cases[] = {
      {0600, ""},
      {0640, ""},  // a service's group, as a unit file sets it up
      {0400, ""},
      {0644, "a secret that other users may read (mode 0644)"},
      {0604, "a secret that other users may read (mode 0604)"},
      {0620, "a secret that other users may change (mode 0620)"},
      {0602, "a secret that other users may change (mode 0602)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(token.c_str(), c.mode), 0);
    const Result<std::string> secret = readFile(token, {4096, true});
    if (c.refusal.empty()) {
      ASSERT_TRUE(secret.ok()) << describe(secret.error());
      EXPECT_EQ(*secret, "a-token-of-twenty-chars\n");
      continue;
    }
    ASSERT_FALSE(secret.ok());
    EXPECT_EQ(describe(secret.error()),
              "read " + token.string() + ": " + c.refusal + "; chmod go-w,o-r " + token.string());
    EXPECT_TRUE(readFile(token, {4096}).ok()) << "a file that is no secret may be read by all";
  }
}

}  // namespace
