// Faults a push server meets in production, each against a separate server
// process (fault_server) so that its descriptors, threads, memory and CPU
// time can be read from /proc, and so that a lowered descriptor limit
// affects the server alone.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <set>

#include "child_process.h"
#include "platform.h"
#include "proc_stats.h"
#include "test_support.h"

namespace {

// The fault server's threads once it runs: the I/O thread, the log writer
// and the broadcasting thread; under ThreadSanitizer also the sanitizer's
// own, which it starts beside the first thread the program makes.
#if defined(__SANITIZE_THREAD__)
constexpr long kRunningThreads = 4;
#else
constexpr long kRunningThreads = 3;
#endif

// The fault server as a child process, its log collected by a thread of its
// own so that the server never blocks on a full pipe.
class FaultServer {
 public:
  FaultServer(int intervalMs, int frameBytes, int writeLimitMs, int descriptorLimit = 0) {
    std::vector<std::string> command;
    if (descriptorLimit > 0) {
      command = {"prlimit", "--nofile=" + std::to_string(descriptorLimit)};
    }
    for (const std::string& word : {std::string(SEATCAST_FAULT_SERVER), std::to_string(intervalMs),
                                    std::to_string(frameBytes), std::to_string(writeLimitMs)}) {
      command.push_back(word);
    }
    process_ = std::make_unique<ChildProcess>(command);
    const std::string first = process_->readLine(30s).value_or("");
    const std::string started = "🚀 Server running on port ";
    if (first.rfind(started, 0) != 0)
      throw std::runtime_error("fault server: " + first);
    port_ = static_cast<std::uint16_t>(std::stoi(first.substr(started.size())));
    if (!waitUntil([this] { return stats().threads >= kRunningThreads; }, 10s))
      throw std::runtime_error("fault server: its threads did not start within 10 s");
    reader_ = std::thread([this] {
      while (auto line = process_->readLine(3600s)) {
        std::lock_guard guard(lock_);
        lines_.push_back(*line);
      }
    });
  }
  ~FaultServer() {
    process_->terminate();
    reader_.join();
  }

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  ProcessStats stats() const {
    const Result<ProcessStats> stats = readProcessStats(pid());
    EXPECT_TRUE(stats) << describe(stats.error());
    return stats ? *stats : ProcessStats{};
  }

  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const std::string& line : lines())
      n += line.rfind(prefix, 0) == 0;
    return n;
  }
  bool waitForCount(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit) {
    return waitUntil([&] { return count(prefix) >= n; }, limit);
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  std::thread reader_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// The number in a fault server frame ("frame N ..."), or 0.
unsigned long sequenceOf(const Frame& frame) {
  const std::string text = decodePayload(frame.payload);
  return text.rfind("frame ", 0) == 0 ? std::stoul(text.substr(6)) : 0;
}

void raiseOwnDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= wanted)
    return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Whether the server's descriptors and threads are back where they started.
void expectBackToBaseline(FaultServer& server, const ProcessStats& baseline) {
  ASSERT_TRUE(baseline.descriptors) << "the fault server's descriptors cannot be read";
  ProcessStats now;
  const bool settled = waitUntil(
      [&] {
        now = server.stats();
        return now.descriptors == baseline.descriptors && now.threads == baseline.threads;
      },
      20s);
  EXPECT_TRUE(settled) << "descriptors " << baseline.descriptors.value_or(-1) << " -> "
                       << now.descriptors.value_or(-1) << ", threads " << baseline.threads << " -> "
                       << now.threads;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // every thread costs far more under a sanitizer
#else
constexpr bool kSanitized = false;
#endif

}  // namespace

TEST(Faults, StalledReadersAreDroppedWhileHealthyClientsGetEveryFrame) {
  constexpr int kWriteLimitMs = 500;
  constexpr int kStalled = 4;
  FaultServer server(20, 64 * 1024, kWriteLimitMs);
  const ProcessStats baseline = server.stats();
  {
    TestClient healthy(server.port());
    std::vector<std::unique_ptr<TestClient>> stalled;
    for (int i = 0; i < kStalled; ++i) {
      stalled.push_back(std::make_unique<TestClient>(server.port()));
      stalled.back()->setBufferSizes(4096, 4096);
    }
    ASSERT_TRUE(server.waitForCount("👥", 1 + kStalled, 10s));

    // Read for as long as it takes the stalled clients to be dropped.
    unsigned long last = 0;
    double longestGap = 0;
    auto previous = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000 && server.count("👋") < kStalled; ++i) {
      auto frame = healthy.readFrame(10s);
      ASSERT_TRUE(frame);
      const auto now = std::chrono::steady_clock::now();
      longestGap = std::max(longestGap, std::chrono::duration<double>(now - previous).count());
      previous = now;
      const unsigned long sequence = sequenceOf(*frame);
      ASSERT_EQ(frame->payload.size(), 64u * 1024);
      if (last != 0) {
        ASSERT_EQ(sequence, last + 1) << "a frame was lost or reordered";
      }
      last = sequence;
    }
    ASSERT_TRUE(server.waitForCount("👋", kStalled, 10s));
    for (const std::string& line : server.lines()) {
      if (line.rfind("⚠️", 0) == 0) {
        EXPECT_NE(line.find("timed out after 500 ms"), line.npos) << line;
      }
    }
    // One failed write each: a failed client is never written again.
    EXPECT_EQ(server.count("⚠️ Cannot send data to Client "),
              static_cast<std::size_t>(kStalled));
    // The stalled clients cost the healthy one a single write limit, not
    // one each.
    EXPECT_LT(longestGap, 2 * kWriteLimitMs / 1000.0);
    std::cout << "[ figures  ] longest gap between frames for the healthy client: "
              << longestGap * 1000 << " ms with " << kStalled << " stalled clients\n";
  }
  expectBackToBaseline(server, baseline);
}

