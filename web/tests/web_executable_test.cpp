// seatcast-web as its users run it: its options, a port in use, and a
// scenario served by seatcast-play seen through /state and the page, on free
// ports. SEATCAST_WEB_COMMAND names another command line, such as the Windows
// build under Wine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "child_process.h"
#include "web_client.h"

namespace {

using namespace web_test;
using nlohmann::json;

std::vector<std::string> webCommand(const std::vector<std::string>& arguments) {
  return commandLine("SEATCAST_WEB_COMMAND", SEATCAST_WEB_EXE, arguments);
}

// The port named in a start line ("... on port N", "... http://ADDR:N/ ...").
std::uint16_t portIn(const std::string& line, const std::string& before) {
  // stoi stops at the first character that is no digit, so "8080/ (overlay" gives 8080. The first
  // place where `before` occurs counts, and text without a number after it throws.
  const std::size_t at = line.find(before);
  if (at == std::string::npos)
    throw std::runtime_error("no port in: " + line);
  return static_cast<std::uint16_t>(std::stoi(line.substr(at + before.size())));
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
  // The --http values pass the option parser and are refused by parseListenAddress; the last three
  // cases fail in the parser itself, by an unknown option, a port below 1 and a surplus argument.
  // Both ways must end alike.
  const std::vector<std::vector<std::string>> cases = {
      {"--http", "localhost:8080"},  // an address, not a name
      {"--http", "127.0.0.1"},
      {"--http", "127.0.0.1:65536"},
      {"--http", "::1:8080"},  // IPv6 without brackets
      {"--http", "[127.0.0.1]:8080"},
      {"--nope"},
      {"localhost", "0"},
      {"localhost", "20000", "extra"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    ChildProcess web(webCommand(arguments), ChildProcess::Output::StandardAndError);
    const std::string message = web.readLine(60s).value_or("");
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(message.rfind("seatcast-web: ", 0), 0u) << message;
    EXPECT_EQ(web.waitExit(60s), 64);
  }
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

TEST(WebExecutable, ShowsAScenarioPlayedBySeatcastPlay) {
  // The player starts first, because the port it picks must be known before Web can be told where
  // to connect.
  ChildProcess play({SEATCAST_PLAY_EXE, "--port", "0", "--wait-clients", "1",
                     std::string(SEATCAST_SCENARIOS) + "/two-seats-overlapping.json"});
  const std::uint16_t playPort = portIn(play.readLine(60s).value_or(""), "on port ");
  Web web("127.0.0.1", "127.0.0.1", playPort);
  net::io_context io;
  EXPECT_EQ(get(io, web.http(), "/").status, 200u);

  // The active list goes from A05 to both to B07 to nobody (at 0, 3, 6, 9 s).
  std::vector<std::string> lists;
  // The last change comes at 9 s; the rest of the 40 s is room for slow starts.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (std::chrono::steady_clock::now() < deadline) {
    const json state = json::parse(get(io, web.http(), "/state").body);
    std::string list;
    for (const json& speaker : state["speaking"].is_array() ? state["speaking"] : json::array())
      list += (list.empty() ? "" : ",") + speaker["name"].get<std::string>();
    // A null `speaking` gives an empty `list` as well, so the array check keeps the time before
    // the first document from passing for "nobody speaks". A list seen in several polls is stored
    // once.
    if (state["speaking"].is_array() && (lists.empty() || lists.back() != list))
      lists.push_back(list);
    // The seats are compared only at the end, when both microphones are off. If the four lists do
    // not come, the loop runs to the deadline and the check after it shows what was seen.
    if (lists.size() == 4 && list.empty()) {
      EXPECT_EQ(state["seats"], json::parse(R"([{"id": "3539", "name": "A05", "mic": false},
                                                 {"id": "4120", "name": "B07", "mic": false}])"));
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(lists, (std::vector<std::string>{"A05", "A05,B07", "B07", ""}));
}

}  // namespace
