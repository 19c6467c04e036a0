#include "run.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "change_feed.h"

#include "clock.h"
#include "frame_decoder.h"
#include "net.h"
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

// Whether `frame` is seat 3539's seat notification, the one a change after
// a large list makes (the list's own seat notifications are of other seats):
// its Id attribute, found in the UTF-16LE payload as the time stamp is.
bool changedSeat(const DecodedFrame& frame) {
  static const std::string id = [] {
    std::string text;
    for (const char c : std::string_view("Id=\"3539\"")) {
      text.push_back(c);
      text.push_back('\0');
    }
    return text;
  }();
  return frame.type == static_cast<std::uint32_t>(MessageType::Seat) &&
         frame.payload.find(id) != std::string::npos;
}

// Takes what arrived for one client: records each frame or publication (only
// the changed seat's, with `changedOnly`), and counts a broker's first
// confirmation of its subscription in `subscribed`. Fails for good once the
// stream makes no sense.
std::optional<Error> consume(Inbox& inbox, std::string_view bytes, Receipts& receipts,
                             double receivedAt, double notBefore, int& subscribed,
                             bool changedOnly = false) {
  if (!inbox.broker) {
    inbox.frames.feed(bytes);
    if (auto broken = inbox.frames.drain([&](DecodedFrame&& frame) {
          if (!changedOnly || changedSeat(frame))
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

namespace {

// The server's figures now: nothing without its process (pid 0), or once it
// has gone.
std::optional<ProcessStats> statsOf(long pid) {
  if (pid <= 0)
    return std::nullopt;
  Result<ProcessStats> stats = readProcessStats(pid);
  return stats ? std::optional<ProcessStats>(*stats) : std::nullopt;
}

// One run's state, from the connected clients to the report.
class Run {
 public:
  Run(const Options& options, Swarm swarm, std::unique_ptr<ChangeFeed> changes)
      : options_(options),
        swarm_(std::move(swarm)),
        inboxes_(static_cast<std::size_t>(options.clients)),
        changes_(std::move(changes)) {
    if (options.broker()) {
      for (Inbox& inbox : inboxes_)
        inbox.broker.emplace(options.brokerKind());
    }
  }

  // Waits until the server has registered every client (or the broker has
  // confirmed every subscription), so that no frame counts before it could
  // reach everyone; a broker's publisher connects then.
  std::optional<Error> settle(const std::optional<ProcessStats>& before) {
    if (options_.broker())
      return settleBroker();
    // The server holds a descriptor for each client it accepted. Without its
    // process to look at, a second is far more than registering takes.
    const auto expected = before && before->descriptors
                              ? std::optional<long>(*before->descriptors + options_.clients)
                              : std::nullopt;
    if (!expected) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      return std::nullopt;
    }
    const double limit = now() + 60;
    while (now() < limit) {
      const std::optional<ProcessStats> stats = statsNow();
      if (!stats || !stats->descriptors || *stats->descriptors >= *expected)
        return std::nullopt;
      if (auto error = receive(20))
        return error;
    }
    return Error{"the server did not accept all " + std::to_string(options_.clients) +
                     " clients within 60 s",
                 {}};
  }

  // Reads until every client has had every frame, or the time is up.
  std::optional<Error> receiveFrames() {
    notBefore_ = now();
    progress(std::to_string(options_.clients) + " clients connected; waiting for " +
             std::to_string(options_.events) + " frames");
    if (publisher_)
      publisher_->schedule(notBefore_, options_.intervalMs / 1000.0, options_.events);
    // A change sends a seat notification and the list. After a large list,
    // only each change's seat notification is measured: the list's frames
    // may be stamped after the change was sent, when each is stamped as it
    // goes out.
    if (changes_) {
      const int changes = options_.listSeats > 0 ? options_.events : (options_.events + 1) / 2;
      changes_->schedule(notBefore_, options_.intervalMs / 1000.0, changes, options_.listSeats);
    }
    const double deadline = notBefore_ + 6.0 * options_.events + 15.0;
    std::size_t reported = 0;  // frames received by all, as last reported
    while (receipts_.receivedByAll(clients()) < events() && now() < deadline) {
      int waitMs = 500;
      if (publisher_) {
        const Result<int> wait = publisher_->publishDue(waitMs);
        if (!wait)
          return wait.error();
        waitMs = *wait;
      }
      if (auto error = receive(waitMs))
        return error;
      if (changes_) {
        if (std::optional<Error> failed = changes_->failure())
          return failed;
      }
      if (const std::size_t full = receipts_.receivedByAll(clients()); full > reported) {
        reported = full;
        progress("frame " + std::to_string(full) + " of " + std::to_string(options_.events) +
                 " received by every client");
      }
    }
    return std::nullopt;
  }

  // The report; an error when the server went away before the end.
  Result<Report> report(double connectSeconds) {
    Report report;
    report.mode = options_.modeName();
    report.clients = options_.clients;
    report.connectSeconds = connectSeconds;
    report.lostConnections = swarm_.lost();
    report.complete = receipts_.receivedByAll(clients()) >= events();
    report.overheadMs = measureOverhead(options_.clients);
    if (!report.complete && report.lostConnections == options_.clients)
      return wentAway(report.lostConnections);
    if (changes_)
      fromChangesSent();
    report.frames = frameFigures(receipts_, events());
    return report;
  }

  std::optional<ProcessStats> statsNow() const { return statsOf(options_.pid); }

 private:
  std::size_t clients() const { return static_cast<std::size_t>(options_.clients); }
  std::size_t events() const { return static_cast<std::size_t>(options_.events); }

  // Reads whatever arrived within `waitMs`.
  std::optional<Error> receive(int waitMs) {
    if (swarm_.lost() == options_.clients)
      return wentAway(swarm_.lost());
    return swarm_.receive(waitMs, [&](std::size_t client, std::string_view bytes) {
      return consume(inboxes_[client], bytes, receipts_, now(), notBefore_, subscribed_,
                     options_.listSeats > 0);
    });
  }

  // Each frame's latency from the change that made it: the last one sent
  // before the document was (its time stamp), rather than the time stamp.
  void fromChangesSent() {
    const std::vector<double> sent = changes_->sentTimes();
    for (auto& [frame, times] : receipts_.byFrame) {
      const auto after = std::upper_bound(sent.begin(), sent.end(), times.sent);
      if (after != sent.begin())
        times.sent = *std::prev(after);
    }
  }

  std::optional<Error> settleBroker() {
    const double limit = now() + 60;
    while (subscribed_ < options_.clients && now() < limit) {
      if (auto error = receive(100))
        return error;
    }
    if (subscribed_ < options_.clients) {
      return Error{"only " + std::to_string(subscribed_) + " of " +
                       std::to_string(options_.clients) + " subscriptions were confirmed",
                   {}};
    }
    Result<Publisher> connected =
        Publisher::connect(options_.host, options_.port, options_.brokerKind());
    if (!connected)
      return connected.error();
    publisher_.emplace(std::move(*connected));
    return std::nullopt;
  }

  const Options& options_;
  Swarm swarm_;
  std::vector<Inbox> inboxes_;
  Receipts receipts_;
  int subscribed_ = 0;
  double notBefore_ = 1e300;  // counts nothing until the clients are settled
  std::optional<Publisher> publisher_;
  std::unique_ptr<ChangeFeed> changes_;  // --control's
};

// --control's feed, connected and its list set; nothing without --control.
Result<std::unique_ptr<ChangeFeed>> changeFeed(const Options& options) {
  if (options.control.empty())
    return std::unique_ptr<ChangeFeed>();
  const std::optional<HostPort> control = parseHostPort(options.control);
  if (!control)
    return Error{"--control " + options.control + ": not HOST:PORT", {}};
  std::ifstream in(options.tokenFile);
  std::string token;
  if (!std::getline(in, token) || token.empty())
    return Error{"read " + options.tokenFile + ": no token in its first line", {}};
  return ChangeFeed::connect(control->host, control->port, token);
}

}  // namespace

Result<Report> measure(const Options& options) {
  // Before the feed's first request, whose connection the server may still
  // hold for a moment.
  const std::optional<ProcessStats> before = statsOf(options.pid);
  Result<std::unique_ptr<ChangeFeed>> changes = changeFeed(options);
  if (!changes)
    return changes.error();
  const double connectStart = now();
  Swarm::Subscribe subscribe;
  if (options.broker()) {
    subscribe = [broker = options.brokerKind()](int client) {
      return subscribeRequest(broker, client);
    };
  }
  Result<Swarm> swarm = Swarm::connect(options.host, options.port, options.clients, subscribe);
  if (!swarm)
    return swarm.error();
  const double connectSeconds = now() - connectStart;

  Run run(options, std::move(*swarm), std::move(*changes));
  if (auto error = run.settle(before))
    return *error;
  const std::optional<ProcessStats> during = run.statsNow();
  if (auto error = run.receiveFrames())
    return *error;
  const std::optional<ProcessStats> after = run.statsNow();
  Result<Report> report = run.report(connectSeconds);
  if (report && before && during && after)
    report->server = serverFigures(*before, *during, *after, report->deliveries());
  return report;
}
