#include "player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <utility>

#include "frame.h"
#include "log.h"
#include "monitor.h"
#include "sleep.h"
#include "speaker_list.h"

namespace {

using Clock = std::chrono::steady_clock;

// The shortest round of a looped recording.
constexpr std::chrono::seconds kShortestRound{1};

}  // namespace

void PlayProgress::started(double length, std::size_t steps, Clock::time_point at) {
  const std::lock_guard guard(lock_);
  now_ = Now{true, 0, at, length, 0, steps};
}

void PlayProgress::startedRound(std::uint64_t round, Clock::time_point at) {
  const std::lock_guard guard(lock_);
  now_.round = round;
  now_.since = at;
  now_.done = 0;
}

void PlayProgress::reached(std::size_t done) {
  const std::lock_guard guard(lock_);
  now_.done = done;
}

void PlayProgress::ended() {
  const std::lock_guard guard(lock_);
  now_.playing = false;
}

PlayProgress::Now PlayProgress::now() const {
  const std::lock_guard guard(lock_);
  return now_;
}

void writeProgress(const PlayProgress& progress, MetricsText& out) {
  const PlayProgress::Now now = progress.now();
  out.gauge("seatcast_play_playing",
            "Whether the play runs (1), or waits for its clients or has ended (0).",
            now.playing ? 1 : 0);
  out.gauge("seatcast_play_round", "How many times the play started again from its beginning.",
            static_cast<double>(now.round));
  out.gauge("seatcast_play_length_seconds", "How long a round of the play lasts.", now.length);
  if (now.playing && now.since) {
    out.gauge("seatcast_play_position_seconds", "Seconds into the round under way.",
              std::chrono::duration<double>(Clock::now() - *now.since).count());
  }
  out.gauge("seatcast_play_steps_done",
            "A scenario's steps reached in this round, or a recording's frames sent.",
            static_cast<double>(now.done));
  out.gauge("seatcast_play_steps", "How many steps the scenario has, or frames the recording.",
            static_cast<double>(now.steps));
}

bool waitForClients(Stage& stage, std::size_t clients, std::stop_token stop,
                    Clock::time_point deadline) {
  if (clients == 0)
    return true;
  logLine("⏳ Waiting for " + std::to_string(clients) + (clients == 1 ? " client" : " clients"));
  while (stage.clientCount() < clients) {
    if (Clock::now() >= deadline || !sleepFor(std::chrono::milliseconds(20), stop))
      return false;
  }
  return true;
}

void playRecording(Stage& stage, const std::vector<RecordedFrame>& frames, double speed, bool loop,
                   std::stop_token stop, PlayFigures* figures) {
  if (frames.empty())
    return;
  PlayProgress ignored;
  PlayProgress& progress = figures != nullptr ? figures->progress : ignored;
  // The times are at most a year (json_fields.h), and the speed at least
  // 0.01: a due time stays far inside what the clock can count.
  const auto after = [speed](double t) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t / speed));
  };
  const Clock::duration round = std::max(after(frames.back().t), Clock::duration(kShortestRound));
  progress.started(std::chrono::duration<double>(round).count(), frames.size(), Clock::now());
  std::uint64_t rounds = 0;
  for (Clock::time_point start = Clock::now();; start += round) {
    progress.startedRound(rounds++, start);
    for (std::size_t sent = 0; sent < frames.size(); ++sent) {
      const RecordedFrame& frame = frames[sent];
      if (!sleepUntil(start + after(frame.t), stop))
        return;
      // The loader refuses a payload too large to frame.
      if (Result<std::string> framed = frameMessage(frame.type, frame.payload))
        stage.perform(stage.broadcast(FrameBatch::of(std::move(*framed))));
      progress.reached(sent + 1);
    }
    if (!loop)
      return;
    if (!sleepUntil(start + round, stop))
      return;
    logLine("🔁 From the start again");
  }
}

namespace {

// Puts a scenario's step into the live source, as the control API would,
// in the middle of the poll that reached it (which takes it at once).
void feedStep(LiveSource& live, const ScenarioStep& step) {
  if (step.error) {
    live.set({{}, step.error}, {{"error", *step.error}}, false);
  } else {
    live.set({step.speakers, std::nullopt}, {{"speakers", speakersJson(step.speakers)}}, false);
  }
}

}  // namespace

bool playScenario(FaultyTransport& transport, const Scenario& scenario, bool loop,
                  std::stop_token stop, LiveSource* control, PlayFigures* figures) {
  const ScenarioClock clock{Clock::now(), scenario.end, loop};
  PlayProgress ignored;
  PlayProgress& progress = figures != nullptr ? figures->progress : ignored;
  progress.started(scenario.end, scenario.steps.size(), clock.start);
  if (control != nullptr)
    control->restartClock(clock.start);
  transport.schedule(scenario, clock, control);
  Wakeup ownWake;
  Wakeup* wake = control != nullptr ? &control->wakeup() : scenario.live ? &ownWake : nullptr;
  const std::vector<ScenarioStep>& steps = scenario.steps;
  // The poll's own, on the monitoring thread.
  std::uint64_t round = 0;  // how many times the scenario has started again
  std::size_t reached = 0;  // the steps reached in this round
  Clock::time_point polledAt;
  bool sentThisPoll = false;
  const SpeakerSource source = [&] {
    const Clock::time_point now = Clock::now();
    polledAt = now;
    if (const std::uint64_t current = clock.roundAt(now); current > round) {
      round = current;
      reached = 0;
      progress.startedRound(round, clock.when(round, 0));
      logLine("🔁 From the start again");
    }
    // Fault steps are the transport's: it starts each at its time, and
    // those reached here before this poll's frames.
    for (; reached < steps.size() && clock.when(round, steps[reached].at) <= now; ++reached) {
      if (control != nullptr && !steps[reached].fault)
        feedStep(*control, steps[reached]);
    }
    progress.reached(reached);
    if (control == nullptr)
      return SourcePoll(pollScenario(scenario, reached == 0 ? -1.0 : steps[reached - 1].at));
    return control->poll();
  };
  std::jthread monitor([&](std::stop_token own) {
    monitorLoop(
        source,
        [&](FrameBatch frames) {
          sentThisPoll = true;
          // A frame at a time, each handed to the I/O thread and written
          // before the next: between them a client has, as a rule, read
          // the one before, and it meets several frames in one read
          // through the pack fault, which the judge checks on its own.
          for (std::size_t i = 0; i < frames.size(); ++i)
            transport.send(FrameBatch::of(std::string(frames.frame(i))), polledAt);
        },
        own, wake,
        [&](const LastSent& sent) {
          if (std::exchange(sentThisPoll, false))
            transport.pollDone();
          if (control != nullptr)
            control->sent(sent);
        },
        figures != nullptr ? &figures->polls : nullptr);
  });
  // Each round's steps, each with a poll of its own where they are live.
  for (std::uint64_t each = 0;; ++each) {
    if (scenario.live) {
      for (const ScenarioStep& step : steps) {
        if (!sleepUntil(clock.when(each, step.at), stop))
          break;
        wake->notify();
      }
    }
    if (!sleepUntil(clock.when(each + 1, 0), stop) || !loop)
      break;
  }
  // Under control, play goes on after the end, until asked to stop.
  while (control != nullptr && sleepFor(std::chrono::hours(1), stop)) {
  }
  monitor.request_stop();
  monitor.join();
  transport.finish();
  return transport.listening();
}
