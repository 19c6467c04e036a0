#include "player.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "frame.h"
#include "io_thread.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;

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
  for (;;) {
    const Clock::time_point start = Clock::now();
    for (const RecordedFrame& frame : frames) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(frame.t / speed));
      if (!sleepUntil(due, stop))
        return;
      // The loader refuses a payload too large to frame.
      if (Result<std::string> framed = frameMessage(frame.type, frame.payload))
        broadcastAndWait(server, std::move(*framed));
    }
    if (!loop)
      return;
    logLine("🔁 From the start again");
  }
}

void playScenario(Server& server, const Scenario& scenario, bool loop, std::stop_token stop) {
  const Clock::time_point start = Clock::now();
  double round = 0;  // how many times the scenario has started again
  const SpeakerSource source = [&] {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (!loop)
      return pollScenario(scenario, elapsed);
    if (const double now = std::floor(elapsed / scenario.end); now > round) {
      round = now;
      logLine("🔁 From the start again");
    }
    return pollScenario(scenario, std::fmod(elapsed, scenario.end));
  };
  std::jthread monitor(
      [&server, &source](std::stop_token own) { server.ProcessAndBroadcast(source, own); });
  if (loop) {
    while (sleepUntil(Clock::now() + std::chrono::hours(1), stop)) {
    }
  } else {
    sleepUntil(start + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(scenario.end)),
               stop);
  }
  monitor.request_stop();
}

asio::awaitable<void> stopServing(Server& server, Listener& listener) {
  std::error_code ignored;
  listener.acceptor.close(ignored);
  co_await server.closeAll();
}
