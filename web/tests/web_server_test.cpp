// seatcast-web's server in process: its routes and its own refusals over
// real HTTP (what every server of the HTTP session answers alike is
// tests/http/session_test.cpp's), the state following a stream the test
// serves (and the cases every follower of the stream is run through), the
// meeting's record it keeps for /report, and the live feed, with a browser
// that never reads next to one that does.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "frame.h"
#include "log.h"
#include "output.h"
#include "platform.h"
#include "record.h"
#include "report.h"
#include "scripted_stream.h"
#include "time_stamp.h"
#include "utf16.h"
#include "web_client.h"
#include "web_server.h"

namespace {

using namespace web_test;
using nlohmann::json;

// A seatcast stream as the test writes it: a listener on a free loopback
// port that seatcast-web connects to, and frames sent when the test says.
class FakeStream {
 public:
  // Non-blocking, so that accept() below can poll with a time limit instead of hanging when nobody
  // connects.
  FakeStream() : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.non_blocking(true);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Waits up to `limit` for seatcast-web to connect.
  void accept(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      boost::system::error_code error;
      // Until a client comes, this gives would_block and an unopened socket. The assignment also
      // closes an earlier connection, so accept() can be called again for a reconnect.
      socket_ = acceptor_.accept(error);
      if (!error)
        return;
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("seatcast-web did not connect: " + error.message());
      std::this_thread::sleep_for(10ms);
    }
  }

  // Needs a connection: accept() must have returned, with no close() since, or socket_ is empty.
  void send(MessageType type, const std::string& document) {
    const std::string frame = *frameMessage(type, toUTF16LEString(document));
    net::write(*socket_, net::buffer(frame));
  }

  // Destroying the socket closes the connection, while the acceptor goes on listening, so a retry
  // can still get in.
  void close() { socket_.reset(); }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::optional<tcp::socket> socket_;
};

// `name` goes into the XML as it is, so callers write entities themselves: "B&lt;07&gt;" stands
// for the name B<07>.
std::string seatDocument(std::int64_t id, const std::string& name, bool mic,
                         const std::string& stamp = "2026-12-15T10:15:05.1234567+01:00") {
  return R"(<?xml version="1.0" encoding="utf-8"?><SeatActivity Version="1" TimeStamp=")" + stamp +
         R"(" Topic="Seat" Type="SeatUpdated"><Seat Id=")" + std::to_string(id) +
         R"("><SeatData Name=")" + name + R"(" MicrophoneActive=")" + (mic ? "true" : "false") +
         R"(" SeatType="Delegate" IsSpecialStation="false" /></Seat></SeatActivity>)";
}

std::string discussionDocument(const std::vector<std::pair<std::int64_t, std::string>>& speaking,
                               const std::string& stamp = "2026-12-15T10:15:05.2234567+01:00") {
  std::string text = R"(<?xml version="1.0" encoding="utf-8"?><DiscussionActivity TimeStamp=")" +
                     stamp + R"("><Discussion Id="71"><ActiveList>)";
  // With nobody speaking, Participants is left out altogether; an empty one would make the
  // document a source failure, as in kFailure.
  if (!speaking.empty()) {
    text += "<Participants>";
    for (const auto& [id, name] : speaking) {
      text += R"(<ParticipantContainer Id="1"><Seat Id=")" + std::to_string(id) +
              R"("><SeatData Name=")" + name + R"(" MicrophoneActive="true" /></Seat>)" +
              "</ParticipantContainer>";
    }
    text += "</Participants>";
  }
  return text + "</ActiveList></Discussion></DiscussionActivity>";
}

const std::string kFailure =
    R"(<?xml version="1.0" encoding="utf-8"?><DiscussionActivity TimeStamp="2026-12-15T10:15:09.0000000+01:00"><Discussion Id="80"><ActiveList><Participants></Participants></ActiveList></Discussion></DiscussionActivity>)";