TEST(Faults, DescriptorExhaustionNeitherSpinsNorStopsServingAndRecovers) {
  raiseOwnDescriptorLimit(1024);
  FaultServer server(100, 1000, 2000, /*descriptorLimit=*/48);
  std::vector<std::unique_ptr<TestClient>> healthy;
  for (int i = 0; i < 20; ++i)
    healthy.push_back(std::make_unique<TestClient>(server.port()));
  ASSERT_TRUE(server.waitForCount("👥", 20, 10s));

  // Well beyond the limit: these complete in the kernel's backlog, and the
  // server's accept fails until descriptors are freed.
  std::vector<std::unique_ptr<TestClient>> flood;
  for (int i = 0; i < 60; ++i)
    flood.push_back(std::make_unique<TestClient>(server.port()));
  ASSERT_TRUE(server.waitForCount("⚠️ Cannot accept client connection: ", 1, 10s));

  const ProcessStats before = server.stats();
  const std::size_t warningsBefore = server.count("⚠️ Cannot accept");
  // The span measured, not a wait: what the server spends in it is checked.
  std::this_thread::sleep_for(3s);
  const ProcessStats after = server.stats();
  const std::size_t warnings = server.count("⚠️ Cannot accept") - warningsBefore;
  const double cpu = static_cast<double>(after.cpuNanoseconds - before.cpuNanoseconds) / 1e9;
  std::cout << "[ figures  ] while out of descriptors for 3 s: " << cpu << " s CPU, " << warnings
            << " accept warnings\n";
  EXPECT_LT(cpu, 0.5) << "the accept loop spins";
  EXPECT_LE(warnings, 12u) << "the accept loop floods the log";  // a pause of up to 1 s

  // The clients it has are still served, every frame whole and in order.
  for (auto& client : healthy) {
    auto first = client->readFrame(5s);
    ASSERT_TRUE(first);
    auto second = client->readFrame(5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(sequenceOf(*second), sequenceOf(*first) + 1);
  }

  // Once clients leave, the waiting ones are accepted.
  healthy.resize(10);
  EXPECT_TRUE(server.waitForCount("👥", 21, 10s));
}

TEST(Faults, ChurnLeavesNoDescriptorThreadOrIdentifierBehind) {
  FaultServer server(5, 2000, 2000);
  const ProcessStats baseline = server.stats();
  const int kClients = kSanitized ? 600 : 2000;
  constexpr int kWave = 50;
  for (int wave = 0; wave < kClients / kWave; ++wave) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kWave; ++i)
      clients.push_back(std::make_unique<TestClient>(server.port()));
    for (int i = 0; i < kWave; ++i) {
      TestClient& client = *clients[static_cast<std::size_t>(i)];
      switch (i % 4) {
        case 0:  // orderly close, at once, often while a broadcast runs
          break;
        case 1:  // reset
          client.resetOnClose();
          break;
        case 2:  // half-close: the server must end the connection itself
          client.shutdownSend();
          EXPECT_TRUE(client.closedByServer(10s));
          break;
        case 3:  // read a frame first, then close
          client.readFrame(2s);
          break;
      }
    }
  }
  ASSERT_TRUE(server.waitForCount("👋", static_cast<std::size_t>(kClients), 60s));

  std::map<std::string, int> connects, disconnects;
  for (const std::string& line : server.lines()) {
    const std::string id = line.substr(0, line.find(' ', line.find("Client ") + 7));
    if (line.rfind("👥", 0) == 0)
      ++connects[id.substr(id.find("Client"))];
    if (line.rfind("👋", 0) == 0)
      ++disconnects[id.substr(id.find("Client"))];
  }
  EXPECT_EQ(connects.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(connects, disconnects) << "every client: one connect and one disconnect line";
  for (const auto& [id, n] : connects)
    EXPECT_EQ(n, 1) << id << " reused";

  expectBackToBaseline(server, baseline);
  const ProcessStats after = server.stats();
  std::cout << "[ figures  ] churn of " << kClients << " clients: descriptors "
            << baseline.descriptors.value_or(-1) << " -> " << after.descriptors.value_or(-1)
            << ", threads " << baseline.threads << " -> " << after.threads << ", RSS "
            << baseline.rssKiB << " -> " << after.rssKiB << " KiB\n";
  // Sanitizers keep freed memory and thread state of their own for a while.
  if (!kSanitized) {
    EXPECT_LT(after.rssKiB - baseline.rssKiB, 16 * 1024) << "memory grows with churn";
  }
}

TEST(Faults, FiveThousandClientsAllReceiveEveryBroadcastWhole) {
  const int kClients = kSanitized ? 1000 : 5000;
  raiseOwnDescriptorLimit(static_cast<rlim_t>(kClients) + 256);
  FaultServer server(500, 1300, 2000, kClients + 256);
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>(server.port()));
    if (i % 200 == 199)
      std::this_thread::sleep_for(20ms);  // stay inside the backlog
  }
  ASSERT_TRUE(server.waitForCount("👥", static_cast<std::size_t>(kClients), 60s));

  // Two frames broadcast after everyone registered, whole and in order.
  const unsigned long start = sequenceOf(*clients.back()->readFrame(5s)) + 1;
  for (auto& client : clients) {
    unsigned long sequence = 0;
    while (sequence < start + 1) {
      auto frame = client->readFrame(10s);
      ASSERT_TRUE(frame);
      ASSERT_EQ(frame->payload.size(), 1300u);
      const unsigned long next = sequenceOf(*frame);
      if (sequence != 0) {
        ASSERT_EQ(next, sequence + 1);
      }
      sequence = next;
    }
  }
  EXPECT_EQ(server.count("⚠️"), 0u);
}
