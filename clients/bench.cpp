// seatcast-bench: holds many client connections to a server and measures how
// fast each broadcast frame reaches all of them, and what it costs the
// server. Linux only (epoll, /proc).
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "frame_decoder.h"
#include "pubsub.h"
#include "time_stamp.h"
#include "utf16.h"

namespace {

constexpr const char* kDescription =
    R"(Opens N client connections to a seatcast server, in batches, then waits for
K broadcast frames sent after the last client connected, and reports for each
frame how many clients received it whole, the delivery latency from the
document's own TimeStamp to the moment each client had the whole frame (p50,
p99, max), and the spread from the first client to the last. Also reports how
long connecting took and, with --pid, the server's resident memory and
threads before and while the clients are connected, and its CPU time per
delivered frame. The tool's own cost of handling N receipts is measured and
printed, so that it can be told apart from the server's share of a latency.
Progress goes to standard error; --json prints one JSON object instead of
the table.

With --mode redis or --mode mqtt it measures the same fan-out through a
broker instead: N subscribers (Redis SUBSCRIBE, or MQTT at QoS 0) on one
topic, and one publisher, this tool, that publishes K messages, one every
--interval milliseconds, each the size of a seat notification and carrying
the time it was published in the same TimeStamp form, so that latency is
measured exactly as for seatcast.

Exit status: 0 when every client received every frame; 1 when the server
cannot be reached or went away; 2 when the run ended before every client had
every frame; 64 for a usage error.)";

// Also the status for a malformed stream, a failed socket call and an open-file limit that cannot
// be raised.
constexpr int kExitServer = 1;
constexpr int kExitIncomplete = 2;

enum class Mode { Seatcast, Redis, MQTT };

struct Options {
  Mode mode = Mode::Seatcast;
  int clients = 100;
  int events = 4;
  std::string host = "127.0.0.1";
  int port = 20000;
  int intervalMs = 1000;
  // 0 leaves the server's figures out of the report.
  long pid = 0;
  bool json = false;

  bool broker() const { return mode != Mode::Seatcast; }
  // Has a meaning only when broker() is true: Mode::Seatcast would come out as Broker::MQTT.
  Broker brokerKind() const { return mode == Mode::Redis ? Broker::Redis : Broker::MQTT; }
};

void progress(const std::string& message) {
  std::cerr << "seatcast-bench: " << message << std::endl;
}

// Ends the process from any depth, without unwinding: the callers' sockets are left for the system
// to close.
[[noreturn]] void fail(const std::string& message, int status) {
  progress(message);
  std::exit(status);
}

// Seconds since the epoch by the wall clock, not a steady one, because receive times are
// subtracted from the time stamps inside the frames. Latencies therefore hold only as far as the
// sender's clock and this one agree.
double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// A snapshot of one process. The CPU time is a running total, so it is the difference between two
// snapshots that says something.
struct ProcessStats {
  long rssKiB = 0;
  long threads = 0;
  std::int64_t cpuNanoseconds = 0;  // all threads, user and system
};

// The server's figures from /proc, or nothing when it has gone.
std::optional<ProcessStats> readStats(long pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir / "status");
  if (!status)
    return std::nullopt;
  ProcessStats stats;
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 tests for a prefix, and 6 is the length of "VmRSS:". atol skips the
    // blanks and stops at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0)
      stats.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0)
      stats.threads = std::atol(line.c_str() + 8);
  }
  // schedstat's first field: nanoseconds on a CPU, per thread; far finer
  // than the clock ticks of /proc/PID/stat.
  std::error_code error;
  // With an error code, a task directory that has gone gives an empty loop instead of an
  // exception. A thread that ends before its schedstat is read adds nothing.
  for (const auto& task : std::filesystem::directory_iterator(dir / "task", error)) {
    std::ifstream schedstat(task.path() / "schedstat");
    std::int64_t ns = 0;
    if (schedstat >> ns)
      stats.cpuNanoseconds += ns;
  }
  return stats;
}

