// The status pages in process, over the real registry: what they tell
// against what the test's own clients did, the health through a failing
// source, and the text format itself.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "metrics_text.h"
#include "platform.h"
#include "status_pages.h"
#include "test_support.h"
#include "time_stamp.h"
#include "web_client.h"

namespace {

std::string frameOf(MessageType type, std::size_t payloadBytes, char fill) {
  return *frameMessage(type, "\xFF\xFE" + std::string(payloadBytes, fill));
}

// The samples of a /metrics page: "name{labels}" to its value as written.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (line.empty() || line[0] == '#')
      continue;
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// A registry served on a free port, and its pages, read on its I/O thread.
class Served {
 public:
  Served()
      : pages_(StatusSubject{.program = "seatcast",
                             .registry = [this]() -> const Server& { return server.server(); },
                             .listening = [] { return true; },
                             .monitor = &polls}) {}

  std::map<std::string, std::string> metrics() {
    return samples(server.io().run([this] { return pages_.metrics().body(); }));
  }
  nlohmann::json clients() { return page("/clients").at("clients"); }
  nlohmann::json page(const std::string& target) {
    return nlohmann::json::parse(
        server.io().run([this, &target] { return pages_.clients(target).body(); }));
  }
  HttpResponse health() {
    return server.io().run([this] { return pages_.health(); });
  }
  void limitWrites(std::chrono::milliseconds limit) {
    server.io().run([this, limit] { server.server().setWriteLimit(limit); });
  }

  LogCapture log;
  TestServer server;
  MonitorFigures polls;

 private:
  StatusPages pages_;
};

// Two clients, one of which stops reading; frames of both types, then one
// too large for the stalled client's buffers: the figures count what each
// was sent and why it went, and /clients shows what waits for the stalled
// one while the broadcast waits for it.
TEST(StatusPages, TellWhatTheClientsWereSentAndWhyOneWasDropped) {
  Served served;
  served.limitWrites(1500ms);
  const auto before = std::chrono::system_clock::now();
  TestClient reading(served.server.port());
  ASSERT_TRUE(served.log.waitForCount("👥 Client 1 connected", 1));
  const auto after = std::chrono::system_clock::now();
  TestClient stalled(served.server.port());
  stalled.setBufferSizes(4096, 4096);
  ASSERT_TRUE(served.log.waitForCount("👥 Client 2 connected", 1));

  const std::string seat = frameOf(MessageType::Seat, 1000, 's');
  const std::string discussion = frameOf(MessageType::Discussion, 600, 'd');
  const std::string large = frameOf(MessageType::Seat, 8u << 20, 'L');
  served.server.broadcast(seat);
  served.server.broadcast(discussion);
  // A page that shows a few asks for those connected last.
  const nlohmann::json newest = served.page("/clients?limit=1");
  EXPECT_EQ(newest["count"], 2);
  ASSERT_EQ(newest["clients"].size(), 1u);
  EXPECT_EQ(newest["clients"][0]["id"], 2);
  EXPECT_EQ(served.page("/clients?x=1&limit=5")["clients"].size(), 2u);
  std::future<std::string> read = std::async(std::launch::async, [&] {
    return reading.readBytes(seat.size() + discussion.size() + large.size(), 20s);
  });
  std::thread broadcasting([&] { served.server.broadcast(large); });
  // While the broadcast waits for the stalled client: its share so far, and
  // the rest of the frame in its socket and in the registry's write.
  nlohmann::json waiting;
  ASSERT_TRUE(waitUntil([&] {
    waiting = served.clients();
    return waiting.size() == 2 && waiting[1]["pending_write_bytes"].get<std::size_t>() > 0;
  }));
  broadcasting.join();
  EXPECT_EQ(waiting[1]["id"], 2);
  EXPECT_EQ(waiting[1]["frames_sent"], 2);
  EXPECT_EQ(waiting[1]["bytes_sent"], seat.size() + discussion.size());
  EXPECT_LT(waiting[1]["pending_write_bytes"].get<std::size_t>(), large.size());
  ASSERT_TRUE(waiting[1]["socket_queue_bytes"].is_number()) << waiting[1];
  EXPECT_GT(waiting[1]["socket_queue_bytes"].get<std::size_t>(), 0u);
  EXPECT_EQ(waiting[1]["state"], "receiving");

  ASSERT_EQ(read.get().size(), seat.size() + discussion.size() + large.size());
  ASSERT_TRUE(waitUntil([&] { return served.server.clientCount() == 1; }));
  const auto figures = served.metrics();
  EXPECT_EQ(figures.at("seatcast_clients"), "1");
  EXPECT_EQ(figures.at("seatcast_connections_accepted_total"), "2");
  for (const char* reason : {"peer_closed", "peer_reset", "peer_lost", "write_failed",
                             "buffer_full", "held_back", "by_server"}) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(
        figures.at("seatcast_clients_disconnected_total{reason=\"" + std::string(reason) + "\"}"),
        "0");
  }
  EXPECT_EQ(figures.at("seatcast_clients_disconnected_total{reason=\"timed_out\"}"), "1");
  EXPECT_EQ(figures.at("seatcast_frames_sent_total{type=\"seat\"}"), "3");
  EXPECT_EQ(figures.at("seatcast_frames_sent_total{type=\"discussion\"}"), "2");
  EXPECT_EQ(figures.at("seatcast_frames_sent_total{type=\"other\"}"), "0");
  EXPECT_EQ(figures.at("seatcast_sent_bytes_total{type=\"seat\"}"),
            std::to_string(2 * seat.size() + large.size()));
  EXPECT_EQ(figures.at("seatcast_sent_bytes_total{type=\"discussion\"}"),
            std::to_string(2 * discussion.size()));
  EXPECT_EQ(figures.at("seatcast_broadcasts_total"), "3");
  EXPECT_EQ(figures.at("seatcast_broadcast_duration_seconds_count"), "3");
  // The large frame waited out the limit (1.5 s) for the stalled client.
  EXPECT_EQ(figures.at("seatcast_broadcast_duration_seconds_bucket{le=\"1\"}"), "2");
  EXPECT_EQ(figures.at("seatcast_broadcast_duration_seconds_bucket{le=\"2.5\"}"), "3");
  EXPECT_EQ(figures.at("seatcast_broadcast_duration_seconds_bucket{le=\"+Inf\"}"), "3");

