#include "player.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>

#include "frame.h"
#include "io_thread.h"
#include "log.h"
#include "monitor.h"
#include "speaker_list.h"
#include "transport.h"

namespace {

using Clock = std::chrono::steady_clock;

// The shortest round of a looped recording.
constexpr std::chrono::seconds kShortestRound{1};

// How many clients are registered, asked on the I/O thread, which alone
// touches the registry.
std::size_t registeredClients(Server& server) {
  return runOnIOThread(server.executor(), [&server] { return server.clientCount(); });
}

}  // namespace

bool waitForClients(Server& server, std::size_t clients, std::stop_token stop,
                    Clock::time_point deadline) {
  if (clients == 0)
    return true;
  logLine("⏳ Waiting for " + std::to_string(clients) + (clients == 1 ? " client" : " clients"));
  while (registeredClients(server) < clients) {
    if (Clock::now() >= deadline || !sleepUntil(Clock::now() + std::chrono::milliseconds(20), stop))
      return false;
  }
  return true;
}

void playRecording(Server& server, const std::vector<RecordedFrame>& frames, double speed,
                   bool loop, std::stop_token stop) {
  if (frames.empty())
    return;
  // The times are at most a year (json_fields.h), and the speed at least
  // 0.01: a due time stays far inside what the clock can count.
  const auto after = [speed](double t) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t / speed));
  };
  const Clock::duration round = std::max(after(frames.back().t), Clock::duration(kShortestRound));
  for (Clock::time_point start = Clock::now();; start += round) {
    for (const RecordedFrame& frame : frames) {
      if (!sleepUntil(start + after(frame.t), stop))
        return;
      // The loader refuses a payload too large to frame.
      if (Result<std::string> framed = frameMessage(frame.type, frame.payload))
        broadcastAndWait(server, std::move(*framed));
    }
    if (!loop)
      return;
    if (!sleepUntil(start + round, stop))
      return;
    logLine("🔁 From the start again");
  }
}

void ControlInbox::fault(const TransportFault& fault) {
  {
    std::lock_guard guard(lock_);
    faults_.push_back(fault);
  }
  wake_.notify();
}

std::vector<TransportFault> ControlInbox::takeFaults() {
  std::lock_guard guard(lock_);
  return std::exchange(faults_, {});
}

namespace {

Clock::duration after(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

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

bool playScenario(Server& server, Serving& serving, const Scenario& scenario, bool loop,
                  std::stop_token stop, ControlInbox* control, Judge* judge) {
  const Clock::time_point start = Clock::now();
  if (control != nullptr)
    control->live().restartClock(start);
  FaultyTransport transport(server, serving, judge);
  Wakeup ownWake;
  Wakeup* wake = control != nullptr ? &control->wake() : scenario.live ? &ownWake : nullptr;
  double round = 0;         // how many times the scenario has started again
  std::size_t reached = 0;  // the steps reached in this round
  const SpeakerSource source = [&] {
    const Clock::time_point now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - start).count();
    if (loop) {
      if (const double current = std::floor(elapsed / scenario.end); current > round) {
        round = current;
        reached = 0;
        logLine("🔁 From the start again");
      }
      elapsed = std::fmod(elapsed, scenario.end);
    }
    transport.tick(now);
    for (; reached < scenario.steps.size() && scenario.steps[reached].at <= elapsed; ++reached) {
      const ScenarioStep& step = scenario.steps[reached];
      if (step.fault) {
        transport.start(*step.fault, now, step.at);
        if (control != nullptr)
          control->live().note(faultJson(*step.fault));
      } else if (control != nullptr) {
        feedStep(control->live(), step);
      }
    }
    if (control == nullptr)
      return pollScenario(scenario, elapsed);
    for (const TransportFault& fault : control->takeFaults())
      transport.start(fault, now);
    return control->live().poll();
  };
  std::jthread monitor([&](std::stop_token own) {
    monitorLoop(
        source, [&transport](std::string_view frame) { transport.send(std::string(frame)); }, own,
        wake,
        [control](const LastSent& sent) {
          if (control != nullptr)
            control->live().sent(sent);
        });
  });
  // Each round's steps, each with a poll of its own where they are live.
  for (double offset = 0;; offset += scenario.end) {
    if (scenario.live) {
      for (const ScenarioStep& step : scenario.steps) {
        if (!sleepUntil(start + after(offset + step.at), stop))
          break;
        wake->notify();
      }
    }
    if (!sleepUntil(start + after(offset + scenario.end), stop) || !loop)
      break;
  }
  // Under control, play goes on after the end, until asked to stop.
  while (control != nullptr && sleepUntil(Clock::now() + std::chrono::hours(1), stop)) {
  }
  monitor.request_stop();
  monitor.join();
  transport.finish();
  return transport.listening();
}