void raiseDescriptorLimit(int clients) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // 64 spare descriptors for the epoll set, the publisher, the standard streams and the /proc
  // files: 100 clients want 164.
  const rlim_t wanted = static_cast<rlim_t>(clients) + 64;
  if (limit.rlim_cur >= wanted)
    return;
  limit.rlim_cur = wanted;
  if (limit.rlim_max < wanted)
    limit.rlim_max = wanted;  // works as root
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    fail("cannot raise the open-file limit to " + std::to_string(wanted) + ": " +
             std::strerror(errno),
         kExitServer);
  }
}

// The state of one connection. Its decoder keeps what a read left incomplete until the next one,
// so it must not be shared between connections. `broker` is filled in by connectAll in the broker
// modes, and consume picks the decoder by whether it is there.
struct Client {
  int fd = -1;
  FrameDecoder frames;                     // seatcast
  std::optional<SubscriberStream> broker;  // a broker
  bool open = true;
  // Set at the first confirmation, so that a repeated one is not counted again.
  bool subscribed = false;
};

// The receive times of each frame, by its time stamp and type.
struct Receipts {
  // Receipts are appended without noting the client, so a frame counts as received by all once its
  // list is as long as the number of clients. The map's order, by stamp text, decides which frames
  // main reports.
  std::map<std::string, std::vector<double>> byFrame;  // "stamp type" -> receive times
  std::size_t early = 0;  // frames sent before every client had connected

  // What one receipt costs the tool: find and read the frame's time stamp,
  // record the time. The stamp is ASCII, so it is read in the UTF-16LE
  // payload itself; decoding whole documents would make the tool the
  // bottleneck.
  void record(std::string_view payload, std::uint32_t type, double receivedAt, double notBefore) {
    // The encoder puts two bytes ahead of the text (662 characters make 1326 bytes, not 1324).
    // They are cut off here, since they would not occur in the middle of a payload.
    static const std::string marker = toUTF16LEString(" TimeStamp=\"").substr(2);
    const std::size_t at = payload.find(marker);
    constexpr std::size_t kStampLength = 33;
    // The marker's 12 characters take 24 bytes and the stamp 66, so 90 bytes must follow from
    // `at`. A payload without a whole stamp is passed over. The test for npos comes first, as
    // adding to npos would wrap around.
    if (at == std::string::npos || payload.size() < at + marker.size() + 2 * kStampLength)
      return;
    std::string stamp(kStampLength, ' ');
    // Takes the low byte of each two-byte unit, which for ASCII is the character itself.
    for (std::size_t i = 0; i < stamp.size(); ++i)
      stamp[i] = payload[at + marker.size() + 2 * i];
    const auto sent = parseTimeStamp(stamp);
    // A frame sent before `notBefore` may have missed clients that were still connecting, so it
    // could never be complete and would spoil the figures.
    if (!sent || *sent < notBefore) {
      ++early;
      return;
    }
    // The stamp fills positions 0 to 32, a blank is at 33 and the type starts at 34; main cuts the
    // key apart at these positions.
    byFrame[stamp + " " + std::to_string(type)].push_back(receivedAt);
  }
};

// Takes its own copy, as sorting would disturb the caller's order. The index is rounded down: of
// 100 values, p = 0.99 gives 98.01, so index 98, the second largest. `values` must not be empty,
// or size() - 1 wraps around; main's lists have at least one entry, because record creates a list
// only to append to it.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A payload as long as a seat notification's (662 characters, 1326 bytes),
// stamped now, as the brokers' messages carry it.
std::string seatSizedPayload() {
  std::string text = R"(<?xml version="1.0" encoding="utf-8"?><SeatActivity TimeStamp=")" +
                     formatTimeStamp(std::chrono::system_clock::now(), std::chrono::seconds(0)) +
                     "\"";
  // The padding makes up the length alone. The document is never closed, which does no harm here
  // since record looks for nothing but the stamp.
  text.resize(662, ' ');
  return toUTF16LEString(text);
}

