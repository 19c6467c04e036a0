// seatcast-web as its users run it: its options, a port in use, and a
// scenario served by seatcast-play seen through /state and the page, on free
// ports. SEATCAST_WEB_COMMAND names another command line, such as the Windows
// build under Wine.
#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "hostile_text.h"
#include "web_client.h"

namespace {

using namespace web_test;
using nlohmann::json;

std::vector<std::string> webCommand(const std::vector<std::string>& arguments) {
  return commandLine("SEATCAST_WEB_COMMAND", SEATCAST_WEB_EXE, arguments);
}

// seatcast-web on a free port of `address`, following `host` `port`.
class Web {
 public:
  // Port 0 lets the system choose, so tests do not collide. The constructor blocks until the start
  // line, which is logged once the server has started, so http_ can be used at once. Without a
  // line in 60 s, start_ is empty and portIn throws.
  Web(const std::string& address, const std::string& host, std::uint16_t port)
      : process_(webCommand({"--http", address + ":0", host, std::to_string(port)})) {
    start_ = process_.readLine(60s).value_or("");
    // make_address wants an IPv6 address bare, but --http and the start line have it in brackets,
    // so portIn searches with `address` as given.
    const bool bracketed = address.front() == '[';
    const std::string bare = bracketed ? address.substr(1, address.size() - 2) : address;
    http_ = tcp::endpoint(net::ip::make_address(bare), portIn(start_, address + ":"));
  }
  tcp::endpoint http() const { return http_; }
  const std::string& startLine() const { return start_; }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  std::string start_;
  tcp::endpoint http_;
};

TEST(WebExecutable, RefusesBadUsageWith64) {
  const std::vector<std::vector<std::string>> cases = {
      {"--http", "127.0.0.1"},
      {"--http", "127.0.0.1:65536"},
      {"--http", "::1:8080"},  // IPv6 without brackets
      {"--http", "[127.0.0.1]:8080"},
      {"--nope"},
      {"--forget-after", "-1"},
      {"--max-connections", "0"},
      {"--max-connections-per-address", "many"},
      {"localhost", "0"},
      {"localhost", "20000", "extra"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    ChildProcess web(webCommand(arguments), ChildProcess::Output::StandardAndError);
    const std::string message = web.readLine(60s).value_or("");
    EXPECT_EQ(message.rfind("seatcast-web: ", 0), 0u) << message;
    EXPECT_EQ(web.waitExit(60s), 64);
  }
}

// A names file that is not there, or not right, stops the start with a
// message naming the file, the place and the fault.
TEST(WebExecutable, RefusesANamesFileItCannotUse) {
  const std::string dir = testing::TempDir();
  const std::string bad = dir + "/seatcast-web-bad-names.json";
  std::ofstream(bad) << R"({"3539": {"name": ""}})";
  struct Case {
    std::string file;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {dir + "/seatcast-web-no-names.json", 66,
       "seatcast-web: read " + dir + "/seatcast-web-no-names.json: "},
      {bad, 65, "seatcast-web: " + bad + ": /3539/name: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ChildProcess web(webCommand({"--http", "127.0.0.1:0", "--names", c.file, "127.0.0.1", "9"}),
                     ChildProcess::Output::StandardAndError);
    const std::string message = web.readLine(60s).value_or("");
    EXPECT_EQ(message.rfind(c.says, 0), 0u) << message;
    EXPECT_EQ(web.waitExit(60s), c.status);
  }
  std::remove(bad.c_str());
}

// A fault in the names file names its place by the file's own keys, which
// are shown with escapes (visible.h), never obeyed: at the start, and when
// the file is read again.
TEST(WebExecutable, ANamesFilesKeysAreShownNeverObeyed) {
  const std::string file = testing::TempDir() + "/seatcast-web-hostile-names.json";
  const std::string hostile =
      "{" + json(utf8Of(allHostileUnits(true), false)).dump() + R"(: {"name": "x"}})";
  const std::string fault = file + ": /" + allHostileShown(true) + ": not a whole number";
  std::ofstream(file, std::ios::binary) << hostile;
  {
    ChildProcess web(webCommand({"--http", "127.0.0.1:0", "--names", file, "127.0.0.1", "9"}),
                     ChildProcess::Output::StandardAndError);
    const std::string message = web.readLine(60s).value_or("");
    EXPECT_EQ(firstUnsafe(message, false), "");
    EXPECT_EQ(message, "seatcast-web: " + fault);
    EXPECT_EQ(web.waitExit(60s), 65);
  }

  std::ofstream(file, std::ios::binary) << R"({"3539": {"name": "Ada"}})";
  ChildProcess web(webCommand({"--http", "127.0.0.1:0", "--names", file, "127.0.0.1", "9"}));
  ASSERT_TRUE(web.readLineContaining("📇 Names of 1 seats from " + file, 60s));
  // The file is watched from just after that line: a change made before the
  // watch began goes unseen, so the file changes again (a blank more) until
  // one is seen.
  std::optional<std::string> warning;
  for (int i = 0; i < 10 && !warning; ++i) {
    std::ofstream(file, std::ios::binary)
        << hostile << std::string(static_cast<std::size_t>(i), ' ');
    warning = web.readLineContaining("the names stay as they were", 6s);
  }
  ASSERT_TRUE(warning);
  EXPECT_EQ(firstUnsafe(*warning, false), "");
  EXPECT_EQ(*warning, "⚠️ " + fault + "; the names stay as they were");
  std::remove(file.c_str());
}

TEST(WebExecutable, PrintsItsVersion) {
  ChildProcess web(webCommand({"--version"}));
  EXPECT_EQ(web.readLine(60s), "seatcast-web " SEATCAST_VERSION);
  EXPECT_EQ(web.waitExit(60s), 0);
}

TEST(WebExecutable, NamesAPortInUseAndExits1) {
  // Nothing has to answer on port 9: the start line depends on the HTTP side alone. `first` must
  // stay alive until `second` has exited, as it holds the port.
  Web first("127.0.0.1", "127.0.0.1", 9);
  const std::string port = std::to_string(first.http().port());
  ChildProcess second(webCommand({"--http", "127.0.0.1:" + port, "127.0.0.1", "9"}));
  const std::string line = second.readLine(60s).value_or("");
  EXPECT_EQ(line.rfind("❌ Cannot serve HTTP: listen tcp 127.0.0.1:" + port + ": bind: ", 0), 0u)
      << line;
  EXPECT_EQ(second.waitExit(60s), 1);
}

TEST(WebExecutable, ServesOverIPv6) {
  Web web("[::1]", "::1", 9);
  EXPECT_NE(web.startLine().find("http://[::1]:"), std::string::npos) << web.startLine();
  net::io_context io;
  EXPECT_EQ(get(io, web.http(), "/state").status, 200u);
}

// Nobody reads its log (a stalled service manager, a paused terminal): the
// board still answers, and SIGTERM still ends it within seconds.
TEST(WebExecutable, AnUnreadLogHoldsUpNeitherTheBoardNorTheEnd) {
  if (std::getenv("SEATCAST_WEB_COMMAND") != nullptr)
    GTEST_SKIP() << "signals and pipes of this system's own processes only";
  net::io_context io;
  tcp::acceptor stream(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  stream.non_blocking(true);
  Web web("127.0.0.1", "127.0.0.1", stream.local_endpoint().port());
  web.process().shrinkOutputPipe();
  std::optional<tcp::socket> fed;
  for (int i = 0; i < 1000 && !fed; ++i) {
    boost::system::error_code error;
    tcp::socket socket = stream.accept(error);
    if (!error)
      fed = std::move(socket);
    else
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(fed) << "seatcast-web did not connect to the stream";
  // Documents it cannot read, each a log line: far more than the pipe holds.
  std::string frames;
  for (int i = 0; i < 500; ++i)
    frames += std::string("\x05\x00\x00\x00\x04\x00\x00\x00\xFF\xFE<\x00", 12);
  net::write(*fed, net::buffer(frames));
  // Read, each of them, while the log waits: the board still answers.
  bool read = false;
  for (int i = 0; i < 500 && !read; ++i) {
    read = get(io, web.http(), "/metrics").body.find("\nseatcast_web_frames_total 500\n") !=
           std::string::npos;
    if (!read)
      std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(read) << "the board stopped answering, or the frames were not read";
  web.process().signal(SIGTERM);
  EXPECT_EQ(web.process().waitExit(20s), 0) << "SIGTERM did not end it as asked";
}

// Under a low open-file limit the caps stay below it: browsers that take
// every place one address may have leave room for another's /state, and
// the connections over the caps are answered 503 and closed.
TEST(WebExecutable, IdleBrowsersLockNobodyOutUnderALowOpenFileLimit) {
  if (std::getenv("SEATCAST_WEB_COMMAND") != nullptr)
    GTEST_SKIP() << "the open-file limit of this system's own processes only";
  if (std::system("command -v prlimit > /dev/null") != 0)
    GTEST_SKIP() << "prlimit (util-linux) is not installed";
  net::io_context io;
  {
    tcp::socket probe(io);
    probe.open(tcp::v4());
    boost::system::error_code other;
    probe.bind(tcp::endpoint(net::ip::make_address("127.0.0.2"), 0), other);
    if (other)
      GTEST_SKIP() << "no second loopback address here";
  }
  ChildProcess web(
      {"prlimit", "--nofile=128", SEATCAST_WEB_EXE, "--http", "127.0.0.1:0", "127.0.0.1", "9"});
  const std::string warning = web.readLine(60s).value_or("");
  EXPECT_EQ(warning.rfind("⚠️ At most 96 connections: the open-file limit is 128", 0), 0u)
      << warning;
  const tcp::endpoint http(net::ip::make_address("127.0.0.1"),
                           portIn(web.readLine(60s).value_or(""), "127.0.0.1:"));

  // 200 browsers from one address that upgrade and then read nothing.
  const std::string upgrade =
      "GET /live HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  std::vector<tcp::socket> idle;
  for (int i = 0; i < 200; ++i) {
    tcp::socket& socket = idle.emplace_back(io);
    socket.connect(http);
    net::write(socket, net::buffer(upgrade));
  }
  // Another address's /state is served, as soon as the refused ones are gone.
  unsigned status = 0;
  for (int i = 0; i < 100 && status != 200; ++i) {
    try {
      tcp::socket socket(io);
      socket.open(tcp::v4());
      socket.bind(tcp::endpoint(net::ip::make_address("127.0.0.2"), 0));
      socket.connect(http);
      const std::string request = "GET /state HTTP/1.1\r\nHost: localhost\r\n\r\n";
      net::write(socket, net::buffer(request));
      beast::flat_buffer buffer;
      http::response<http::string_body> response;
      http::read(socket, buffer, response);
      status = response.result_int();
    } catch (const std::exception&) {
      status = 0;  // refused at accept while the descriptors were taken
    }
    if (status != 200)
      std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 200u);
  // Of the 200, one address's share became browsers; the rest got 503.
  unsigned refused = 0;
  for (tcp::socket& socket : idle) {
    socket.non_blocking(false);
    std::array<char, 16> head{};
    boost::system::error_code error;
    net::read(socket, net::buffer(head), error);
    refused += std::string_view(head.data(), head.size()).rfind("HTTP/1.1 503", 0) == 0;
  }
  EXPECT_EQ(refused, 200u - 64u);
}

TEST(WebExecutable, ShowsAScenarioPlayedBySeatcastPlay) {
  ChildProcess play({SEATCAST_PLAY_EXE, "--port", "0", "--wait-clients", "1",
                     std::string(SEATCAST_SCENARIOS) + "/two-seats-overlapping.json"});
  const std::uint16_t playPort = portIn(play.readLine(60s).value_or(""), "on port ");
  Web web("127.0.0.1", "127.0.0.1", playPort);
  net::io_context io;
  EXPECT_EQ(get(io, web.http(), "/").status, 200u);

  // The active list goes from A05 to both to B07 to nobody (at 0, 3, 6, 9 s).
  std::vector<std::string> lists;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    const json state = json::parse(get(io, web.http(), "/state").body);
    std::string list;
    for (const json& speaker : state["speaking"].is_array() ? state["speaking"] : json::array())
      list += (list.empty() ? "" : ",") + speaker["name"].get<std::string>();
    if (state["speaking"].is_array() && (lists.empty() || lists.back() != list))
      lists.push_back(list);
    if (lists.size() == 4 && list.empty()) {
      EXPECT_EQ(state["seats"], json::parse(R"([
          {"id": "3539", "name": "A05", "mic": false, "confirmed": true, "person": null,
           "role": null},
          {"id": "4120", "name": "B07", "mic": false, "confirmed": true, "person": null,
           "role": null}])"));
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(lists, (std::vector<std::string>{"A05", "A05,B07", "B07", ""}));
}

}  // namespace