  const nlohmann::json clients = served.clients();
  ASSERT_EQ(clients.size(), 1u);
  const nlohmann::json& client = clients[0];
  EXPECT_EQ(client["id"], 1);
  EXPECT_EQ(client["address"], reading.localAddress());
  EXPECT_EQ(client["frames_sent"], 3);
  EXPECT_EQ(client["bytes_sent"], seat.size() + discussion.size() + large.size());
  EXPECT_EQ(client["pending_write_bytes"], 0);
  EXPECT_EQ(client["state"], "receiving");
  const std::optional<double> since = parseTimeStamp(client["connected_at"].get<std::string>());
  ASSERT_TRUE(since) << client["connected_at"];
  const auto seconds = [](std::chrono::system_clock::time_point when) {
    return std::chrono::duration<double>(when.time_since_epoch()).count();
  };
  EXPECT_GE(*since, seconds(before) - 1e-6);
  EXPECT_LE(*since, seconds(after) + 1e-6);
}

// A client that takes a frame late, but within the limit, has held the
// others back: /clients shows its account, which the registry drains
// slowly, and it stays.
TEST(StatusPages, ShowTheAccountOfAClientThatHeldTheOthersBack) {
  Served served;
  TestClient prompt(served.server.port());
  ASSERT_TRUE(served.log.waitForCount("👥 Client 1 connected", 1));
  TestClient late(served.server.port());
  late.setBufferSizes(64 * 1024, 4096);
  ASSERT_TRUE(served.log.waitForCount("👥 Client 2 connected", 1));
  const std::string frame = frameOf(MessageType::Seat, 8u << 20, 'F');
  std::future<std::string> first =
      std::async(std::launch::async, [&] { return prompt.readBytes(frame.size(), 20s); });
  std::future<std::string> second = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(600ms);  // the lateness is the behaviour under test
    return late.readBytes(frame.size(), 20s);
  });
  served.server.broadcast(frame);
  ASSERT_EQ(first.get().size(), frame.size());
  ASSERT_EQ(second.get().size(), frame.size());
  const nlohmann::json clients = served.clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0]["held_others_back_frames"], 0);
  EXPECT_EQ(clients[0]["held_others_back_ms"], 0.0);
  EXPECT_EQ(clients[1]["held_others_back_frames"], 1);
  // About the 600 ms it slept, less what it took the prompt reader, less
  // the little drained since (0.2 s a minute).
  EXPECT_GT(clients[1]["held_others_back_ms"].get<double>(), 100.0);
  EXPECT_LT(clients[1]["held_others_back_ms"].get<double>(), 2000.0);
  EXPECT_EQ(clients[1]["state"], "receiving");
  EXPECT_EQ(clients[1]["frames_sent"], 1);
}