// The tool's own time for `n` receipts of a seat-sized frame, in ms.
double measureOverhead(int n) {
  // Runs the same decoding and recording as a real round, but into a Receipts of its own, so the
  // measured results stay untouched. The frame is built before the clock starts, and a `notBefore`
  // of 0 lets its stamp through.
  const std::string frame = frameMessage(MessageType::Seat, seatSizedPayload());
  Receipts receipts;
  const double start = now();
  for (int i = 0; i < n; ++i) {
    // A fresh decoder per round, as each client has its own.
    FrameDecoder decoder;
    decoder.feed(frame);
    auto next = decoder.next();
    if (next && *next)
      receipts.record((*next)->payload, (*next)->type, now(), 0);
  }
  return (now() - start) * 1000;
}

void sendAll(int fd, const std::string& bytes, const std::string& what) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error, which fail can report, instead of a
    // signal that ends the tool silently.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (n <= 0)
      fail(what + ": " + std::strerror(errno), kExitServer);
    // The system may take only part: if 1000 of 1326 bytes went, the next round sends the last
    // 326.
    sent += static_cast<std::size_t>(n);
  }
}

// Takes what arrived for `client`: records each frame or publication, and
// notes a broker's confirmation of the subscription. A stream that makes no
// sense ends the run.
void consume(Client& client, std::string_view bytes, Receipts& receipts, double receivedAt,
             double notBefore, int& subscribed) {
  if (!client.broker) {
    client.frames.feed(bytes);
    // One read can complete several frames or none. The outer test catches a malformed stream; an
    // empty inner value means that the rest has yet to arrive. Frames completed by the same read
    // share one receive time.
    for (;;) {
      auto next = client.frames.next();
      if (!next)
        fail("malformed stream: " + next.error().operation + ": " + next.error().code.message(),
             kExitServer);
      if (!*next)
        return;
      receipts.record((*next)->payload, (*next)->type, receivedAt, notBefore);
    }
  }
  client.broker->feed(bytes);
  for (;;) {
    auto next = client.broker->next();
    if (!next)
      fail(next.error().operation, kExitServer);
    if (!*next)
      return;
    if ((*next)->confirmation) {
      subscribed += client.subscribed ? 0 : 1;
      client.subscribed = true;
    } else {
      // Broker messages carry no frame type, so they are all filed under 0.
      receipts.record((*next)->payload, 0, receivedAt, notBefore);
    }
  }
}

// A connected socket to the server, or the end of the run.
int connectTo(const Options& options, const std::string& who) {
  addrinfo hints{};
  // Takes IPv4 or IPv6, whichever the resolver lists first; further addresses are not tried.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* address = nullptr;
  const std::string server = hostPort(options.host, options.port);
  if (int rc = ::getaddrinfo(options.host.c_str(), std::to_string(options.port).c_str(), &hints,
                             &address);
      rc != 0) {
    fail("dial tcp " + server + ": " + ::gai_strerror(rc), kExitServer);
  }
  const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    fail(std::string("socket: ") + std::strerror(errno), kExitServer);
  if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0)
    fail("dial tcp " + server + " (" + who + "): " + std::strerror(errno), kExitServer);
  ::freeaddrinfo(address);
  return fd;
}

// Connects every client, in batches so that the server's listen backlog
// never overflows, subscribes it where a broker is measured, and registers
// it with `epoll`.
std::vector<Client> connectAll(const Options& options, int epoll) {
  constexpr int kBatch = 200;
  std::vector<Client> clients(static_cast<std::size_t>(options.clients));
  for (int i = 0; i < options.clients; ++i) {
    Client& client = clients[static_cast<std::size_t>(i)];
    client.fd = connectTo(options, "client " + std::to_string(i + 1));
    if (options.broker()) {
      client.broker.emplace(options.brokerKind());
      // Sent while the socket still blocks; it becomes non-blocking just below, before it joins
      // the epoll set. Subscribers are numbered from 1.
      sendAll(client.fd, subscribeRequest(options.brokerKind(), i + 1), "subscribe");
    }
    ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    // The index, not a pointer, leads receive back to the Client, so it stays right wherever the
    // vector's storage ends up.
    event.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, client.fd, &event);
    // 1000 clients make five pauses, so 100 ms of the reported connecting time is spent here.
    // Progress can be tested inside, because 5000 is a multiple of the batch size.
    if ((i + 1) % kBatch == 0) {
      if ((i + 1) % 5000 == 0)
        progress("connected " + std::to_string(i + 1) + " of " + std::to_string(options.clients));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return clients;
}

}  // namespace

