#include "program.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "client_registry.h"
#include "control_api.h"
#include "feed.h"
#include "io_thread.h"
#include "live_source.h"
#include "log.h"
#include "net.h"
#include "platform.h"
#include "service.h"
#include "serving.h"
#include "status_pages.h"

namespace {

// How long the log's last lines may take to go out once the process is asked
// to end.
constexpr std::chrono::seconds kLastLinesWait{3};
constexpr int kExitCannotStart = 1;

}  // namespace

int runServer(const ProgramOptions& options) {
  // Log lines are written by a thread of their own, so that a reader of the
  // log that stops reading stalls nobody. Made before anything logs and
  // ended last: it writes what is still queued ("❌ Cannot start server"
  // included) before the process ends.
  LogWriter logWriter;
  // The simulated seat's first five seconds count from here.
  MockSpeakerSource simulated(MockSpeakerSource::Clock::now());
  // One thread does all the networking: the accept loop, every connection
  // task and every broadcast's writes (and the control API's requests).
  net::io_context io(1);
  Server server = NewServer(io.get_executor());
  Serving serving(server, options.port);
  if (!serving.listen())
    return kExitCannotStart;
  // What the status pages read: the registry, the listener, the loop's
  // polls.
  MonitorFigures polls;
  const auto pages = std::make_shared<const StatusPages>(
      StatusSubject{.program = "seatcast",
                    .registry = [&server]() -> const Server& { return server; },
                    .listening = [&serving] { return serving.listening(); },
                    .monitor = &polls});

  // A live source wakes the monitoring loop at each change, so that it goes
  // out at once; the simulated seat is polled once a second.
  Wakeup wake;
  // Standard input's session is kept by nobody: nothing could ask for it.
  LiveSource live(wake, LiveSource::Clock::now(),
                  options.source == SourceKind::Http ? options.sessionBytes : 0);
  std::optional<ControlApi> control;
  if (options.source == SourceKind::Http && !startControl(control, io, live,
                                                          {.address = options.control,
                                                           .tokenFile = options.tokenFile,
                                                           .allowHosts = options.allowHosts,
                                                           .morePages = morePagesOf(pages)}))
    return kExitCannotStart;
  std::optional<StatusServer> status;
  if (!options.status.empty() &&
      !startStatus(status, io, options.status, options.allowHosts, pages))
    return kExitCannotStart;
  const bool isLive = options.source != SourceKind::Simulated;
  const SpeakerSource getSpeakers = [&] {
    return isLive ? live.poll() : getMockSpeakers(simulated, MockSpeakerSource::Clock::now());
  };
  // The process ends only from outside, so no thread is ever stopped.
  const std::jthread monitor([&](std::stop_token stop) {
    server.ProcessAndBroadcast(
        getSpeakers, stop, isLive ? &wake : nullptr,
        [&live](const LastSent& sent) { live.sent(sent); }, &polls);
  });
  std::optional<std::jthread> feed;
  if (options.source == SourceKind::Stdin)
    feed.emplace([&live] { readFeed(std::cin, "stdin", live); });
  // Asked to end (Ctrl+C, SIGTERM, the console closing), the process writes
  // what the log still holds first, waiting for a blocked reader a while.
  const EndRequest ending(io, [&logWriter] { logWriter.flush(kLastLinesWait); });
  // It listens, and a stop takes the way out above: a service is RUNNING.
  reportRunning();
  runIOContext(io);
  return 0;
}
