// The stream follower in process, against a stream server of the test's own:
// the cases every follower is run through (seatcast-listen's and
// seatcast-web's tests run the same), with what only the follower's user
// sees: the kind of each loss as its code tells it, the frames handed on,
// whether a connection comes after a loss, and how a run ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <mutex>

#include "follower.h"
#include "platform.h"
#include "scripted_stream.h"

namespace {

using namespace std::chrono_literals;

// A follower on a thread of its own. Its events become lines, written as
// its users write theirs ("connected to PEER", "REASON; retrying in N ms");
// the frames, the losses' codes and whether each connection came after a
// loss are kept beside them.
class Followed {
 public:
  explicit Followed(FollowOptions options, bool stopAtFirstFrame = false)
      : stopAtFirstFrame_(stopAtFirstFrame), follower_(io_, std::move(options), events()) {
    net::co_spawn(io_, follower_.run(), [this](const std::exception_ptr&) {
      const std::lock_guard hold(lock_);
      ended_ = true;
      changed_.notify_all();
    });
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Followed() {
    stop();
    thread_.join();
  }

  void stop() {
    net::post(io_, [this] { follower_.stop(); });
  }

  std::optional<std::string> nextLine(const std::string& marker) {
    std::unique_lock hold(lock_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      for (; read_ < lines_.size(); ++read_) {
        if (lines_[read_].find(marker) != std::string::npos)
          return lines_[read_++];
      }
      if (ended_ || changed_.wait_until(hold, deadline) == std::cv_status::timeout)
        return std::nullopt;
    }
  }

  // Whether the run ended within `limit`.
  bool ends(std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, limit, [this] { return ended_; });
  }

  // Whether `n` frames have come within a few seconds.
  bool hasFrames(std::size_t n) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, 10s, [&] { return frames_.size() >= n; });
  }

  std::vector<std::string> lines() {
    const std::lock_guard hold(lock_);
    return lines_;
  }
  std::vector<std::error_code> codes() {
    const std::lock_guard hold(lock_);
    return codes_;
  }
  std::vector<bool> again() {
    const std::lock_guard hold(lock_);
    return again_;
  }
  std::vector<std::string> frames() {
    const std::lock_guard hold(lock_);
    return frames_;
  }

 private:
  StreamFollower::Events events() {
    return {[this](const net::ip::tcp::endpoint& peer, bool again) {
              record("connected to " + addressText(peer), [&] { again_.push_back(again); });
            },
            [this](std::vector<DecodedFrame>& frames) {
              record("", [&] {
                for (const DecodedFrame& frame : frames)
                  frames_.push_back(frame.payload);
              });
              if (stopAtFirstFrame_)
                follower_.stop();
            },
            [this](const Error& why, std::optional<std::chrono::milliseconds> retryIn) {
              record(describe(why) +
                         (retryIn ? "; retrying in " + std::to_string(retryIn->count()) + " ms"
                                  : "; the run ends"),
                     [&] { codes_.push_back(why.code); });
            }};
  }

  template <class Keep>
  void record(std::string line, Keep keep) {
    const std::lock_guard hold(lock_);
    if (!line.empty())
      lines_.push_back(std::move(line));
    keep();
    changed_.notify_all();
  }

  const bool stopAtFirstFrame_;
  net::io_context io_{1};
  StreamFollower follower_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t read_ = 0;  // lines before it were taken by nextLine()
  std::vector<std::error_code> codes_;
  std::vector<bool> again_;
  std::vector<std::string> frames_;
  bool ended_ = false;
};

// The steps of the back-off themselves, without their jitter, so that each
// pause is known.
FollowOptions followOptions(const ScriptedStream& server) {
  FollowOptions options;
  options.host = "127.0.0.1";
  options.port = server.port();
  options.retryJitter = 0;
  return options;
}

// The payload of `frame`, as the decoder hands it on.
std::string payloadOf(const std::string& frame) {
  return frame.substr(8);
}