// Runs the whole measurement in an order that matters: figures before any connection, connect, let
// the clients settle, figures again, count frames until enough are complete or time is up, a last
// set of figures, and only then the tool's own overhead and the report. The receive lambda is the
// one place where client sockets are read; it feeds `receipts`, `subscribed` and `lost`, which the
// loops around it watch.
int main(int argc, char** argv) {
  Options options;
  CLI::App app(kDescription, "seatcast-bench");
  addCommonOptions(app);
  app.add_option("--mode", options.mode, "What to measure: seatcast, or a broker: redis, mqtt")
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, Mode>{
              {"seatcast", Mode::Seatcast}, {"redis", Mode::Redis}, {"mqtt", Mode::MQTT}},
          CLI::ignore_case))
      ->default_str("seatcast");
  app.add_option("--clients", options.clients, "Client connections to hold")
      ->check(CLI::Range(1, 1'000'000))
      ->capture_default_str();
  app.add_option("--events", options.events, "Frames to wait for")
      ->check(CLI::Range(1, 100'000))
      ->capture_default_str();
  app.add_option("--host", options.host, "Server name or address")->capture_default_str();
  app.add_option("--port", options.port, "Server port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--interval", options.intervalMs,
                 "Milliseconds between a broker's messages (redis and mqtt modes)")
      ->check(CLI::Range(10, 60'000))
      ->capture_default_str();
  app.add_option("--pid", options.pid, "The server's process, for its memory, threads and CPU")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            return std::filesystem::exists("/proc/" + text) ? "" : "no process " + text;
          },
          "PID"))
      ->check(CLI::PositiveNumber);
  app.add_flag("--json", options.json, "Print one JSON object instead of the table");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return exitForParseError(app, error);
  }

  // Has to come before the epoll set and the sockets, which use up descriptors.
  raiseDescriptorLimit(options.clients);
  // Empty without --pid or once the process has gone; the report then drops the server's part.
  const auto statsNow = [&] {
    return options.pid > 0 ? readStats(options.pid) : std::optional<ProcessStats>();
  };
  const std::optional<ProcessStats> before = statsNow();
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  const double connectStart = now();
  std::vector<Client> clients = connectAll(options, epoll);
  const double connectSeconds = now() - connectStart;

  Receipts receipts;
  std::vector<epoll_event> events(1024);
  std::vector<char> buffer(64 * 1024);
  int lost = 0;
  int subscribed = 0;
  double notBefore = 1e300;  // counts nothing until the clients are settled
  // Reads whatever arrived within `waitMs`.
  auto receive = [&](int waitMs) {
    // With every connection gone, nothing could arrive any more and the loops would sit out their
    // time limits.
    if (lost == options.clients)
      fail("the server closed all " + std::to_string(lost) + " connections: it went away",
           kExitServer);
    // If a signal interrupts the wait, ready is -1 and the loop runs no rounds; the callers' loops
    // come back here anyway.
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), waitMs);
    for (int e = 0; e < ready; ++e) {
      Client& client = clients[events[static_cast<std::size_t>(e)].data.u32];
      for (;;) {
        const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
          // The time is taken straight after the read and before decoding, so the cost of decoding
          // these bytes is not part of their own latency.
          consume(client, std::string_view(buffer.data(), static_cast<std::size_t>(n)), receipts,
                  now(), notBefore, subscribed);
          continue;
        }
        // EAGAIN means drained. After EINTR bytes may be left, but the level-triggered set reports
        // the socket again at the next wait.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
          break;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
        client.open = false;
        // Counted once, since the socket has just left the epoll set. Left in, it would stay
        // readable and be reported at every wait. The descriptor itself is closed after the
        // measurement.
        ++lost;
        break;
      }
    }
  };

  // Let the server register everyone (or the broker confirm every
  // subscription) before counting frames.
  int publisher = -1;
  if (options.broker()) {
    // Confirmations are collected for up to 60 seconds, reading in steps of 100 ms so that the
    // limit is noticed.
    const double limit = now() + 60;
    while (subscribed < options.clients && now() < limit)
      receive(100);
    if (subscribed < options.clients)
      fail("only " + std::to_string(subscribed) + " of " + std::to_string(options.clients) +
               " subscriptions were confirmed",
           kExitServer);
    // Connected only now, so that nothing is published before every subscription stands. In
    // seatcast mode it stays -1, which the loop below takes as having nothing to publish.
    publisher = connectTo(options, "publisher");
    sendAll(publisher, publisherGreeting(options.brokerKind()), "publisher");
  } else {
    // A connection is established in the kernel before the server has accepted it, and no
    // confirmation is awaited in this mode, so the server gets a second to catch up.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Taken after the clients have settled, so the CPU time from here to `after` leaves out the work
  // of accepting them.
  const std::optional<ProcessStats> during = statsNow();
  // receive holds this variable by reference, so from here on it lets new frames through.
  notBefore = now();
  progress(std::to_string(options.clients) + " clients connected; waiting for " +
           std::to_string(options.events) + " frames");

  // 6 seconds for each frame plus 15 in reserve: the default 4 frames give 39 seconds.
  const double deadline = notBefore + 6.0 * options.events + 15.0;
  const auto clientCount = static_cast<std::size_t>(options.clients);
  std::size_t reported = 0;  // frames received by all, as last reported
  // Counts the frames with at least one receipt per client; each comparison adds 0 or 1.
  auto received = [&] {
    std::size_t full = 0;
    for (const auto& [frame, times] : receipts.byFrame)
      full += times.size() >= clientCount;
    return full;
  };
  int published = 0;
  const double interval = options.intervalMs / 1000.0;
  double nextPublication = notBefore + interval;
  while (received() < static_cast<std::size_t>(options.events) && now() < deadline) {
    int waitMs = 500;
    if (publisher >= 0 && published < options.events) {
      if (now() >= nextPublication) {
        // The payload is stamped as it is built, right before sending, so the latency includes the
        // way to the broker.
        sendAll(publisher, publishRequest(options.brokerKind(), seatSizedPayload()), "publish");
        ++published;
        // Steps on from the planned time, not from now, so that small delays do not add up over
        // the run.
        nextPublication += interval;
      }
      // Wakes up in time for the next message: one due in 0.3 s gives about 300 ms. The lower
      // bound matters, as a negative timeout would make epoll_wait block without limit; the upper
      // one keeps the deadline checked twice a second.
      waitMs = std::clamp(static_cast<int>((nextPublication - now()) * 1000), 0, 500);
    }
    receive(waitMs);
    // Several frames may become complete in one receive, so the number reported can jump.
    if (const std::size_t full = received(); full > reported) {
      reported = full;
      progress("frame " + std::to_string(full) + " of " + std::to_string(options.events) +
               " received by every client");
    }
  }
  const std::optional<ProcessStats> after = statsNow();
  // Done after the last receive, where the extra work can delay no receipt.
  const double overheadMs = measureOverhead(options.clients);
  for (Client& client : clients)
    ::close(client.fd);
  if (publisher >= 0)
    ::close(publisher);
  ::close(epoll);
  const bool complete = received() >= static_cast<std::size_t>(options.events);
  // Catches connections that were all lost in the last receive, after which its own check did not
  // run again.
  if (!complete && lost == options.clients)
    fail("the server closed all " + std::to_string(lost) + " connections: it went away",
         kExitServer);

  // The first K frames, by time stamp.
  nlohmann::json frames = nlohmann::json::array();
  std::size_t deliveries = 0;
  for (const auto& [key, times] : receipts.byFrame) {
    // More frames than asked for may have come in; those with later stamps are left out, of
    // `deliveries` too.
    if (frames.size() == static_cast<std::size_t>(options.events))
      break;
    // record has already parsed this very stamp before filing it, so the 0 is not expected to be
    // used.
    const double sent = parseTimeStamp(key.substr(0, 33)).value_or(0);
    std::vector<double> latencies;
    for (double t : times)
      latencies.push_back((t - sent) * 1000);
    deliveries += times.size();
    frames.push_back({{"stamp", key.substr(0, 33)},
                      {"type", std::stoi(key.substr(34))},
                      {"received", times.size()},
                      {"p50_ms", percentile(latencies, 0.50)},
                      {"p99_ms", percentile(latencies, 0.99)},
                      {"max_ms", *std::max_element(latencies.begin(), latencies.end())},
                      {"spread_ms", (*std::max_element(times.begin(), times.end()) -
                                     *std::min_element(times.begin(), times.end())) *
                                        1000}});
  }
  const char* modeName = options.mode == Mode::Redis  ? "redis"
                         : options.mode == Mode::MQTT ? "mqtt"
                                                      : "seatcast";
  nlohmann::json report = {{"mode", modeName},
                           {"clients", options.clients},
                           {"connect_seconds", connectSeconds},
                           {"lost_connections", lost},
                           {"complete", complete},
                           {"overhead_ms_per_round", overheadMs},
                           {"frames", frames}};
  // All three are needed: without --pid, or if the process went away in between, the server's
  // figures are left out as a whole.
  if (before && during && after) {
    const double cpuMs = static_cast<double>(after->cpuNanoseconds - during->cpuNanoseconds) / 1e6;
    report["server_rss_kib_before"] = before->rssKiB;
    report["server_rss_kib_during"] = during->rssKiB;
    report["server_threads_before"] = before->threads;
    report["server_threads_during"] = during->threads;
    report["server_cpu_ms"] = cpuMs;
    report["deliveries"] = deliveries;
    // Milliseconds to microseconds per receipt: 40 ms for 400 deliveries are 100 us each. The test
    // avoids dividing by zero when no frame came.
    report["server_cpu_us_per_delivery"] =
        deliveries > 0 ? cpuMs * 1000 / static_cast<double>(deliveries) : 0.0;
  }

  if (options.json) {
    std::cout << report.dump() << std::endl;
  } else {
    std::printf("clients %d, connected in %.2f s, %d connections lost\n", options.clients,
                connectSeconds, lost);
    // The key is there only if all three snapshots were, which is what makes dereferencing
    // `before` and `during` valid here.
    if (report.contains("server_cpu_ms")) {
      std::printf(
          "server: %ld KiB, %ld threads before; %ld KiB, %ld threads with clients (%.2f KiB per "
          "client); %.1f ms CPU for %zu deliveries (%.3f us each)\n",
          before->rssKiB, before->threads, during->rssKiB, during->threads,
          static_cast<double>(during->rssKiB - before->rssKiB) / options.clients,
          report["server_cpu_ms"].get<double>(), deliveries,
          report["server_cpu_us_per_delivery"].get<double>());
    }
    std::printf("tool overhead: %.2f ms to handle %d receipts\n", overheadMs, options.clients);
    std::printf("%-40s %13s %8s %8s %8s %9s\n", "frame (time stamp, type)", "got/N", "p50 ms",
                "p99 ms", "max ms", "spread ms");
    for (const auto& frame : frames) {
      std::printf(
          "%-40s %6zu/%-6d %8.2f %8.2f %8.2f %9.2f\n",
          (frame["stamp"].get<std::string>() + " " + std::to_string(frame["type"].get<int>()))
              .c_str(),
          frame["received"].get<std::size_t>(), options.clients, frame["p50_ms"].get<double>(),
          frame["p99_ms"].get<double>(), frame["max_ms"].get<double>(),
          frame["spread_ms"].get<double>());
    }
  }
  // A lost connection gives 2 even if every frame was complete, as when a client is dropped after
  // its last frame.
  return complete && lost == 0 ? 0 : kExitIncomplete;
}
