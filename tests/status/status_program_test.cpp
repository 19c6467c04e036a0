// The status pages of the programs as an operator meets them: over HTTP
// from a running seatcast, seatcast-play and seatcast-web, checked by the
// ecosystem's own tools (promtool, and a real Prometheus server that
// scrapes seatcast), each skipped with its reason where it is not installed
// (tools/install-deps --prometheus).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "platform.h"
#include "seatcast_version.h"
#include "test_support.h"
#include "time_stamp.h"
#include "web_client.h"

namespace {

using tcp = net::ip::tcp;

// Whether `program` is an executable file in PATH.
bool installed(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (::access((folder + "/" + program).c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

// A program of ours on free ports of localhost: its stream's port, and
// those of its status pages and of its control API where it serves them,
// read from its log up to the line that names the last of them.
class Program {
 public:
  enum Serves { kStatus = 1, kControl = 2 };

  explicit Program(std::vector<std::string> command, int serves = kStatus, bool pipeInput = false)
      : process_(command, ChildProcess::Output::Standard,
                 pipeInput ? ChildProcess::Input::Pipe : ChildProcess::Input::Inherited) {
    stream_ = portIn(process_.readLine(30s).value_or(""), "port ");
    const auto missing = [&] {
      return ((serves & kStatus) != 0 && status_ == 0) ||
             ((serves & kControl) != 0 && control_ == 0);
    };
    for (int i = 0; i < 5 && missing(); ++i) {
      const std::string line = process_.readLine(10s).value_or("");
      if (line.find("Control API") != std::string::npos)
        control_ = portIn(line, "http://127.0.0.1:");
      if (line.rfind("📈 Status at ", 0) == 0)
        status_ = portIn(line, "http://127.0.0.1:");
    }
    if (missing())
      throw std::runtime_error("a line naming its pages did not come");
  }

  ChildProcess& process() { return process_; }
  std::uint16_t stream() const { return stream_; }
  tcp::endpoint status() const { return {net::ip::make_address("127.0.0.1"), status_}; }
  tcp::endpoint control() const { return {net::ip::make_address("127.0.0.1"), control_}; }

 private:
  ChildProcess process_;
  std::uint16_t stream_ = 0;
  std::uint16_t status_ = 0;
  std::uint16_t control_ = 0;
};

web_test::Reply get(tcp::endpoint at, const std::string& target) {
  net::io_context io;
  return web_test::get(io, at, target);
}

// What promtool says of a /metrics page: its status and its words.
struct Verdict {
  std::optional<int> status;
  std::string output;
};
Verdict promtool(const std::string& metrics) {
  ChildProcess tool({"promtool", "check", "metrics"}, ChildProcess::Output::StandardAndError,
                    ChildProcess::Input::Pipe);
  tool.writeInput(metrics);
  tool.closeInput();
  Verdict verdict;
  while (auto line = tool.readLine(20s))
    verdict.output += *line + "\n";
  verdict.status = tool.waitExit(20s);
  return verdict;
}

// A speaker list whose documents are megabytes (the seat's 6 MB, the
// list's 3 MB): more than any socket buffers of a client that does not read
// hold, so that a broadcast waits for it until the write limit.
std::string largeList() {
  return nlohmann::json{{"speakers",
                         {{{"id", 7},
                           {"name", std::string(1'500'000, 'N')},
                           {"seatName", std::string(1'500'000, 'S')},
                           {"prio", false},
                           {"prioOn", false},
                           {"participantId", 1},
                           {"micOn", true}}}}}
             .dump() +
         "\n";
}

// Reads frames on a thread of its own until the discussion frame of
// largeList() has come; the bytes it read, headers included.
class Reader {
 public:
  explicit Reader(TestClient& client)
      : read_(std::async(std::launch::async, [&client] {
          std::size_t bytes = 0;
          while (const std::optional<Frame> frame = client.readFrame(60s)) {
            bytes += 8 + frame->payload.size();
            if (frame->type == 3 && frame->payload.size() > 1'000'000)
              return bytes;
          }
          return std::size_t{0};
        })) {}
  std::size_t bytes() { return read_.get(); }

 private:
  std::future<std::size_t> read_;
};

// seatcast fed from standard input with two clients, one of which stops
// reading: the large list goes out, the reader gets it, the other is dropped
// for not reading (its write runs out of time). What each page says meanwhile
// and after is the fixture's to record.
class TwoClientsOneStalls : public ::testing::Test {
 protected:
  TwoClientsOneStalls()
      : seatcast_({SEATCAST_EXE, "--port", "0", "--source", "stdin", "--status", "127.0.0.1:0"},
                  Program::kStatus, true) {}

  void connect() {
    before_ = std::chrono::system_clock::now();
    reading_.emplace(seatcast_.stream());
    ASSERT_TRUE(seatcast_.process().readLineContaining("👥 Client 1 connected", 10s));
    after_ = std::chrono::system_clock::now();
    stalled_.emplace(seatcast_.stream());
    stalled_->setBufferSizes(4096, 4096);
    ASSERT_TRUE(seatcast_.process().readLineContaining("👥 Client 2 connected", 10s));
  }

  // Sends the large list; returns /clients as it was while the broadcast
  // waited for the stalled client, and the bytes the reader read.
  std::pair<nlohmann::json, std::size_t> sendLargeList() {
    Reader reader(*reading_);
    seatcast_.process().writeInput(largeList());
    nlohmann::json waiting;
    const bool seen = waitUntil(
        [&] {
          waiting = nlohmann::json::parse(get(seatcast_.status(), "/clients").body)["clients"];
          return waiting.size() == 2 && waiting[1]["pending_write_bytes"].get<std::size_t>() > 0;
        },
        60s);  // the list is 9 MB: a sanitized build takes its time with it
    EXPECT_TRUE(seen) << waiting;
    EXPECT_TRUE(seatcast_.process().readLineContaining("⚠️ Cannot send data to Client 2", 60s));
    EXPECT_TRUE(seatcast_.process().readLineContaining("👋 Client 2 disconnected", 60s));
    return {waiting, reader.bytes()};
  }

  Program seatcast_;
  std::optional<TestClient> reading_;
  std::optional<TestClient> stalled_;
  std::chrono::system_clock::time_point before_;
  std::chrono::system_clock::time_point after_;
};

// The three pages for two clients, one dropped for not reading: /clients
// against what the test's clients did, /metrics with the drop under its
// reason (and promtool's verdict on it), /healthz well throughout.
TEST_F(TwoClientsOneStalls, ThePagesTellWhatEachClientGotAndWhyOneWent) {
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_EQ(get(seatcast_.status(), "/healthz").body, "ok\n");
  const auto [waiting, read] = sendLargeList();
  ASSERT_EQ(waiting.size(), 2u);
  const nlohmann::json& stalled = waiting[1];
  EXPECT_EQ(stalled["id"], 2);
  EXPECT_EQ(stalled["address"], stalled_->localAddress());
  EXPECT_EQ(stalled["state"], "receiving");
  EXPECT_GT(stalled["socket_queue_bytes"].get<std::size_t>(), 0u);

  const nlohmann::json clients =
      nlohmann::json::parse(get(seatcast_.status(), "/clients").body)["clients"];
  ASSERT_EQ(clients.size(), 1u) << clients;
  const nlohmann::json& reader = clients[0];
  EXPECT_EQ(reader["id"], 1);
  EXPECT_EQ(reader["address"], reading_->localAddress());
  EXPECT_EQ(reader["bytes_sent"], read);
  EXPECT_EQ(reader["pending_write_bytes"], 0);
  const std::optional<double> since = parseTimeStamp(reader["connected_at"].get<std::string>());
  ASSERT_TRUE(since) << reader;
  const auto seconds = [](std::chrono::system_clock::time_point when) {
    return std::chrono::duration<double>(when.time_since_epoch()).count();
  };
  EXPECT_GE(*since, seconds(before_) - 1e-6);
  EXPECT_LE(*since, seconds(after_) + 1e-6);

  const web_test::Reply metrics = get(seatcast_.status(), "/metrics");
  EXPECT_EQ(metrics.type, "text/plain; version=0.0.4; charset=utf-8");
  for (const std::string sample :
       {"seatcast_clients 1\n", "seatcast_connections_accepted_total 2\n",
        "seatcast_clients_disconnected_total{reason=\"timed_out\"} 1\n",
        "seatcast_clients_disconnected_total{reason=\"buffer_full\"} 0\n", "seatcast_source_up 1\n",
        "seatcast_log_lines_dropped_total 0\n",
        "seatcast_build_info{program=\"seatcast\",version=\"" SEATCAST_VERSION "\"} 1\n"}) {
    EXPECT_NE(metrics.body.find(sample), std::string::npos) << sample << metrics.body;
  }
  EXPECT_EQ(get(seatcast_.status(), "/healthz").body, "ok\n");
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (tools/install-deps --prometheus): the page is "
                    "not checked by it";
  const Verdict verdict = promtool(metrics.body);
  EXPECT_EQ(verdict.status, 0) << verdict.output;
  EXPECT_EQ(verdict.output, "") << "promtool's lint found something";
}

// A free port of localhost, for a server that cannot pick one itself and
// say which.
std::uint16_t freePort() {
  net::io_context io;
  tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

std::string percentEncoded(const std::string& text) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '_' || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// A Prometheus server of the test's own on loopback, scraping `target`
// every second, its data in a folder of its own: started here, stopped by
// its PID (the child's) and its folder removed when the test ends.
class PrometheusServer {
 public:
  explicit PrometheusServer(tcp::endpoint target)
      : folder_(std::filesystem::temp_directory_path() /
                ("seatcast-prometheus-" + std::to_string(::getpid()))),
        at_(net::ip::make_address("127.0.0.1"), freePort()) {
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ / "prometheus.yml")
        << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
        << "scrape_configs:\n  - job_name: seatcast\n    static_configs:\n"
        << "      - targets: ['" << addressText(target) << "']\n";
    process_.emplace(std::vector<std::string>{
        "prometheus", "--config.file=" + (folder_ / "prometheus.yml").string(),
        "--storage.tsdb.path=" + (folder_ / "data").string(),
        "--web.listen-address=" + addressText(at_), "--log.level=error"});
  }
  ~PrometheusServer() {
    process_.reset();  // SIGTERM to its PID, then reaped
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Once it answers /-/ready: about 0.2 s after its start.
  bool ready() {
    return waitUntil([this] { return fetch("/-/ready").status == 200; }, 30s);
  }
  // Once it has scraped its target (a static target is taken up about 5 s
  // after the start) and found it up.
  bool scraped() {
    return waitUntil(
        [this] {
          const web_test::Reply reply = fetch("/api/v1/targets");
          if (reply.status != 200)
            return false;
          const nlohmann::json targets = nlohmann::json::parse(reply.body)["data"]["activeTargets"];
          return targets.size() == 1 && targets[0]["health"] == "up";
        },
        30s);
  }
  // The value of `query` now, through the HTTP query API; nothing while it
  // has none.
  std::optional<std::string> value(const std::string& query) {
    const web_test::Reply reply = fetch("/api/v1/query?query=" + percentEncoded(query));
    if (reply.status != 200)
      return std::nullopt;
    const nlohmann::json result = nlohmann::json::parse(reply.body)["data"]["result"];
    if (result.size() != 1)
      return std::nullopt;
    return result[0]["value"][1].get<std::string>();
  }

 private:
  web_test::Reply fetch(const std::string& target) {
    try {
      return get(at_, target);
    } catch (const std::exception&) {
      return {};  // not listening yet
    }
  }

  std::filesystem::path folder_;
  tcp::endpoint at_;
  std::optional<ChildProcess> process_;
};

// A real Prometheus server scrapes seatcast every second; once a client
// has been dropped for not reading, its query API has the one client left
// and the drop under its reason.
TEST_F(TwoClientsOneStalls, APrometheusServerScrapesTheClientsAndTheDrop) {
  if (!installed("prometheus"))
    GTEST_SKIP() << "prometheus is not installed (tools/install-deps --prometheus)";
  PrometheusServer prometheus(seatcast_.status());
  ASSERT_TRUE(prometheus.ready()) << "Prometheus did not get ready";
  ASSERT_TRUE(prometheus.scraped()) << "Prometheus did not scrape seatcast";
  ASSERT_NO_FATAL_FAILURE(connect());
  sendLargeList();
  const std::string drop = "seatcast_clients_disconnected_total{reason=\"timed_out\"}";
  std::optional<std::string> dropped;
  std::optional<std::string> clients;
  // The drop first: once a scrape has it, the clients are those after it.
  EXPECT_TRUE(waitUntil(
      [&] {
        dropped = prometheus.value(drop);
        clients = prometheus.value("seatcast_clients");
        return dropped == "1" && clients == "1";
      },
      30s))
      << drop << " = " << dropped.value_or("none")
      << ", seatcast_clients = " << clients.value_or("none");
  EXPECT_EQ(prometheus.value("seatcast_clients_disconnected_total{reason=\"buffer_full\"}"), "0");
  EXPECT_EQ(prometheus.value("seatcast_connections_accepted_total"), "2");
}

// 16 characters at the least, as seatcast takes a token.
const std::string kToken = "t0ken-for-the-status-tests";

web_test::RawReply send(tcp::endpoint at, const std::string& method, const std::string& target,
                        const std::string& body) {
  net::io_context io;
  return web_test::within(
      io, web_test::rawRequest(at, method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                                       "Authorization: Bearer " + kToken + "\r\n" +
                                       "Content-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body));
}

// /healthz through a failure of the source and its heal, as the control API
// makes them, on the status pages' port and on the control API's: 503 with
// the failure's text and how long it has lasted, then 200 again.
TEST(StatusProgram, HealthFollowsTheSourceThroughAFailureAndItsHeal) {
  TokenFile token(kToken);
  Program seatcast({SEATCAST_EXE, "--port", "0", "--source", "http", "--control", "127.0.0.1:0",
                    "--token-file", token.path(), "--status", "127.0.0.1:0"},
                   Program::kStatus | Program::kControl);
  // The control API says that it serves the pages too (and, being
  // seatcast's, no transport faults).
  const nlohmann::json api = nlohmann::json::parse(get(seatcast.control(), "/api").body);
  EXPECT_EQ(api["pages"], nlohmann::json({"/healthz", "/metrics", "/clients"}));
  EXPECT_TRUE(std::none_of(api["routes"].begin(), api["routes"].end(),
                           [](const nlohmann::json& route) { return route["path"] == "/faults"; }))
      << api;
  EXPECT_TRUE(std::any_of(api["routes"].begin(), api["routes"].end(),
                          [](const nlohmann::json& route) {
                            return route["method"] == "PUT" && route["path"] == "/error" &&
                                   route["token"] == true;
                          }))
      << api;
  const std::vector<tcp::endpoint> ports = {seatcast.status(), seatcast.control()};
  for (const tcp::endpoint& at : ports) {
    const web_test::Reply health = get(at, "/healthz");
    EXPECT_EQ(health.status, 200u);
    EXPECT_EQ(health.body, "ok\n");
  }
  ASSERT_EQ(
      send(seatcast.control(), "PUT", "/error", R"({"error": "conference unit not reachable"})")
          .reply.status,
      200u);
  // The next poll fails (at once: a change wakes the loop); a second later,
  // it has failed for a second.
  const std::regex failing("the source fails, for ([0-9]+) s: conference unit not reachable\n");
  for (const tcp::endpoint& at : ports) {
    SCOPED_TRACE(addressText(at));
    web_test::Reply health;
    std::smatch match;
    EXPECT_TRUE(waitUntil(
        [&] {
          health = get(at, "/healthz");
          return health.status == 503 && std::regex_match(health.body, match, failing) &&
                 std::stoi(match[1]) >= 1;
        },
        10s))
        << health.status << " " << health.body;
  }
  ASSERT_EQ(send(seatcast.control(), "DELETE", "/error", "").reply.status, 200u);
  for (const tcp::endpoint& at : ports) {
    SCOPED_TRACE(addressText(at));
    EXPECT_TRUE(waitUntil([&] { return get(at, "/healthz").body == "ok\n"; }, 10s));
  }
  const std::string metrics = get(seatcast.control(), "/metrics").body;
  EXPECT_NE(metrics.find("seatcast_source_up 1\n"), std::string::npos) << metrics;
  EXPECT_EQ(metrics.find("seatcast_source_failures_total 0\n"), std::string::npos) << metrics;
}

// seatcast-play's pages: its client, its polls through the scenario's
// failure, and where the play stands.
TEST(StatusProgram, SeatcastPlayTellsItsClientsItsHealthAndWhereThePlayStands) {
  Program play({SEATCAST_PLAY_EXE, "--port", "0", "--status", "127.0.0.1:0", "--wait-clients", "1",
                std::string(SEATCAST_SCENARIOS) + "/source-failure.json"});
  const std::string waiting = get(play.status(), "/metrics").body;
  EXPECT_NE(waiting.find("seatcast_play_playing 0\n"), std::string::npos) << waiting;
  TestClient client(play.stream());
  ASSERT_TRUE(play.process().readLineContaining("▶️ Playing", 10s));
  // From 3 s to 6 s the scenario's source fails.
  EXPECT_TRUE(waitUntil([&] { return get(play.status(), "/healthz").status == 503; }, 10s));
  const std::string during = get(play.status(), "/metrics").body;
  for (const std::string sample :
       {"seatcast_play_playing 1\n", "seatcast_play_steps 3\n", "seatcast_play_steps_done 2\n",
        "seatcast_play_length_seconds 8\n", "seatcast_source_up 0\n",
        "seatcast_build_info{program=\"seatcast-play\",version=\"" SEATCAST_VERSION "\"} 1\n"}) {
    EXPECT_NE(during.find(sample), std::string::npos) << sample << during;
  }
  EXPECT_NE(during.find("seatcast_play_position_seconds "), std::string::npos) << during;
  const nlohmann::json clients =
      nlohmann::json::parse(get(play.status(), "/clients").body)["clients"];
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0]["address"], client.localAddress());
  EXPECT_GT(clients[0]["frames_sent"].get<int>(), 0);
  EXPECT_TRUE(waitUntil([&] { return get(play.status(), "/healthz").status == 200; }, 10s));
  EXPECT_EQ(play.process().waitExit(30s), 0);
}

// The listening sockets of process `pid`: its sockets that /proc/net/tcp
// and tcp6 (this network namespace's) list as listening.
std::size_t listeningSockets(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::size_t listening = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::vector<std::string> words;
      for (std::string word; fields >> word;)
        words.push_back(word);
      if (words.size() > 9 && words[3] == "0A" && inodes.contains(words[9]))
        ++listening;
    }
  }
  return listening;
}

// With no option seatcast serves no HTTP at all: its one listener is the
// stream's. Each option adds its own.
TEST(StatusProgram, SeatcastListensForHttpOnlyWhereAnOptionAsks) {
  TokenFile token(kToken);
  struct Case {
    std::vector<std::string> options;
    int serves;
    std::size_t listeners;
  };
  const std::vector<Case> cases = {
      {{}, 0, 1},
      {{"--status", "127.0.0.1:0"}, Program::kStatus, 2},
      {{"--source", "http", "--control", "127.0.0.1:0", "--token-file", token.path()},
       Program::kControl,
       2},
      {{"--source", "http", "--control", "127.0.0.1:0", "--token-file", token.path(), "--status",
        "127.0.0.1:0"},
       Program::kStatus | Program::kControl,
       3},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = {SEATCAST_EXE, "--port", "0"};
    command.insert(command.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(command.size());
    Program seatcast(command, c.serves);
    EXPECT_EQ(listeningSockets(seatcast.process().pid()), c.listeners);
  }
}

// promtool (its lint included) passes every program's /metrics: seatcast's
// own pages and those on its control port, seatcast-play's, and
// seatcast-web's.
TEST(StatusProgram, PromtoolPassesEveryProgramsMetrics) {
  if (!installed("promtool"))
    GTEST_SKIP() << "promtool is not installed (tools/install-deps --prometheus)";
  TokenFile token(kToken);
  Program seatcast({SEATCAST_EXE, "--port", "0", "--status", "127.0.0.1:0"});
  Program live({SEATCAST_EXE, "--port", "0", "--source", "http", "--control", "127.0.0.1:0",
                "--token-file", token.path()},
               Program::kControl);
  Program play({SEATCAST_PLAY_EXE, "--port", "0", "--status", "127.0.0.1:0", "--loop",
                std::string(SEATCAST_SCENARIOS) + "/two-seats-overlapping.json"});
  ChildProcess web(
      {SEATCAST_WEB_EXE, "--http", "127.0.0.1:0", "127.0.0.1", std::to_string(seatcast.stream())});
  const std::string board = web.readLineContaining("Board at", 30s).value_or("");
  // Something to count: a client of each server, the board's among them.
  TestClient first(seatcast.stream());
  TestClient second(play.stream());
  ASSERT_TRUE(seatcast.process().readLineContaining("👥 Client 2 connected", 10s));
  const std::vector<std::pair<std::string, tcp::endpoint>> pages = {
      {"seatcast --status", seatcast.status()},
      {"seatcast's control port", live.control()},
      {"seatcast-play --status", play.status()},
      {"seatcast-web", {net::ip::make_address("127.0.0.1"), portIn(board, "127.0.0.1:")}},
  };
  for (const auto& [what, at] : pages) {
    SCOPED_TRACE(what);
    const web_test::Reply metrics = get(at, "/metrics");
    ASSERT_EQ(metrics.status, 200u);
    const Verdict verdict = promtool(metrics.body);
    EXPECT_EQ(verdict.status, 0) << verdict.output << metrics.body;
    EXPECT_EQ(verdict.output, "") << metrics.body;
  }
}

}  // namespace