// seatcast-web's server on a free port and a thread of its own, following
// the fixture's stream.
class WebServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(WebOptions options) {
    options.http = tcp::endpoint(net::ip::make_address("127.0.0.1"), 0);
    options.stream.host = "127.0.0.1";
    options.stream.port = stream_.port();
    previousSink_ = setLogSink([this](std::string_view line) {
      std::lock_guard hold(logLock_);
      log_.emplace_back(line.substr(0, line.size() - 1));  // without the line break
    });
    server_.emplace(serverIo_, options);
    const auto bound = server_->start();
    ASSERT_TRUE(bound.ok()) << describe(bound.error());
    http_ = *bound;
    thread_ = std::thread([this] { serverIo_.run(); });
  }

  void TearDown() override {
    stop();
    setLogSink(std::move(previousSink_));
    if (HasFailure()) {
      for (const std::string& line : log_)
        std::cerr << "seatcast-web: " << line << "\n";
    }
  }

  // Stops the server and waits for its thread, which ends once the server's
  // work has: every connection closed.
  void stop() {
    if (!thread_.joinable())
      return;
    net::post(serverIo_, [this] { server_->stop(); });
    thread_.join();
  }

  // Each call opens a connection of its own and runs io_ on the calling thread, so the answer is
  // the state at that moment.
  json state() { return json::parse(get(io_, http_, "/state").body); }

  // Polls /state until `condition` holds of it; false after `limit`.
  bool waitForState(const std::function<bool(const json&)>& condition,
                    std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tried at least once, even when a single request takes longer than `limit`.
    do {
      if (condition(state()))
        return true;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Polls `condition` until it holds; false after `limit`.
  static bool waitUntil(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline)
        return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  bool logged(const std::string& prefix) {
    std::lock_guard hold(logLock_);
    for (const std::string& line : log_) {
      if (line.rfind(prefix, 0) == 0)
        return true;
    }
    return false;
  }

  FakeStream stream_;
  net::io_context serverIo_;
  std::optional<WebServer> server_;
  std::thread thread_;
  tcp::endpoint http_;
  net::io_context io_;  // the test's side
  std::mutex logLock_;
  std::vector<std::string> log_;
  LogSink previousSink_;
};

TEST_F(WebServerTest, ServesEachRouteWithItsTypeAndPolicy) {
  struct Case {
    std::string target;
    std::string type;
    std::string contains;
  };
  // `contains` is a piece of text expected in that file, so a route serving another file with the
  // same type would show. The query of /overlay?show=all must not keep the route from being found.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "data-speaking"},
      {"/overlay", "text/html; charset=utf-8", "data-current-speaker"},
      {"/overlay?show=all", "text/html; charset=utf-8", "data-current-speaker"},
      {"/board.css", "text/css; charset=utf-8", "prefers-color-scheme"},
      {"/overlay.css", "text/css; charset=utf-8", "transparent"},
      {"/board.js", "text/javascript; charset=utf-8", "textContent"},
      {"/overlay.js", "text/javascript; charset=utf-8", "textContent"},
      {"/live.js", "text/javascript; charset=utf-8", "WebSocket"},
      {"/state", "application/json; charset=utf-8", "\"status\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const Reply reply = get(io_, http_, c.target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.type, c.type);
    EXPECT_NE(reply.body.find(c.contains), std::string::npos);
    // Position 0 means that the policy begins with this rule; more may follow it.
    EXPECT_EQ(reply.message["Content-Security-Policy"].find("default-src 'none'"), 0u);
    EXPECT_EQ(reply.message["X-Content-Type-Options"], "nosniff");
  }
}

TEST_F(WebServerTest, RefusesWhatItDoesNotServeAndCloses) {
  struct Case {
    std::string what;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      {"unknown path", "GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
      {"path below a route", "GET /state/x HTTP/1.1\r\nHost: localhost\r\n\r\n", 404},
      {"POST", "POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n", 405},
      {"POST with a body",
       "POST /state HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\nabc", 405},
      {"DELETE", "DELETE /state HTTP/1.1\r\nHost: localhost\r\n\r\n", 405},
      {"GET with a body", "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nbody",
       400},
      {"upgrade elsewhere",
       "GET /state HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
       "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RawReply out = within(io_, rawRequest(http_, c.request));
    EXPECT_EQ(out.reply.status, c.status);
    EXPECT_TRUE(out.closed);
    if (c.status == 405) {
      EXPECT_EQ(out.reply.message[http::field::allow], "GET, HEAD");
    }
  }
}

TEST_F(WebServerTest, StateFollowsTheStreamThroughFailureAndLoss) {
  EXPECT_EQ(state()["speaking"], nullptr);
  stream_.accept();
  ASSERT_TRUE(waitForState([](const json& s) { return s["status"] == "connected"; }));

  stream_.send(MessageType::Seat, seatDocument(3539, "A05", true));
  stream_.send(MessageType::Seat, seatDocument(3540, "B&lt;07&gt;", true));
  stream_.send(MessageType::Discussion, discussionDocument({{3540, "B&lt;07&gt;"}, {3539, "A05"}}));
  ASSERT_TRUE(waitForState([](const json& s) { return s["speaking"].size() == 2; }));
  const json speaking = state();
  EXPECT_EQ(speaking["seats"], json::parse(R"([
      {"id": "3539", "name": "A05", "mic": true, "confirmed": true, "person": null, "role": null},
      {"id": "3540", "name": "B<07>", "mic": true, "confirmed": true, "person": null,
       "role": null}])"));
  EXPECT_EQ(speaking["speaking"], json::parse(R"([
      {"id": "3540", "name": "B<07>", "person": null, "role": null},
      {"id": "3539", "name": "A05", "person": null, "role": null}])"));
  EXPECT_EQ(speaking["last_document"], "2026-12-15T10:15:05.2234567+01:00");

  stream_.send(MessageType::Discussion, kFailure);
  ASSERT_TRUE(waitForState([](const json& s) { return s["status"] == "source failing"; }));
  EXPECT_EQ(state()["speaking"].size(), 2u) << "the active list as the last good document said";

  stream_.close();
  ASSERT_TRUE(waitForState([](const json& s) { return s["status"] == "reconnecting"; }));
  const json lost = state();
  EXPECT_NE(lost["detail"].get<std::string>().find("closed by the server"), std::string::npos);
  EXPECT_EQ(lost["seats"].size(), 2u) << "what was known stays shown";

  stream_.accept();  // the first retry comes after 0.5 s
  ASSERT_TRUE(waitForState([](const json& s) { return s["status"] != "reconnecting"; }));
  // What the lost stream said is unconfirmed: nobody shows as speaking
  // until the new stream's list, which is the truth about microphones.
  const json back = state();
  EXPECT_EQ(back["speaking"], nullptr);
  for (const json& seat : back["seats"]) {
    EXPECT_EQ(seat["confirmed"], false) << seat;
    EXPECT_EQ(seat["mic"], false) << seat;
  }
  stream_.send(MessageType::Discussion, discussionDocument({{3539, "A05"}}));
  ASSERT_TRUE(waitForState([](const json& s) { return s["speaking"].size() == 1; }));
  const json confirmed = state();
  EXPECT_EQ(confirmed["seats"][0]["mic"], true);
  EXPECT_EQ(confirmed["seats"][1]["mic"], false) << "B07's off was lost with the connection";
  EXPECT_EQ(confirmed["seats"][1]["confirmed"], true);
  EXPECT_NE(get(io_, http_, "/metrics").body.find("\nseatcast_web_stream_reconnects_total 1\n"),
            std::string::npos);
}

TEST_F(WebServerTest, AnUnreadableDocumentIsReportedAndPassedOver) {
  stream_.accept();
  // The Seat has no Id and no data, so it cannot be taken in. The good document after it shows
  // that reading goes on, and once its seat appears the bad frame has been dealt with, so logged()
  // needs no waiting.
  stream_.send(MessageType::Seat, "<SeatActivity><Seat/></SeatActivity>");
  stream_.send(MessageType::Seat, seatDocument(7, "C01", false));
  ASSERT_TRUE(waitForState([](const json& s) { return s["seats"].size() == 1; }));
  EXPECT_TRUE(logged("⚠️ Frame at offset 0: unreadable document"));
}

TEST_F(WebServerTest, LiveSendsTheStateAtOnceThenEachChange) {
  stream_.accept();
  // Waits before the browser opens; otherwise the change to "connected" could arrive as one more
  // message and shift each next() below by one.
  ASSERT_TRUE(waitForState([](const json& s) { return s["status"] == "connected"; }));
  LiveClient browser(io_);
  browser.open(http_);
  // Takes the state sent on opening, so that each later next() answers to exactly one frame sent.
  EXPECT_EQ(json::parse(browser.next())["status"], "connected");

  stream_.send(MessageType::Seat, seatDocument(3539, "A05", true));
  const json seat = json::parse(browser.next());
  ASSERT_EQ(seat["seats"].size(), 1u);
  EXPECT_EQ(seat["seats"][0]["mic"], true);
  stream_.send(MessageType::Discussion, discussionDocument({{3539, "A05"}}));
  EXPECT_EQ(json::parse(browser.next())["speaking"][0]["name"], "A05");

  LiveClient late(io_);  // a browser that comes later starts from the same state
  late.open(http_);
  EXPECT_EQ(json::parse(late.next())["speaking"][0]["name"], "A05");
}

TEST_F(WebServerTest, LiveRefusesAnotherSitesPage) {
  LiveClient sameSite(io_);
  // This origin has the same host and port as the handshake's Host header and is let in. The other
  // one is refused during the handshake, which open() turns into the exception expected.
  EXPECT_NO_THROW(sameSite.open(http_, "http://127.0.0.1:" + std::to_string(http_.port())));
  LiveClient otherSite(io_);
  EXPECT_THROW(otherSite.open(http_, "http://attacker.example"), std::runtime_error);
}

// Stopped, the server says "going away" to every browser, closes idle HTTP
// connections too, and its thread ends: nothing it serves holds it up.
TEST_F(WebServerTest, StopClosesEveryBrowserWithGoingAwayAndEnds) {
  LiveClient browser(io_);
  browser.open(http_);
  browser.next();
  tcp::socket idle(io_);  // an HTTP connection that sends nothing
  idle.connect(http_);
  auto stopped = std::async(std::launch::async, [this] { stop(); });
  EXPECT_EQ(browser.closeCode(), websocket::close_code::going_away);
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the server did not end";
  stopped.get();
}

// What a service monitor and Prometheus read: /healthz fails while the
// stream is lost; /metrics counts frames and browsers. The stream, once
// lost, stays lost here: the retry is an hour away.
class HealthTest : public WebServerTest {
 protected:
  void SetUp() override {
    WebOptions options;
    options.stream.firstRetry = std::chrono::hours(1);
    start(options);
  }
};

TEST_F(HealthTest, HealthAndMetricsFollowTheStream) {
  stream_.accept();
  stream_.send(MessageType::Seat, seatDocument(3539, "A05", true));
  stream_.send(MessageType::Seat, seatDocument(3540, "B07", true));
  ASSERT_TRUE(waitForState([](const json& s) { return s["seats"].size() == 2; }));
  LiveClient browser(io_);
  browser.open(http_);
  browser.next();
  const Reply up = get(io_, http_, "/healthz");
  EXPECT_EQ(up.status, 200u);
  EXPECT_EQ(up.body, "ok\n");
  const Reply metrics = get(io_, http_, "/metrics");
  EXPECT_EQ(metrics.type, "text/plain; version=0.0.4");
  for (const std::string line :
       {"# TYPE seatcast_web_stream_up gauge\nseatcast_web_stream_up 1\n",
        "# TYPE seatcast_web_browsers gauge\nseatcast_web_browsers 1\n",
        "# TYPE seatcast_web_frames_total counter\nseatcast_web_frames_total 2\n",
        "\nseatcast_web_stream_reconnects_total 0\n",
        "\nseatcast_web_last_document_age_seconds "}) {
    EXPECT_NE(metrics.body.find(line), std::string::npos) << line << "\nin\n" << metrics.body;
  }

  stream_.close();
  ASSERT_TRUE(waitUntil([&] { return get(io_, http_, "/healthz").status == 503u; }));
  EXPECT_EQ(get(io_, http_, "/healthz").body, "the stream is lost\n");
  EXPECT_NE(get(io_, http_, "/metrics").body.find("\nseatcast_web_stream_up 0\n"),
            std::string::npos);
}

// A failing speaker source is the stream's news, not the board's fault:
// /healthz stays 200 and says it, /metrics counts it, and both, with
// /state and the live feed, tell it healed once the failure documents have
// stopped, with no frame to bring the news.
TEST_F(HealthTest, AFailingSourceShowsUntilItsFailureDocumentsStop) {
  stream_.accept();
  stream_.send(MessageType::Discussion, discussionDocument({{3539, "A05"}}));
  ASSERT_TRUE(waitForState([](const json& s) { return s["speaking"].size() == 1; }));
  LiveClient browser(io_);
  browser.open(http_);
  EXPECT_EQ(json::parse(browser.next())["status"], "connected");

  stream_.send(MessageType::Discussion, kFailure);
  EXPECT_EQ(json::parse(browser.next())["status"], "source failing");
  const Reply failing = get(io_, http_, "/healthz");
  EXPECT_EQ(failing.status, 200u);
  EXPECT_EQ(failing.body, "ok; the speaker source is failing\n");
  EXPECT_NE(get(io_, http_, "/metrics").body.find("\nseatcast_web_source_failing 1\n"),
            std::string::npos);

  // No frame more: the next state the browser gets is the healed one.
  const json healed = json::parse(browser.next());
  EXPECT_EQ(healed["status"], "connected");
  EXPECT_EQ(healed["source_failing"], false);
  EXPECT_EQ(healed["speaking"].size(), 1u) << "the list as the last good document said";
  EXPECT_EQ(state()["status"], "connected");
  EXPECT_EQ(get(io_, http_, "/healthz").body, "ok\n");
  EXPECT_NE(get(io_, http_, "/metrics").body.find("\nseatcast_web_source_failing 0\n"),
            std::string::npos);
}

// The meeting's record, kept since the server started following, with the
// names of the names file.
class ReportTest : public WebServerTest {
 protected:
  void SetUp() override {
    WebOptions options;
    options.names = names_;
    start(options);
  }

  // Sends `documents` and waits until the board has taken the last.
  void play(const std::vector<std::pair<MessageType, std::string>>& documents,
            const std::string& lastStamp) {
    for (const auto& [type, document] : documents)
      stream_.send(type, document);
    ASSERT_TRUE(waitForState([&](const json& s) { return s["last_document"] == lastStamp; }));
  }

  // The names from now on, as a names file read again gives them.
  void setNames(Names names) {
    std::promise<void> done;
    net::post(serverIo_, [&] {
      server_->setNames(std::move(names));
      done.set_value();
    });
    done.get_future().wait();
  }

  // The JSON seatcast-report makes of `documents` with `names`, the record
  // ended where `to` (a time stamp of a report) says.
  static json reportOf(const std::vector<std::pair<MessageType, std::string>>& documents,
                       const Names& names, const std::string& to) {
    RecordKeeper keeper;
    for (const auto& [type, document] : documents)
      keeper.take(static_cast<std::uint32_t>(type), toUTF16LEString(document));
    const std::optional<TimeStampParts> end = readTimeStamp(to);
    EXPECT_TRUE(end) << to;
    return json::parse(jsonReport(
        makeReport(keeper.record(end ? end->instant.time_since_epoch().count() : 0), names)));
  }

  Names names_{{3539, {"Ada Byron", "Rapporteur"}}};
};

// A speech, a second speaker over it, and the source failing during the
// second's speech: /report.json is what seatcast-report makes of the same
// frames, to the same end; /report is its HTML, a lane for each person.
TEST_F(ReportTest, IsWhatTheReportToolMakesOfTheSameFrames) {
  const Reply early = get(io_, http_, "/report.json");
  EXPECT_EQ(early.status, 503u) << "nothing to report before the first document";
  stream_.accept();
  const auto at = [](const std::string& seconds) {
    return "2026-12-15T10:15:" + seconds + "+01:00";
  };
  const std::string failure =
      R"(<?xml version="1.0" encoding="utf-8"?><DiscussionActivity TimeStamp=")";
  const std::string failed =
      R"("><Discussion Id="80"><ActiveList><Participants></Participants></ActiveList></Discussion></DiscussionActivity>)";
  const std::vector<std::pair<MessageType, std::string>> meeting = {
      {MessageType::Seat, seatDocument(3539, "A05", true, at("00.0000000"))},
      {MessageType::Discussion, discussionDocument({{3539, "A05"}}, at("00.1000000"))},
      {MessageType::Seat, seatDocument(3540, "B&lt;07&gt;", true, at("02.0000000"))},
      {MessageType::Discussion,
       discussionDocument({{3539, "A05"}, {3540, "B&lt;07&gt;"}}, at("02.1000000"))},
      {MessageType::Seat, seatDocument(3539, "A05", false, at("05.0000000"))},
      {MessageType::Discussion, discussionDocument({{3540, "B&lt;07&gt;"}}, at("05.1000000"))},
      {MessageType::Discussion, failure + at("06.0000000") + failed},
      {MessageType::Discussion, failure + at("07.0000000") + failed},
      {MessageType::Seat, seatDocument(3540, "B&lt;07&gt;", false, at("08.0000000"))},
      {MessageType::Discussion, discussionDocument({}, at("08.1000000"))},
  };
  play(meeting, at("08.1000000"));

  const Reply reply = get(io_, http_, "/report.json");
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.type, "application/json; charset=utf-8");
  const json report = json::parse(reply.body);
  EXPECT_EQ(report, reportOf(meeting, names_, report["to"].get<std::string>()));
  // The sums the meeting was written with: A05 from 0 to 5 s, B07 from 2 s
  // until the source failed at 6 s, unknown until its first document back.
  EXPECT_EQ(report["from"], at("00.0000000"));
  EXPECT_EQ(report["speaking_seconds"], 6.0);
  EXPECT_EQ(report["overlap_seconds"], 3.0);
  EXPECT_EQ(report["unknown_seconds"], 2.0);
  ASSERT_EQ(report["people"].size(), 2u);
  EXPECT_EQ(report["people"][0]["name"], "Ada Byron");
  EXPECT_EQ(report["people"][0]["seconds"], 5.0);
  EXPECT_EQ(report["people"][1]["name"], "B<07>");
  EXPECT_EQ(report["interventions"][1]["open_end"], true);

  const Reply html = get(io_, http_, "/report");
  EXPECT_EQ(html.status, 200u);
  EXPECT_EQ(html.type, "text/html; charset=utf-8");
  EXPECT_EQ(html.message["Content-Security-Policy"].find(kHtmlReportPolicy), 0u)
      << "the report's own styles apply, and nothing else";
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t i = html.body.find(text); i != std::string::npos;
         i = html.body.find(text, i + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count("<tr><th scope=\"row\">"), 2u) << "a lane for each person";
  EXPECT_EQ(count("<span class=\"name\">Ada Byron</span>"), 1u);
  EXPECT_EQ(count("<span class=\"name\">B&lt;07&gt;</span>"), 1u);
  EXPECT_EQ(count("<b "), 2u) << "a bar for each intervention";

  // HEAD: the headers alone, as to GET; the next answer on the connection
  // follows them at once.
  const auto headThenState = [this]() -> net::awaitable<std::string> {
    tcp::socket socket = co_await connect(http_);
    const std::string requests =
        "HEAD /report HTTP/1.1\r\nHost: localhost\r\n\r\n"
        "GET /healthz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    co_await net::async_write(socket, net::buffer(requests), net::use_awaitable);
    // To the end: the second answer closes the connection.
    std::string received;
    co_await net::async_read(socket, net::dynamic_buffer(received), kTuple);
    co_return received;
  };
  const std::string received = within(io_, headThenState());
  const std::size_t end = received.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << received;
  http::response_parser<http::empty_body> head;
  head.skip(true);
  boost::system::error_code error;
  head.put(net::buffer(received.data(), end + 4), error);
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(head.get().result_int(), 200u);
  EXPECT_EQ(head.get()[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_GT(std::stoul(std::string(head.get()[http::field::content_length])), 1000u);
  EXPECT_EQ(received.substr(end + 4, 15), "HTTP/1.1 200 OK") << "no body after the head";

  // The names file read again: the next report gives the new names.
  const Names renamed{{3540, {"Grace Hopper", "Secretary"}}};
  setNames(renamed);
  const json again = json::parse(get(io_, http_, "/report.json").body);
  EXPECT_EQ(again, reportOf(meeting, renamed, again["to"].get<std::string>()));
  EXPECT_EQ(again["people"][0]["name"], "A05");
  EXPECT_EQ(again["people"][1]["name"], "Grace Hopper");
  EXPECT_EQ(again["people"][1]["role"], "Secretary");
}

// The record knows when its stream went and came back: that time is
// unknown, and a speech across it is in two parts, open at the loss.
TEST_F(ReportTest, TheTimeTheStreamWasLostIsUnknown) {
  const auto now = [] {
    return formatTimeStamp(std::chrono::system_clock::now(), std::chrono::hours(1));
  };
  stream_.accept();
  const std::string on = now();
  play({{MessageType::Seat, seatDocument(3539, "A05", true, on)},
        {MessageType::Discussion, discussionDocument({{3539, "A05"}}, on)}},
       on);
  stream_.close();
  ASSERT_TRUE(waitForState([](const json& s) { return s["status"] == "reconnecting"; }));
  stream_.accept();  // the first retry comes after 0.5 s
  ASSERT_TRUE(waitForState([](const json& s) { return s["status"] == "connected"; }));
  const std::string listed = now();
  const std::string off = now();
  play({{MessageType::Discussion, discussionDocument({{3539, "A05"}}, listed)},
        {MessageType::Seat, seatDocument(3539, "A05", false, off)},
        {MessageType::Discussion, discussionDocument({}, off)}},
       off);

  const json report = json::parse(get(io_, http_, "/report.json").body);
  ASSERT_EQ(report["interventions"].size(), 2u) << report.dump(2);
  const json& before = report["interventions"][0];
  const json& after = report["interventions"][1];
  EXPECT_EQ(before["from"], on);
  EXPECT_EQ(before["open_start"], false);
  EXPECT_EQ(before["open_end"], true);
  EXPECT_EQ(after["open_start"], true);
  EXPECT_EQ(after["to"], off);
  EXPECT_EQ(after["open_end"], false);
  ASSERT_EQ(report["unknown"].size(), 1u) << report.dump(2);
  EXPECT_EQ(report["unknown"][0]["why"], "stream lost");
  EXPECT_EQ(report["unknown"][0]["from"], before["to"]);
  EXPECT_EQ(report["unknown"][0]["to"], after["from"]);
  // The first retry waits the top half of its 0.5 s step: 0.25 s at least.
  EXPECT_GT(report["unknown_seconds"].get<double>(), 0.2) << report.dump(2);
  // From the reconnect, which came before the board said so, not from the
  // first document after it.
  EXPECT_LT(after["from"].get<std::string>(), listed);
}

// A browser that never reads is dropped at the write limit; a browser that
// reads gets the states in order, the last one included, meanwhile.
class StalledBrowserTest : public WebServerTest {
 protected:
  void SetUp() override {
    WebOptions options;
    options.writeLimit = 500ms;
    start(options);
  }
};

TEST_F(StalledBrowserTest, IsDroppedWhileOthersGetEveryChange) {
  stream_.accept();
  ASSERT_TRUE(waitForState([](const json& s) { return s["status"] == "connected"; }));

  // Upgrades by hand with a small receive buffer, then reads nothing.
  tcp::socket stalled(io_);
  stalled.open(tcp::v4());
  stalled.set_option(net::socket_base::receive_buffer_size(4096));
  stalled.connect(http_);
  const std::string upgrade =
      "GET /live HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  net::write(stalled, net::buffer(upgrade));

  constexpr int kChanges = 60;
  const std::string last = "seat " + std::to_string(kChanges - 1);
  std::vector<std::string> seen;
  std::string failure;
  std::atomic<bool> following{false};
  std::thread reader([&] {
    try {
      net::io_context io;
      LiveClient healthy(io);
      healthy.open(http_);
      healthy.next();  // the state at once: it is among the browsers now
      following = true;
      for (int i = 0; i < 200; ++i) {  // bounded: at most one message per change
        // Found, not parsed: the reader must keep up with the stream.
        const std::string message = healthy.next();
        const std::size_t name = message.find(R"("name":"seat )");
        if (name == std::string::npos)
          continue;
        const std::size_t from = name + 8;
        seen.push_back(message.substr(from, message.find('x', from) - from));
        if (seen.back() == last)
          return;
      }
    } catch (const std::exception& error) {
      failure = error.what();
    }
  });
  // The stalled browser reads nothing, but it is among the browsers once the
  // server's answer to the upgrade and the first state wait in its socket.
  stalled.non_blocking(true);
  const auto upgraded = [&] {
    std::array<char, 4096> bytes{};
    boost::system::error_code error;
    const std::size_t n = stalled.receive(net::buffer(bytes), tcp::socket::message_peek, error);
    const std::string_view waiting(bytes.data(), error ? 0 : n);
    const std::size_t end = waiting.find("\r\n\r\n");
    return end != std::string_view::npos && waiting.size() > end + 4;
  };
  EXPECT_TRUE(waitUntil([&] { return following.load(); }, 10s)) << "the reading browser";
  EXPECT_TRUE(waitUntil(upgraded, 10s)) << "the stalled browser";

  // Each state is about 200 KB: a few dozen fill what the stalled socket holds.
  const std::string padding(200 * 1024, 'x');
  for (int i = 0; i < kChanges; ++i) {
    stream_.send(MessageType::Seat, seatDocument(1, "seat " + std::to_string(i) + padding, true));
    // The stream's pace, which the reading browser keeps up with.
    std::this_thread::sleep_for(20ms);
  }
  reader.join();
  EXPECT_EQ(failure, "") << "the reading browser must not be dropped";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), last);
  for (std::size_t i = 1; i < seen.size(); ++i)
    EXPECT_LT(std::stoi(seen[i - 1].substr(5)), std::stoi(seen[i].substr(5))) << "in order";
  EXPECT_TRUE(waitUntil([this] { return logged("⚠️ Dropped browser"); }));

  // The stalled browser's connection is closed: once it reads, the stream ends.
  bool ended = false;
  std::vector<char> sink(1 << 20);
  for (int i = 0; i < 500 && !ended; ++i) {
    boost::system::error_code error;
    stalled.read_some(net::buffer(sink), error);
    if (error == net::error::would_block)
      std::this_thread::sleep_for(10ms);
    else
      ended = error.failed();
  }
  EXPECT_TRUE(ended);
}

