#include "player.h"

#include <asio/co_spawn.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "frame.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sleeps until `when`; false if `stop` was requested first.
bool sleepUntil(Clock::time_point when, std::stop_token stop) {
  std::mutex lock;
  std::condition_variable_any woken;
  std::unique_lock guard(lock);
  woken.wait_until(guard, stop, when, [] { return false; });
  return !stop.stop_requested();
}

// How many clients are registered, asked on the I/O thread, which alone
// touches the registry.
std::size_t registeredClients(Server& server) {
  std::promise<std::size_t> count;
  asio::co_spawn(
      server.executor,
      [&server]() -> asio::awaitable<std::size_t> { co_return server.clients.size(); },
      [&count](std::exception_ptr failure, std::size_t n) { count.set_value(failure ? 0 : n); });
  return count.get_future().get();
}

std::string framed(const RecordedFrame& frame) {
  const auto header =
      FrameHeader{frame.type, static_cast<std::uint32_t>(frame.payload.size())}.encode();
  std::string bytes(header.data(), header.size());
  bytes += frame.payload;
  return bytes;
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
      broadcastAndWait(server, framed(frame));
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
  std::vector<std::int64_t> ids;
  for (const auto& [id, client] : server.clients)
    ids.push_back(id);
  for (const std::int64_t id : ids)
    co_await server.RemoveClient(id);
}
