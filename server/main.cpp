// seatcast: pushes seat and speaker notifications to every connected client.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <thread>

#include "client_registry.h"
#include "io_thread.h"
#include "log.h"
#include "net.h"
#include "platform.h"
#include "serving.h"

namespace {
constexpr std::uint16_t kPort = 20000;
// How long the log's last lines may take to go out once the process is asked
// to end.
constexpr std::chrono::seconds kLastLinesWait{3};
}  // namespace

int main() {
  const ProcessSetup process;
  // Log lines are written by a thread of their own, so that a reader of the
  // log that stops reading stalls nobody. Made before anything logs and
  // ended last: it writes what is still queued ("❌ Cannot start server"
  // included) before the process ends.
  LogWriter logWriter;
  // The simulated seat's first five seconds count from here.
  MockSpeakerSource source(MockSpeakerSource::Clock::now());
  // One thread does all the networking: the accept loop, every connection
  // task and every broadcast's writes.
  net::io_context io(1);
  Server server = NewServer(io.get_executor());
  Serving serving(server, kPort);
  if (!serving.listen())
    return 1;

  // The process ends only from outside, so neither task is ever stopped.
  // The speaker source: here, the simulation.
  const SpeakerSource getSpeakers = [&source] {
    return getMockSpeakers(source, MockSpeakerSource::Clock::now());
  };
  const std::jthread monitor([&server, &getSpeakers](std::stop_token stop) {
    server.ProcessAndBroadcast(getSpeakers, stop);
  });
  // Asked to end (Ctrl+C, SIGTERM, the console closing), the process writes
  // what the log still holds first, waiting for a blocked reader a while.
  const EndRequest ending(io, [&logWriter] { logWriter.flush(kLastLinesWait); });
  runIOContext(io);
  return 0;
}