// seatcast-web's server on a thread of its own, following `options.stream`,
// with its log read line by line.
class LoggedWebServer {
 public:
  explicit LoggedWebServer(WebOptions options) : server_(io_, std::move(options)) {
    previous_ = setLogSink([this](std::string_view line) {
      const std::lock_guard hold(lock_);
      lines_.emplace_back(line.substr(0, line.size() - 1));  // without the line break
      logged_.notify_all();
    });
    const auto bound = server_.start();
    if (!bound)
      throw std::runtime_error(describe(bound.error()));
    thread_ = std::thread([this] { io_.run(); });
  }

  ~LoggedWebServer() {
    net::post(io_, [this] { server_.stop(); });
    thread_.join();
    setLogSink(std::move(previous_));
  }

  // The next line holding `marker`, those before it dropped; nothing within
  // a few seconds.
  std::optional<std::string> nextLine(const std::string& marker) {
    std::unique_lock hold(lock_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      for (; read_ < lines_.size(); ++read_) {
        if (lines_[read_].find(marker) != std::string::npos)
          return lines_[read_++];
      }
      if (logged_.wait_until(hold, deadline) == std::cv_status::timeout)
        return std::nullopt;
    }
  }

 private:
  net::io_context io_;
  WebServer server_;
  LogSink previous_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable logged_;
  std::vector<std::string> lines_;
  std::size_t read_ = 0;
};

// The cases every follower of the stream is run through, as seatcast-web's
// log tells them.
TEST(WebStream, FollowsTheStreamAsEveryFollowerDoes) {
  for (const FollowerCase& c : followerCases()) {
    SCOPED_TRACE(c.name);
    ScriptedStream stream(c.scripts);
    WebOptions options;
    options.http = tcp::endpoint(net::ip::make_address("127.0.0.1"), 0);
    options.stream.host = "127.0.0.1";
    options.stream.port = stream.port();
    options.stream.restOfAFrame = kShortFrameDeadline;
    LoggedWebServer web(options);
    expectNotes(
        c.notes, "🔌 Connected to the stream at 127.0.0.1:",
        [&](const std::string& marker) { return web.nextLine(marker); },
        FollowOptions{}.retryJitter);
  }
}

}  // namespace
