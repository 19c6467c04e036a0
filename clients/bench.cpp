// seatcast-bench: holds many client connections to a server and measures how
// fast each broadcast frame reaches all of them. Linux only (epoll, /proc).
#include <fcntl.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "documents.h"
#include "frame.h"
#include "frame_decoder.h"

namespace {

constexpr const char* kUsage =
    R"(usage: seatcast-bench [--clients N] [--events K] [--host H] [--port P] [--pid PID] [--json]

Opens N client connections (default 100) to a seatcast server (default
127.0.0.1 20000), in batches, then waits for K broadcast frames (default 4)
sent after the last client connected, and reports for each frame how many
clients received it whole, the delivery latency from the document's own
TimeStamp to the moment each client had the whole frame (p50, p99, max), and
the spread from the first client to the last. Also reports how long
connecting took and, with --pid, the server's resident memory and threads
before and while the clients are connected. --json prints one JSON object.
The tool's own cost of handling N receipts is measured and printed, so that
it can be told apart from the server's share of a latency.
)";

struct Options {
  int clients = 100;
  int events = 4;
  std::string host = "127.0.0.1";
  std::string port = "20000";
  long pid = 0;
  bool json = false;
};

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "seatcast-bench: " << message << std::endl;
  std::exit(1);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc)
        fail(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (arg == "--clients") {
      o.clients = std::atoi(value().c_str());
    } else if (arg == "--events") {
      o.events = std::atoi(value().c_str());
    } else if (arg == "--host") {
      o.host = value();
    } else if (arg == "--port") {
      o.port = value();
    } else if (arg == "--pid") {
      o.pid = std::atol(value().c_str());
    } else if (arg == "--json") {
      o.json = true;
    } else {
      fail("unknown argument " + arg + " (see --help)");
    }
  }
  if (o.clients < 1 || o.events < 1)
    fail("--clients and --events must be positive");
  return o;
}

double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct ProcessStats {
  long rssKiB = -1;
  long threads = -1;
};

ProcessStats readStats(long pid) {
  ProcessStats stats;
  if (pid <= 0)
    return stats;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      stats.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0)
      stats.threads = std::atol(line.c_str() + 8);
  }
  return stats;
}

void raiseDescriptorLimit(int clients) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const rlim_t wanted = static_cast<rlim_t>(clients) + 64;
  if (limit.rlim_cur >= wanted)
    return;
  limit.rlim_cur = wanted;
  if (limit.rlim_max < wanted)
    limit.rlim_max = wanted;  // works as root
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    fail("cannot raise the open-file limit to " + std::to_string(wanted) + ": " +
         std::strerror(errno));
  }
}

struct Client {
  int fd = -1;
  FrameDecoder decoder;
  bool open = true;
};

// What one receipt costs the tool: decode the frame, read its time stamp,
// record the time.
struct Receipts {
  std::map<std::string, std::vector<double>> byStamp;  // stamp -> receive times
  std::size_t skipped = 0;                             // sent before all connected

  void record(const DecodedFrame& frame, double receivedAt, double notBefore) {
    // The stamp is ASCII, so it is found and read in the UTF-16LE payload
    // itself; decoding whole documents would make the tool the bottleneck.
    static const std::string marker = toUTF16LEString(" TimeStamp=\"").substr(2);
    const std::size_t at = frame.payload.find(marker);
    if (at == std::string::npos || frame.payload.size() < at + marker.size() + 66)
      return;
    std::string stamp(33, ' ');
    for (std::size_t i = 0; i < stamp.size(); ++i) {
      stamp[i] = frame.payload[at + marker.size() + 2 * i];
    }
    const auto sent = parseTimeStamp(stamp);
    if (!sent || *sent < notBefore) {
      ++skipped;
      return;
    }
    byStamp[stamp + " " + std::to_string(frame.type)].push_back(receivedAt);
  }
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

// The tool's own time for `n` receipts of a typical frame, in milliseconds.
double measureOverhead(int n) {
  const Speaker seat{3539, "A05", "A05", false, false, 0, true};
  const std::string frame = frameMessage(MessageType::Seat, generateSeatXML(seat, true));
  Receipts receipts;
  const double start = now();
  for (int i = 0; i < n; ++i) {
    FrameDecoder decoder;
    decoder.feed(frame);
    receipts.record(*decoder.next(), now(), 0);
  }
  return (now() - start) * 1000;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  raiseDescriptorLimit(o.clients);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* address = nullptr;
  if (int rc = ::getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &address); rc != 0) {
    fail(o.host + ": " + ::gai_strerror(rc));
  }

