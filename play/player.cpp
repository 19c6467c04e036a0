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

bool waitForClients(Server& server, std::size_t clients, std::stop_token stop) {
  if (clients == 0)
    return true;
  logLine("⏳ Waiting for " + std::to_string(clients) + (clients == 1 ? " client" : " clients"));
  while (registeredClients(server) < clients) {
    if (!sleepUntil(Clock::now() + std::chrono::milliseconds(20), stop))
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

bool playScenario(Server& server, Serving& serving, const Scenario& scenario, bool loop,
                  std::stop_token stop) {
  const Clock::time_point start = Clock::now();
  FaultyTransport transport(server, serving);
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
      if (const auto& fault = scenario.steps[reached].fault)
        transport.start(*fault, now);
    }
    return pollScenario(scenario, elapsed);
  };
  std::jthread monitor([&source, &transport](std::stop_token own) {
    monitorLoop(
        source, [&transport](std::string_view frame) { transport.send(std::string(frame)); }, own);
  });
  if (loop) {
    while (sleepUntil(Clock::now() + std::chrono::hours(1), stop)) {
    }
  } else {
    sleepUntil(start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(scenario.end)),
               stop);
  }
  monitor.request_stop();
  monitor.join();
  transport.finish();
  return transport.listening();
}
