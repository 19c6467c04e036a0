// seatcast-play's transport in process: its faults keep their own clock
// while the speaker poll is held up, a fault the control API asks for needs
// no poll, and no fault comes between two frames of one poll. The stage
// listens on a free port of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "monitor.h"
#include "platform.h"
#include "scenario.h"
#include "stage.h"
#include "test_support.h"
#include "transport.h"

namespace {

using Clock = std::chrono::steady_clock;

const Speaker kAda{3539, "Ada", "A05", false, false, 17, true};

// A stage with its transport and one client connected, and a monitoring
// loop whose source gives Ada's seat: at once at its first poll, and only
// once the test lets it at its second, which so holds up the loop.
class FaultClock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(io_.run([this] { return stage_.serve(); }));
    client_.emplace(stage_.port());
    ASSERT_TRUE(waitUntil([this] { return stage_.clientCount() == 1; }));
  }

  void TearDown() override {
    letThePollGo();
    if (monitor_) {
      monitor_->request_stop();
      monitor_->join();
    }
    transport_.finish();
    io_.run(stage_.stopServing());
  }

  // Plays the fault steps of `steps` (a scenario's, as JSON) from now,
  // with the monitoring loop polling the source.
  void play(const std::string& steps) {
    const Result<Scenario> scenario =
        parseScenario(R"({"steps": [)" + steps + R"(], "end": 30})", "faults.json");
    ASSERT_TRUE(scenario) << describe(scenario.error());
    transport_.schedule(*scenario, ScenarioClock{Clock::now(), scenario->end, false});
    monitor_.emplace([this](std::stop_token stop) {
      Clock::time_point polledAt;
      bool sent = false;
      int polls = 0;
      const SpeakerSource source = [&]() -> SourcePoll {
        polledAt = Clock::now();
        if (++polls == 2) {
          held_ = true;
          (void)letGo_.wait_for(30s);
          held_ = false;
        }
        return SpeakersResult(std::vector<Speaker>{kAda});
      };
      monitorLoop(
          source,
          [&](FrameBatch frames) {
            sent = true;
            transport_.send(std::move(frames), polledAt);
          },
          stop, nullptr,
          [&](const LastSent&) {
            if (std::exchange(sent, false))
              transport_.pollDone();
          });
    });
  }

  void letThePollGo() {
    if (!letGone_.exchange(true))
      release_.set_value();
  }

  IoThread io_;
  Stage stage_{io_.context(), 0};
  FaultyTransport transport_{stage_};
  LogCapture log_;
  std::optional<TestClient> client_;
  std::promise<void> release_;
  std::shared_future<void> letGo_ = release_.get_future().share();
  std::atomic<bool> letGone_{false};
  std::atomic<bool> held_{false};  // the second poll is held up
  std::optional<std::jthread> monitor_;
};

// The quiet holds the first poll's frames and ends at its time, sending
// them, and the close comes at its own, all while the second poll is held
// up: before, the player started and ended faults in its polls alone.
TEST_F(FaultClock, AQuietAndACloseKeepTheirTimesWhileThePollIsHeldUp) {
  play(R"({"at": 0, "fault": "quiet", "seconds": 1.5}, {"at": 2, "fault": "close"})");
  ASSERT_TRUE(waitUntil([this] { return held_.load(); }, 10s)) << "no second poll";
  const std::optional<Frame> seat = client_->readFrame(10s);
  const std::optional<Frame> discussion = client_->readFrame(10s);
  ASSERT_TRUE(seat && discussion) << "the quiet's frames did not come";
  EXPECT_EQ(seat->type, 5u);
  EXPECT_EQ(discussion->type, 3u);
  EXPECT_TRUE(client_->closedByServer(10s));
  EXPECT_TRUE(held_) << "the poll was let go before the faults were over";
  EXPECT_EQ(log_.count("🤫 Quiet for 1.5 s"), 1u);
  EXPECT_EQ(log_.count("🔊 Quiet over: sending the 2 frames made meanwhile"), 1u);
  EXPECT_EQ(log_.count("🔌 Closing every connection between two frames"), 1u);
}

// POST /faults starts its fault from the I/O thread, as here: it reaches
// the clients while the monitoring loop is held up in a poll.
TEST_F(FaultClock, AFaultAskedForReachesTheClientsWithoutAPoll) {
  play("");
  ASSERT_TRUE(client_->readFrame(10s) && client_->readFrame(10s)) << "the first poll's frames";
  ASSERT_TRUE(waitUntil([this] { return held_.load(); }, 10s)) << "no second poll";
  TransportFault unknownType;
  unknownType.kind = TransportFault::Kind::Malformed;
  unknownType.malformed = TransportFault::Frame::UnknownType;
  TransportFault close;
  close.kind = TransportFault::Kind::Close;
  io_.run([&] {
    transport_.start(unknownType);
    transport_.start(close);
  });
  const std::optional<Frame> unknown = client_->readFrame(10s);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->type, 9u);
  EXPECT_TRUE(client_->closedByServer(10s));
  EXPECT_TRUE(held_);
}

// A close due while the first poll's frames go out in pieces waits for the
// last of them: a client never loses the rest of a poll to a fault.
TEST_F(FaultClock, AFaultDueWhileAPollsFramesGoOutComesAfterTheLastOfThem) {
  play(R"({"at": 0, "fault": "split", "frames": 2}, {"at": 0.05, "fault": "close"})");
  const std::optional<Frame> seat = client_->readFrame(20s);
  const std::optional<Frame> discussion = client_->readFrame(20s);
  ASSERT_TRUE(seat && discussion) << "a frame of the poll was lost";
  EXPECT_EQ(seat->type, 5u);
  EXPECT_EQ(discussion->type, 3u);
  EXPECT_TRUE(client_->closedByServer(10s));
  const std::vector<std::string> lines = log_.lines();
  const auto at = [&lines](const std::string& start) {
    return std::find_if(lines.begin(), lines.end(),
                        [&start](const std::string& line) { return line.rfind(start, 0) == 0; });
  };
  ASSERT_NE(at("🔌 Closing"), lines.end());
  EXPECT_LT(at("✂️ Split the last frame"), at("🔌 Closing"));
}

}  // namespace