  const ProcessStats before = readStats(o.pid);
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  std::vector<Client> clients(static_cast<std::size_t>(o.clients));

  // Connect in batches so the server's listen backlog never overflows.
  constexpr int kBatch = 200;
  const double connectStart = now();
  for (int i = 0; i < o.clients; ++i) {
    const int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      fail(std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      fail("connect (client " + std::to_string(i + 1) + "): " + std::strerror(errno));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(i);
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    clients[static_cast<std::size_t>(i)].fd = fd;
    if ((i + 1) % kBatch == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double connectSeconds = now() - connectStart;
  ::freeaddrinfo(address);

  // Let the server register everyone before counting frames.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const ProcessStats during = readStats(o.pid);
  const double notBefore = now();

  Receipts receipts;
  std::vector<epoll_event> events(1024);
  std::vector<char> buffer(64 * 1024);
  const double deadline = notBefore + 6.0 * o.events + 15.0;
  auto complete = [&] {
    if (static_cast<int>(receipts.byStamp.size()) < o.events)
      return false;
    int full = 0;
    for (const auto& [key, times] : receipts.byStamp) {
      full += static_cast<int>(times.size()) >= o.clients;
    }
    return full >= o.events;
  };
  int lost = 0;
  while (!complete() && now() < deadline) {
    const int ready = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 500);
    for (int e = 0; e < ready; ++e) {
      Client& client = clients[events[static_cast<std::size_t>(e)].data.u32];
      for (;;) {
        const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), 0);
        if (n > 0) {
          client.decoder.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
          const double receivedAt = now();
          while (auto frame = client.decoder.next()) {
            receipts.record(*frame, receivedAt, notBefore);
          }
          continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
          break;
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, client.fd, nullptr);
        client.open = false;
        ++lost;
        break;
      }
    }
  }
  const double overheadMs = measureOverhead(o.clients);
  for (Client& client : clients)
    ::close(client.fd);
  ::close(epoll);

  // Report the first K frames by time stamp.
  std::ostringstream out;
  if (o.json) {
    out << "{\"clients\":" << o.clients << ",\"connect_seconds\":" << connectSeconds
        << ",\"lost_connections\":" << lost << ",\"overhead_ms_per_round\":" << overheadMs
        << ",\"server_rss_kib_before\":" << before.rssKiB
        << ",\"server_rss_kib_during\":" << during.rssKiB
        << ",\"server_threads_before\":" << before.threads
        << ",\"server_threads_during\":" << during.threads << ",\"frames\":[";
  } else {
    out << "clients " << o.clients << ", connected in " << connectSeconds << " s, " << lost
        << " connections lost\n";
    if (o.pid > 0) {
      out << "server: " << before.rssKiB << " KiB, " << before.threads << " threads before; "
          << during.rssKiB << " KiB, " << during.threads << " threads with clients ("
          << static_cast<double>(during.rssKiB - before.rssKiB) / o.clients << " KiB per client)\n";
    }
    out << "tool overhead: " << overheadMs << " ms to handle " << o.clients << " receipts\n";
    out << "frame (time stamp, type)                 got/N     p50 ms   p99 ms   max ms  spread "
           "ms\n";
  }
  int shown = 0;
  for (const auto& [key, times] : receipts.byStamp) {
    if (shown == o.events)
      break;
    const double sent = parseTimeStamp(key.substr(0, 33)).value_or(0);
    std::vector<double> latencies;
    for (double t : times)
      latencies.push_back((t - sent) * 1000);
    const double p50 = percentile(latencies, 0.50), p99 = percentile(latencies, 0.99);
    const double max = *std::max_element(latencies.begin(), latencies.end());
    const double spread = (*std::max_element(times.begin(), times.end()) -
                           *std::min_element(times.begin(), times.end())) *
                          1000;
    if (o.json) {
      out << (shown ? "," : "") << "{\"stamp\":\"" << key.substr(0, 33)
          << "\",\"type\":" << key.substr(34) << ",\"received\":" << times.size()
          << ",\"p50_ms\":" << p50 << ",\"p99_ms\":" << p99 << ",\"max_ms\":" << max
          << ",\"spread_ms\":" << spread << "}";
    } else {
      char line[160];
      std::snprintf(line, sizeof line, "%-40s %6zu/%-6d %8.2f %8.2f %8.2f %9.2f\n", key.c_str(),
                    times.size(), o.clients, p50, p99, max, spread);
      out << line;
    }
    ++shown;
  }
  if (o.json)
    out << "]}\n";
  std::cout << out.str();
  return complete() && lost == 0 ? 0 : 2;
}
