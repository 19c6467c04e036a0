// A speaker source that fails and heals, through seatcast's control API, as
// each reader of the stream tells it: seatcast-listen --state, and
// seatcast-web's /state and /healthz. The server sends the failure document
// at every poll while the source fails and nothing once it is well again
// (the list unchanged), so a reader must say "well" once the failure
// documents have stopped for StreamState::kSourceWellAfter, and not before.
// A raw client of the stream beside them tells when the failure documents
// came. SEATCAST_WEB_COMMAND names another seatcast-web (the Windows build
// under Wine); seatcast and seatcast-listen are this system's.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "web_client.h"

namespace {

using namespace web_test;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What the readers must meet: well again this long after the last failure
// document (StreamState::kSourceWellAfter, docs/protocol.md), as the test
// sees it. The test sees each reader's news a little late (a pipe, a poll of
// the board every 50 ms), and the failure documents a little early (the
// server writes to the test's client and to the readers one after
// another): a reader that says "well" more than kMargin before kWellAfter,
// or more than kDelivery after it, or "failing" more than kDelivery after
// the first failure document, is wrong.
constexpr auto kWellAfter = 2500ms;
constexpr auto kMargin = 500ms;
constexpr auto kDelivery = 1000ms;

constexpr const char* kToken = "t0ken-for-the-healed-source";

// Everything the readers said, each with the time the test saw it.
struct Timeline {
  struct Frame {
    Clock::time_point at;
    bool failure;  // the source-failure document
  };
  struct Line {
    Clock::time_point at;
    std::string text;
  };
  struct Reading {
    Clock::time_point at;
    std::string status;  // /state's
    std::string health;  // /healthz's status and text
  };
  std::mutex lock;
  std::vector<Frame> frames;
  std::vector<Line> lines;
  std::vector<Reading> readings;
};

// `text` as UTF-16LE, as the stream carries it.
std::string utf16(std::string_view text) {
  std::string out;
  for (const char c : text) {
    out += c;
    out += '\0';
  }
  return out;
}

// The three readers and the raw client, each on a thread of its own that
// writes into the timeline, until the object goes.
class Readers {
 public:
  Readers(std::uint16_t stream, ChildProcess& listen, tcp::endpoint board) : socket_(io_) {
    socket_.connect({net::ip::make_address("127.0.0.1"), stream});
    threads_.emplace_back([this] { readStream(); });
    threads_.emplace_back([this, &listen] {
      while (!done_) {
        if (std::optional<std::string> line = listen.readLine(100ms)) {
          const std::lock_guard hold(timeline.lock);
          timeline.lines.push_back({Clock::now(), std::move(*line)});
        }
      }
    });
    threads_.emplace_back([this, board] {
      net::io_context io;
      while (!done_) {
        try {
          const std::string status = json::parse(get(io, board, "/state").body)["status"];
          const Reply health = get(io, board, "/healthz");
          const std::lock_guard hold(timeline.lock);
          timeline.readings.push_back(
              {Clock::now(), status, std::to_string(health.status) + " " + health.body});
        } catch (const std::exception&) {
          // Not answering yet: the next poll tells.
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }

  ~Readers() {
    done_ = true;
    // Ends the raw client's blocking read: a system call on the descriptor,
    // not a second operation on the socket object.
    ::shutdown(socket_.native_handle(), SHUT_RDWR);
    for (std::thread& thread : threads_)
      thread.join();
  }

  Timeline timeline;

 private:
  // Reads the stream's frames, each marked failure or not, until it ends.
  void readStream() {
    const std::string failure = utf16(R"(<Discussion Id="80">)");
    for (;;) {
      std::array<unsigned char, 8> header{};
      boost::system::error_code error;
      net::read(socket_, net::buffer(header), error);
      if (error)
        return;
      const std::size_t length =
          header[4] | header[5] << 8 | header[6] << 16 | static_cast<std::size_t>(header[7]) << 24;
      std::string payload(length, '\0');
      net::read(socket_, net::buffer(payload), error);
      if (error)
        return;
      const std::lock_guard hold(timeline.lock);
      timeline.frames.push_back({Clock::now(), payload.find(failure) != std::string::npos});
    }
  }

  net::io_context io_;
  tcp::socket socket_;
  std::atomic<bool> done_{false};
  std::vector<std::thread> threads_;
};

// Polls `condition` of the timeline until it holds; false after `limit`.
bool waitFor(Timeline& timeline, const std::function<bool(const Timeline&)>& condition,
             std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    {
      const std::lock_guard hold(timeline.lock);
      if (condition(timeline))
        return true;
    }
    if (Clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(20ms);
  }
}

// A request to the control API, with the token; answered at once, since
// the connection closes after it.
RawReply control(net::io_context& io, std::uint16_t port, const std::string& method,
                 const std::string& target, const std::string& body = {}) {
  const std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\nAuthorization: Bearer " + kToken +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return within(io, rawRequest({net::ip::make_address("127.0.0.1"), port}, request));
}

double secondsOf(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string seconds(Clock::duration d) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << secondsOf(d) << " s";
  return out.str();
}

// When a reader said "failing" first, and "well" first after that, from the
// start of a case; `failing` tells a reading of it.
struct Told {
  std::optional<Clock::time_point> failing;
  std::optional<Clock::time_point> well;
};
template <class Event>
Told told(const std::vector<Event>& events, Clock::time_point since,
          const std::function<bool(const Event&)>& failing) {
  Told out;
  for (const Event& event : events) {
    if (event.at < since)
      continue;
    if (!out.failing && failing(event))
      out.failing = event.at;
    else if (out.failing && !failing(event))
      return {out.failing, event.at};
  }
  return out;
}

TEST(HealedSource, EveryReaderSaysWellAgainOnceTheFailureDocumentsHaveStopped) {
  TokenFile token(kToken);
  ChildProcess seatcast({SEATCAST_EXE, "--port", "0", "--source", "http", "--control",
                         "127.0.0.1:0", "--token-file", token.path()});
  const std::uint16_t port = portIn(seatcast.readLine(30s).value_or(""), "port ");
  const std::uint16_t api = portIn(seatcast.readLine(30s).value_or(""), "http://127.0.0.1:");

  ChildProcess listen({SEATCAST_LISTEN_EXE, "--state", "127.0.0.1", std::to_string(port)});
  ChildProcess web(commandLine("SEATCAST_WEB_COMMAND", SEATCAST_WEB_EXE,
                               {"--http", "127.0.0.1:0", "127.0.0.1", std::to_string(port)}));
  const tcp::endpoint board(net::ip::make_address("127.0.0.1"),
                            portIn(web.readLine(60s).value_or(""), "127.0.0.1:"));
  Readers readers(port, listen, board);
  Timeline& timeline = readers.timeline;
  // How each reader says that the source fails.
  const auto listenFailing = [](const Timeline::Line& l) {
    return l.text.ends_with("; source failing");
  };
  const auto stateFailing = [](const Timeline::Reading& r) { return r.status == "source failing"; };
  const auto healthFailing = [](const Timeline::Reading& r) {
    return r.health == "200 ok; the speaker source is failing\n";
  };

  // Every reader follows the stream before the list is set.
  ASSERT_TRUE(seatcast.readLineContaining("👥 Client 3 connected", 60s));
  ASSERT_TRUE(waitFor(
      timeline,
      [](const Timeline& t) {
        return !t.readings.empty() && t.readings.back().status == "connected";
      },
      60s));
  net::io_context io;
  ASSERT_EQ(control(io, api, "PUT", "/speakers",
                    R"([{"id":3539,"name":"Ada","seatName":"A05","prio":false,"prioOn":false,)"
                    R"("participantId":17,"micOn":true}])")
                .reply.status,
            200u);
  ASSERT_TRUE(waitFor(
      timeline,
      [](const Timeline& t) {
        return !t.lines.empty() && t.lines.back().text.ends_with("speaking: A05");
      },
      10s));

  struct Case {
    const char* what;
    std::size_t failures;  // failure documents before the source heals
  };
  const Case cases[] = {{"one poll", 1}, {"ten polls", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    ASSERT_EQ(control(io, api, "PUT", "/error", R"({"error": "unit not reachable"})").reply.status,
              200u);
    const auto failuresSince = [start](const Timeline& t) {
      return std::count_if(t.frames.begin(), t.frames.end(), [start](const Timeline::Frame& f) {
        return f.at >= start && f.failure;
      });
    };
    ASSERT_TRUE(waitFor(
        timeline,
        [&](const Timeline& t) { return static_cast<std::size_t>(failuresSince(t)) >= c.failures; },
        30s));
    ASSERT_EQ(control(io, api, "DELETE", "/error").reply.status, 200u);
    const auto healed = [&](const Timeline& t) {
      return told<Timeline::Line>(t.lines, start, listenFailing).well &&
             told<Timeline::Reading>(t.readings, start, stateFailing).well &&
             told<Timeline::Reading>(t.readings, start, healthFailing).well;
    };
    ASSERT_TRUE(waitFor(timeline, healed, 20s));

    const std::lock_guard hold(timeline.lock);
    std::vector<Clock::time_point> failures;
    for (const Timeline::Frame& frame : timeline.frames) {
      if (frame.at < start)
        continue;
      EXPECT_TRUE(frame.failure) << "no change but the failure: the list stays as it was";
      if (frame.failure)
        failures.push_back(frame.at);
    }
    ASSERT_FALSE(failures.empty());
    EXPECT_GE(failures.size(), c.failures);
    const auto last = failures.back();
    const Told fromListen = told<Timeline::Line>(timeline.lines, start, listenFailing);
    const Told fromState = told<Timeline::Reading>(timeline.readings, start, stateFailing);
    const Told fromHealth = told<Timeline::Reading>(timeline.readings, start, healthFailing);
    std::cout << c.what << ": " << failures.size() << " failure documents, the last "
              << seconds(last - failures.front()) << " after the first; well again after the last: "
              << "seatcast-listen --state " << seconds(*fromListen.well - last) << ", /state "
              << seconds(*fromState.well - last) << ", /healthz "
              << seconds(*fromHealth.well - last) << "\n";
    const std::pair<const char*, const Told*> each[] = {
        {"seatcast-listen --state", &fromListen},
        {"/state", &fromState},
        {"/healthz", &fromHealth},
    };
    for (const auto& [reader, said] : each) {
      SCOPED_TRACE(reader);
      ASSERT_TRUE(said->failing);
      // In seconds, from the first failure document and from the last.
      EXPECT_LT(secondsOf(*said->failing - failures.front()), secondsOf(kDelivery))
          << "failing from the first document";
      EXPECT_GE(secondsOf(*said->well - last), secondsOf(kWellAfter - kMargin))
          << "well before the failure had stopped";
      EXPECT_LE(secondsOf(*said->well - last), secondsOf(kWellAfter + kDelivery))
          << "well again within the time";
    }
    // Nothing else in between: one line for the failure, one for the heal.
    const auto between =
        std::count_if(timeline.lines.begin(), timeline.lines.end(), [&](const Timeline::Line& l) {
          return l.at > *fromListen.failing && l.at < *fromListen.well;
        });
    EXPECT_EQ(between, 0);
  }
}

}  // namespace