// /healthz: 200 while the listener is open and the source is well; 503 and
// the reason, in one line, while it is not.
TEST(StatusPages, HealthTellsAFailingSourceAndForHowLong) {
  using Clock = MonitorFigures::Clock;
  const Result<std::vector<Speaker>> well = std::vector<Speaker>{};
  const Result<std::vector<Speaker>> failing = Error{"conference unit not reachable", {}};
  struct Case {
    std::string what;
    bool listening;
    std::vector<std::pair<const Result<std::vector<Speaker>>*, std::chrono::seconds>> polls;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"before any poll", true, {}, 200, "ok\n"},
      {"well", true, {{&well, 1s}}, 200, "ok\n"},
      {"failing since the first of three failed polls",
       true,
       {{&well, 9s}, {&failing, 7s}, {&failing, 6s}, {&failing, 5s}},
       503,
       "the source fails, for 7 s: conference unit not reachable\n"},
      {"healed", true, {{&failing, 3s}, {&well, 2s}}, 200, "ok\n"},
      {"not listening", false, {{&well, 1s}}, 503, "not listening for clients\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MonitorFigures polls;
    const Clock::time_point now = Clock::now();
    for (const auto& [result, ago] : c.polls)
      polls.polled(*result, 0, now - ago);
    const StatusPages pages(StatusSubject{.program = "seatcast",
                                          .registry = {},
                                          .listening = [&c] { return c.listening; },
                                          .monitor = &polls});
    const HttpResponse answer = pages.health();
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(answer.body(), c.body);
    EXPECT_EQ(answer[boost::beast::http::field::content_type], "text/plain; charset=utf-8");
  }
}