TEST(StreamFollower, SaysWhatEachCaseCallsForAndTellsEachLossByItsCode) {
  for (const FollowerCase& c : followerCases()) {
    SCOPED_TRACE(c.name);
    ScriptedStream server(c.scripts);
    FollowOptions options = followOptions(server);
    if (c.shortDeadline)
      options.restOfAFrame = kShortFrameDeadline;
    Followed followed(options);
    expectNotes(
        c.notes, "connected to 127.0.0.1:",
        [&](const std::string& marker) { return followed.nextLine(marker); }, 0);
    std::vector<std::error_code> codes;
    std::size_t connections = 0;
    for (const Note& note : c.notes) {
      if (note.kind == Note::Kind::Lost)
        codes.push_back(note.code);
      else
        ++connections;
    }
    EXPECT_EQ(followed.codes(), codes);
    std::vector<bool> again(connections, true);
    again.front() = false;
    EXPECT_EQ(followed.again(), again) << "a connection after a loss says so; the first does not";
  }
}

TEST(StreamFollower, WithoutRetryTheFirstLossEndsTheRun) {
  std::uint16_t closedPort = 0;
  {
    const ScriptedStream gone;
    closedPort = gone.port();
  }
  FollowOptions options;
  options.host = "127.0.0.1";
  options.port = closedPort;
  options.retry = false;
  Followed followed(options);
  ASSERT_TRUE(followed.ends(10s));
  const std::error_code refused = boost::system::error_code(net::error::connection_refused);
  EXPECT_EQ(followed.codes(), std::vector<std::error_code>{refused});
  ASSERT_EQ(followed.lines().size(), 1u);
  EXPECT_EQ(followed.lines()[0].rfind("dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": ", 0),
            0u)
      << followed.lines()[0];
  EXPECT_NE(followed.lines()[0].find("; the run ends"), std::string::npos) << followed.lines()[0];
}

// The deadline is on the rest of a frame, not on the stream: the rest that
// comes in time, and a silence between frames longer than the deadline,
// lose nothing.
TEST(StreamFollower, TheRestOfAFrameInTimeAndSilenceBetweenFramesAreNoLoss) {
  const std::string first = seatFrame("A05");
  const std::string second = seatFrame("B07");
  constexpr auto kDeadline = 1000ms;
  ScriptedStream server({{ScriptedStream::send(first.substr(0, 20)), ScriptedStream::pause(100ms),
                          ScriptedStream::send(first.substr(20)), ScriptedStream::pause(2500ms),
                          ScriptedStream::send(second)}});
  FollowOptions options = followOptions(server);
  options.restOfAFrame = kDeadline;
  Followed followed(options);
  ASSERT_TRUE(followed.hasFrames(2));
  EXPECT_EQ(followed.frames(), (std::vector<std::string>{payloadOf(first), payloadOf(second)}));
  EXPECT_EQ(followed.codes(), std::vector<std::error_code>{}) << "no loss";
}

// A stop ends the run at once wherever it is, and nothing is said after it:
// no loss, no retry, no frame.
TEST(StreamFollower, StopEndsTheRunWhereverItIs) {
  {
    SCOPED_TRACE("waiting to retry");
    ScriptedStream server({{ScriptedStream::close()}});
    FollowOptions options = followOptions(server);
    options.firstRetry = std::chrono::hours(1);
    Followed followed(options);
    ASSERT_TRUE(followed.nextLine("; retrying in 3600000 ms"));
    followed.stop();
    EXPECT_TRUE(followed.ends(5s));
  }
  {
    SCOPED_TRACE("connected to a silent stream");
    ScriptedStream server;
    Followed followed(followOptions(server));
    ASSERT_TRUE(followed.nextLine("connected to"));
    followed.stop();
    EXPECT_TRUE(followed.ends(5s));
    EXPECT_EQ(followed.lines().size(), 1u) << "no loss is told after a stop";
  }
  {
    SCOPED_TRACE("from within the frames' event");
    const std::string frame = seatFrame("A05");
    ScriptedStream server({{ScriptedStream::send(frame), ScriptedStream::pause(200ms),
                            ScriptedStream::send(frame), ScriptedStream::close()}});
    Followed followed(followOptions(server), true);
    EXPECT_TRUE(followed.ends(5s));
    EXPECT_EQ(followed.frames().size(), 1u);
    EXPECT_EQ(followed.lines().size(), 1u) << "connected, and nothing after the stop";
  }
}

// A name is looked up (here localhost, which may give ::1 before 127.0.0.1,
// where the server listens): the connect tries what the lookup found.
TEST(StreamFollower, ANameIsLookedUpAndEachAddressTried) {
  ScriptedStream server;
  FollowOptions options = followOptions(server);
  options.host = "localhost";
  Followed followed(options);
  EXPECT_TRUE(followed.nextLine("connected to 127.0.0.1:" + std::to_string(server.port())));
}

}  // namespace
