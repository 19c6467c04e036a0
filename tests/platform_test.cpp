#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "files.h"
#include "net.h"
#include "platform.h"
#include "test_support.h"

TEST(Listener, SecondListenerOnTheSamePortFailsNamingOperationAddressAndReason) {
  net::io_context io;
  Result<Listener> first = openListener(io, 0);
  ASSERT_TRUE(first) << describe(first.error());
  Result<Listener> second = openListener(io, first->port());
  ASSERT_FALSE(second);
  const std::string text = describe(second.error());
  const std::string expected = "listen tcp :" + std::to_string(first->port()) + ": bind: ";
  EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
  EXPECT_GT(text.size(), expected.size()) << "the system's reason is missing";
}

TEST(Listener, TakesIPv4AndIPv6ClientsAndNamesThemAsTheLogDoes) {
  LogCapture log;
  TestServer server;
  std::int64_t id = 0;
  for (const char* host : {"127.0.0.1", "::1"}) {
    TestClient client(server.port(), host);
    ++id;
    ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 1; })) << host;
    const std::string peer = server.ask([id](const Server& registry) {
      return ServerTestAccess::connection(registry, id)->peerText();
    });
    EXPECT_EQ(peer, client.localAddress());
    client.close();
    ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 0; })) << host;
  }
}

TEST(AddressText, WritesHostAndPortAsTheLogLinesShowThem) {
  using net::ip::make_address;
  using net::ip::tcp;
  EXPECT_EQ(addressText(tcp::endpoint(make_address("127.0.0.1"), 5000)), "127.0.0.1:5000");
  EXPECT_EQ(addressText(tcp::endpoint(make_address("10.1.2.3"), 65535)), "10.1.2.3:65535");
  EXPECT_EQ(addressText(tcp::endpoint(make_address("::ffff:127.0.0.1"), 5000)), "127.0.0.1:5000");
  EXPECT_EQ(addressText(tcp::endpoint(make_address("::1"), 5000)), "[::1]:5000");
  EXPECT_EQ(addressText(tcp::endpoint(make_address("2001:db8::17"), 1)), "[2001:db8::17]:1");
  net::ip::address_v6 linkLocal = make_address("fe80::1").to_v6();
  linkLocal.scope_id(999999);  // no such interface: the zone is its number
  EXPECT_EQ(addressText(tcp::endpoint(linkLocal, 80)), "[fe80::1%999999]:80");
}

TEST(ErrorText, NamesTheOperationAndGivesTheSystemsReasonWithoutATrailingPeriod) {
  const Error error{"write tcp 127.0.0.1:20000->127.0.0.1:5000",
                    make_error_code(net::error::connection_reset)};
  const std::string text = describe(error);
  const std::string prefix = "write tcp 127.0.0.1:20000->127.0.0.1:5000: ";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  ASSERT_GT(text.size(), prefix.size());
  EXPECT_NE(text.back(), '.');
  EXPECT_NE(text.back(), '\n');
}

// Running out of memory ends the process with its own status, after a line
// that says so, rather than throwing through whatever was allocating. (The
// sanitizers' allocators answer such a request themselves; the code is the
// same on Windows, where Wine runs death tests poorly.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !defined(_WIN32)
TEST(OutOfMemory, EndsTheProcessWithItsOwnStatus) {
  EXPECT_EXIT(
      {
        endProcessOnOutOfMemory();
        // More than any machine has: 64 TiB.
        volatile std::size_t bytes = std::size_t{1} << 46;
        std::printf("%p", static_cast<void*>(new char[bytes]));
      },
      testing::ExitedWithCode(kExitOutOfMemory), "");
}
#endif

// A file is replaced whole; a link is written through, and stays a link
// (/dev/stdout is one); a folder that is not there is named.
TEST(Files, AFileIsReplacedWholeAndALinkIsWrittenThrough) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() /
      ("seatcast-files-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto contents = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const fs::path file = dir / "report.json";
  std::ofstream(file) << "an older, longer report";
  EXPECT_FALSE(replaceFile(file, "new"));
  EXPECT_EQ(contents(file), "new");
  EXPECT_FALSE(fs::exists(dir / "report.json.part"));
  std::error_code unsupported;
  fs::create_symlink(file, dir / "link.json", unsupported);
  if (!unsupported) {
    EXPECT_FALSE(replaceFile(dir / "link.json", "through the link"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(contents(file), "through the link");
  }
  const std::optional<Error> missing = replaceFile(dir / "no-such" / "report.json", "x");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->operation, "write " + (dir / "no-such" / "report.json").string());
  fs::remove_all(dir);
}

// What a user names for us is read whole up to its cap, never beyond; what
// is not a file is named as what it is.
TEST(Files, AUserFileIsReadUpToItsCapAndWhatIsNotAFileIsNamed) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() /
      ("seatcast-read-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const fs::path file = dir / "names.json";
  std::ofstream(file, std::ios::binary) << std::string(1000, 'x');
  const Result<std::string> whole = readFile(file, {1000});
  ASSERT_TRUE(whole.ok()) << describe(whole.error());
  EXPECT_EQ(whole->size(), 1000u);
  const Result<std::string> over = readFile(file, {999});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(describe(over.error()), "read " + file.string() + ": over 999 bytes");
  const Result<std::string> folder = readFile(dir, {1000});
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
  const Result<std::string> missing = readFile(dir / "no-such.json", {1000});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
#ifdef _WIN32
  const fs::path device = "NUL";
#else
  const fs::path device = "/dev/zero";
#endif
  const Result<std::string> endless = readFile(device, {1000});
  ASSERT_FALSE(endless.ok()) << "read a device";
  EXPECT_NE(endless.error().operation.find("not a regular file"), std::string::npos)
      << describe(endless.error());
  fs::remove_all(dir);
}

// With jitter, each pause is drawn from the top of its step and never
// shorter than the one before, so that a client's pauses grow or stay while
// it is refused; clients that start together spread. Without, the steps.
TEST(Backoff, JitterDrawsEachPauseFromTheTopOfItsStepAndNeverShortensIt) {
  using std::chrono::milliseconds;
  const std::vector<milliseconds> steps = {
      milliseconds(500),  milliseconds(1000),  milliseconds(2000),  milliseconds(4000),
      milliseconds(8000), milliseconds(10000), milliseconds(10000), milliseconds(10000)};
  Backoff exact(milliseconds(500), milliseconds(10000));
  for (const milliseconds step : steps)
    EXPECT_EQ(exact.next(), step);
  std::set<long long> firsts;
  for (int client = 0; client < 200; ++client) {
    Backoff backoff(milliseconds(500), milliseconds(10000), 0.5);
    for (int round = 0; round < 2; ++round) {
      milliseconds previous(0);
      for (const milliseconds step : steps) {
        const milliseconds pause = backoff.next();
        EXPECT_GE(pause, step / 2);
        EXPECT_LE(pause, step);
        EXPECT_GE(pause, previous) << "a pause shorter than the one before";
        previous = pause;
      }
      backoff.reset();  // a frame came: from the first step again
    }
    firsts.insert(Backoff(milliseconds(500), milliseconds(10000), 0.5).next().count());
  }
  // 251 values to draw from: 200 clients coming back at a handful of
  // moments would be a storm still.
  EXPECT_GT(firsts.size(), 100u);
}
