// The names file as seatcast-web reads it: a file that cannot be read, and
// the watcher that reads it again when it changes. What the file may hold is
// checked with its format (tests/formats/names_file_test.cpp).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "names.h"
#include "platform.h"

namespace {

using namespace std::chrono_literals;

TEST(Names, AFileThatCannotBeReadSaysWhy) {
  const std::filesystem::path missing =
      std::filesystem::path(testing::TempDir()) / "seatcast-no-such-names.json";
  const Result<Names> names = readNames(missing);
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(names.error().operation, "read " + missing.string());
  EXPECT_EQ(names.error().code, std::errc::no_such_file_or_directory);
  const Result<Names> folder = readNames(testing::TempDir());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
}

// The watcher reads the file again once it changes, and reports a fault in
// the new text (the caller keeps the old names).
TEST(Names, TheWatcherReadsTheFileAgainWhenItChanges) {
  const std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) / "seatcast-names-watched.json";
  // Whole at once, as an editor saves: the watcher never sees half a file.
  const auto write = [&path](const std::string& text) {
    const std::filesystem::path next = path.string() + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(next, path);
  };
  write(R"({"1": {"name": "Ada"}})");
  std::mutex lock;
  std::vector<std::string> seen;
  {
    NamesWatcher watcher(
        path,
        [&](Result<Names> names) {
          std::lock_guard hold(lock);
          seen.push_back(names ? names->at(1).name : "fault: " + describe(names.error()));
        },
        20ms);
    const auto waitFor = [&](std::size_t count) {
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard hold(lock);
          if (seen.size() >= count)
            return true;
        }
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    // Texts of one size, as an edit in place makes: the bytes tell.
    write(R"({"1": {"name": "Grace Hoppe"}})");
    ASSERT_TRUE(waitFor(1));
    write(R"({"1": {"name": "Grace Hoppe"},)");
    ASSERT_TRUE(waitFor(2));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "Grace Hoppe");
  EXPECT_EQ(seen[1].rfind("fault: " + path.string() + ": ", 0), 0u) << seen[1];
  std::filesystem::remove(path);
}

}  // namespace