// The status server: the pages for GET and HEAD, and refusals for the rest,
// behind the session's Host check like every server of ours.
TEST(StatusPages, TheServerAnswersOnlyReadsOfItsPagesFromItsOwnNames) {
  Served served;
  auto pages = std::make_shared<const StatusPages>(
      StatusSubject{.program = "seatcast",
                    .registry = [&served]() -> const Server& { return served.server.server(); },
                    .listening = [] { return true; },
                    .monitor = &served.polls});
  std::optional<StatusServer> status;
  ASSERT_TRUE(served.server.io().run([&] {
    return startStatus(status, served.server.io().context(), "127.0.0.1:0", {"board.example"},
                       pages);
  }));
  const std::vector<std::string> lines = served.log.lines();
  const std::smatch found = [&] {
    std::smatch match;
    for (const std::string& line : lines) {
      static const std::regex kLine(
          "📈 Status at http://127\\.0\\.0\\.1:([0-9]+)/: /healthz, "
          "/metrics, /clients");
      if (std::regex_match(line, match, kLine))
        return match;
    }
    return match;
  }();
  ASSERT_FALSE(found.empty());
  const net::ip::tcp::endpoint at(net::ip::make_address("127.0.0.1"),
                                  static_cast<std::uint16_t>(std::stoi(found[1])));
  net::io_context io;
  struct Case {
    std::string request;
    unsigned status;
    std::string type;  // of the answer
    std::string allow;
  };
  const auto request = [](const std::string& line, const std::string& host = "localhost") {
    return line + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  };
  const std::vector<Case> cases = {
      {request("GET /"), 200, "text/plain; charset=utf-8", ""},
      {request("GET /healthz"), 200, "text/plain; charset=utf-8", ""},
      {request("GET /metrics"), 200, "text/plain; version=0.0.4; charset=utf-8", ""},
      {request("GET /metrics?x=1"), 200, "text/plain; version=0.0.4; charset=utf-8", ""},
      {request("GET /clients"), 200, "application/json; charset=utf-8", ""},
      {request("HEAD /metrics"), 200, "text/plain; version=0.0.4; charset=utf-8", ""},
      {request("HEAD /clients"), 200, "application/json; charset=utf-8", ""},
      {request("GET /clients", "board.example:9120"), 200, "application/json; charset=utf-8", ""},
      {request("POST /metrics"), 405, "text/plain; charset=utf-8", "GET, HEAD"},
      {request("DELETE /clients"), 405, "text/plain; charset=utf-8", "GET, HEAD"},
      {request("GET /speakers"), 404, "text/plain; charset=utf-8", ""},
      {request("GET /clients?limit=some"), 400, "text/plain; charset=utf-8", ""},
      {request("GET /clients?limit="), 400, "text/plain; charset=utf-8", ""},
      {request("GET /metrics", "attacker.example"), 403, "text/plain; charset=utf-8", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const web_test::RawReply reply = web_test::within(io, web_test::rawRequest(at, c.request));
    EXPECT_EQ(reply.reply.status, c.status);
    EXPECT_EQ(reply.reply.type, c.type);
    EXPECT_EQ(reply.reply.message[boost::beast::http::field::allow], c.allow);
    if (c.request.rfind("HEAD", 0) == 0) {
      EXPECT_TRUE(reply.reply.body.empty());
    }
  }
  served.server.io().run([&] { status->stop(); });
}

// The text format's escapes: a backslash, a double quote and a line feed in
// a label value; a backslash and a line feed in a help text.
TEST(MetricsText, EscapesWhatTheFormatEscapes) {
  MetricsText out;
  out.family("seatcast_x", "gauge", "a \\ b\nc \"d\"");
  out.sample("seatcast_x", {{"name", "a\\b\"c\nd"}}, std::uint64_t{7});
  out.sample("seatcast_x", {{"one", "1"}, {"two", "2"}}, 0.5);
  EXPECT_EQ(out.text(),
            "# HELP seatcast_x a \\\\ b\\nc \"d\"\n"
            "# TYPE seatcast_x gauge\n"
            "seatcast_x{name=\"a\\\\b\\\"c\\nd\"} 7\n"
            "seatcast_x{one=\"1\",two=\"2\"} 0.5\n");
  EXPECT_EQ(metricValue(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(metricValue(std::nan("")), "NaN");
  EXPECT_EQ(boundText(0.0001), "0.0001");
  EXPECT_EQ(boundText(2.5), "2.5");
}

// A broadcast that took exactly a bucket's bound counts in that bucket (its
// "le", less or equal); one beyond every bound only in +Inf.
TEST(DurationHistogram, CountsEachDurationInTheFirstBucketThatHoldsIt) {
  DurationHistogram histogram;
  histogram.observe(std::chrono::microseconds(100));
  histogram.observe(std::chrono::microseconds(101));
  histogram.observe(std::chrono::seconds(3));
  histogram.observe(std::chrono::nanoseconds(0));
  const auto& counts = histogram.counts();
  EXPECT_EQ(counts[0], 2u);  // 0 and 100 µs
  EXPECT_EQ(counts[1], 1u);  // 101 µs, at most 250 µs
  EXPECT_EQ(counts.back(), 1u);
  EXPECT_EQ(histogram.sum(), std::chrono::nanoseconds(3'000'201'000));
}

}  // namespace
