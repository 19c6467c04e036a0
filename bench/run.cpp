#include "run.h"

#include <chrono>
#include <thread>
#include <vector>

#include "clock.h"
#include "frame_decoder.h"
#include "progress.h"
#include "publisher.h"
#include "pubsub.h"
#include "swarm.h"

namespace {

// What one client makes of its bytes: the server's frames, or a broker's
// deliveries.
struct Inbox {
  FrameDecoder frames;                     // seatcast
  std::optional<SubscriberStream> broker;  // a broker
  bool subscribed = false;
};

// Takes what arrived for one client: records each frame or publication, and
// counts a broker's first confirmation of its subscription in `subscribed`.
// Fails for good once the stream makes no sense.
std::optional<Error> consume(Inbox& inbox, std::string_view bytes, Receipts& receipts,
                             double receivedAt, double notBefore, int& subscribed) {
  if (!inbox.broker) {
    inbox.frames.feed(bytes);
    if (auto broken = inbox.frames.drain([&](DecodedFrame&& frame) {
          receipts.record(frame.payload, frame.type, receivedAt, notBefore);
        })) {
      return Error{"malformed stream: " + broken->operation, broken->code};
    }
    return std::nullopt;
  }
  inbox.broker->feed(bytes);
  for (;;) {
    auto next = inbox.broker->next();
    if (!next)
      return Error{next.error().operation, {}};  // which names the fault
    if (!*next)
      return std::nullopt;
    if ((*next)->confirmation) {
      subscribed += inbox.subscribed ? 0 : 1;
      inbox.subscribed = true;
    } else {
      receipts.record((*next)->payload, 0, receivedAt, notBefore);
    }
  }
}

Error wentAway(int lost) {
  return Error{"the server closed all " + std::to_string(lost) + " connections: it went away", {}};
}

// The tool's own time to take one seat-sized frame for each of `clients`
// clients, in milliseconds, through the same path as a real receipt: its
// share of a latency.
double measureOverhead(int clients) {
  const std::string frame = *frameMessage(MessageType::Seat, seatSizedPayload());
  Receipts receipts;
  int subscribed = 0;
  const double start = now();
  for (int i = 0; i < clients; ++i) {
    Inbox inbox;
    consume(inbox, frame, receipts, now(), 0, subscribed);  // a frame of ours: well formed
  }
  return (now() - start) * 1000;
}

}  // namespace

Result<Report> measure(const Options& options) {
  // A server that has gone has no figures, and the report none of its own.
  const auto statsNow = [&]() -> std::optional<ProcessStats> {
    if (options.pid <= 0)
      return std::nullopt;
    Result<ProcessStats> stats = readProcessStats(options.pid);
    return stats ? std::optional<ProcessStats>(*stats) : std::nullopt;
  };
  const std::optional<ProcessStats> before = statsNow();
  const double connectStart = now();
  Swarm::Subscribe subscribe;
  if (options.broker())
    subscribe = [broker = options.brokerKind()](int client) {
      return subscribeRequest(broker, client);
    };
  Result<Swarm> swarm = Swarm::connect(options.host, options.port, options.clients, subscribe);
  if (!swarm)
    return swarm.error();
  const double connectSeconds = now() - connectStart;

  std::vector<Inbox> inboxes(static_cast<std::size_t>(options.clients));
  if (options.broker()) {
    for (Inbox& inbox : inboxes)
      inbox.broker.emplace(options.brokerKind());
  }
  Receipts receipts;
  int subscribed = 0;
  double notBefore = 1e300;  // counts nothing until the clients are settled
  // Reads whatever arrived within `waitMs`.
  const auto receive = [&](int waitMs) -> std::optional<Error> {
    if (swarm->lost() == options.clients)
      return wentAway(swarm->lost());
    return swarm->receive(waitMs, [&](std::size_t client, std::string_view bytes) {
      return consume(inboxes[client], bytes, receipts, now(), notBefore, subscribed);
    });
  };

  // Let the server register everyone (or the broker confirm every
  // subscription) before counting frames.
  std::optional<Publisher> publisher;
  if (options.broker()) {
    const double limit = now() + 60;
    while (subscribed < options.clients && now() < limit) {
      if (auto error = receive(100))
        return *error;
    }
    if (subscribed < options.clients) {
      return Error{"only " + std::to_string(subscribed) + " of " + std::to_string(options.clients) +
                       " subscriptions were confirmed",
                   {}};
    }
    Result<Publisher> connected =
        Publisher::connect(options.host, options.port, options.brokerKind());
    if (!connected)
      return connected.error();
    publisher.emplace(std::move(*connected));
  } else {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  const std::optional<ProcessStats> during = statsNow();
  notBefore = now();
  progress(std::to_string(options.clients) + " clients connected; waiting for " +
           std::to_string(options.events) + " frames");
  if (publisher)
    publisher->schedule(notBefore, options.intervalMs / 1000.0, options.events);

  const double deadline = notBefore + 6.0 * options.events + 15.0;
  const auto clients = static_cast<std::size_t>(options.clients);
  const auto events = static_cast<std::size_t>(options.events);
  std::size_t reported = 0;  // frames received by all, as last reported
  while (receipts.receivedByAll(clients) < events && now() < deadline) {
    int waitMs = 500;
    if (publisher) {
      const Result<int> wait = publisher->publishDue(waitMs);
      if (!wait)
        return wait.error();
      waitMs = *wait;
    }
    if (auto error = receive(waitMs))
      return *error;
    if (const std::size_t full = receipts.receivedByAll(clients); full > reported) {
      reported = full;
      progress("frame " + std::to_string(full) + " of " + std::to_string(options.events) +
               " received by every client");
    }
  }
  const std::optional<ProcessStats> after = statsNow();

  Report report;
  report.mode = options.modeName();
  report.clients = options.clients;
  report.connectSeconds = connectSeconds;
  report.lostConnections = swarm->lost();
  report.complete = receipts.receivedByAll(clients) >= events;
  report.overheadMs = measureOverhead(options.clients);
  if (!report.complete && report.lostConnections == options.clients)
    return wentAway(report.lostConnections);
  report.frames = frameFigures(receipts, events);
  if (before && during && after)
    report.server = serverFigures(*before, *during, *after, report.deliveries());
  return report;
}
