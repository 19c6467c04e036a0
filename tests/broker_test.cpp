// seatcast-bench's broker modes against the real brokers: a Redis server and
// an MQTT broker (mosquitto), each started here on a free loopback port with
// a temporary configuration, and 20 subscribers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "net.h"
#include "test_support.h"

namespace {

// A port nobody listens on right now.
std::uint16_t freePort() {
  // Port 0 makes the kernel pick an unused port. The probe closes when the function returns, which
  // leaves that port for the broker to bind.
  net::io_context io;
  net::ip::tcp::acceptor probe(io, {net::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// Tries one real connection. A TestClient constructor that throws means no, and a connection that
// succeeds is closed again on return.
bool accepts(std::uint16_t port) {
  try {
    TestClient probe(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Gives the full path from the first directory that has the program, or an empty string, on which
// the tests skip themselves.
std::string installed(const std::string& program) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/"}) {
    if (std::filesystem::exists(dir + program))
      return dir + program;
  }
  return "";
}

// A test calls start() first, since expectEveryDelivery() reads the PID of the broker held in
// broker_.
class BrokerBench : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PID in the name keeps test processes running at the same time out of each other's
    // directory.
    dir_ =
        std::filesystem::temp_directory_path() / ("seatcast-broker-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The broker goes before its directory, which holds its configuration and is Redis's working
    // directory. After a skipped test broker_ is empty and the reset does nothing.
    broker_.reset();  // stopped by its PID
    std::filesystem::remove_all(dir_);
  }

  // Starts `program` with a configuration file holding `config`.
  void start(const std::string& program, const std::string& config) {
    const std::filesystem::path file = dir_ / "broker.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the broker starts.
    std::ofstream(file) << config;
    std::vector<std::string> command{program, file.string()};
    // mosquitto takes its file after -c, giving "mosquitto -c broker.conf", while redis-server
    // takes the path alone.
    if (program.ends_with("mosquitto"))
      command.insert(command.begin() + 1, "-c");
    broker_.emplace(command);
    // A failed ASSERT leaves only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(waitUntil([&] { return accepts(port_); }, 10s)) << program << " did not listen";
  }

  // Runs the bench in `mode` and checks its report: every subscriber got
  // every message, and each message's latency figures are there.
  void expectEveryDelivery(const std::string& mode) {
    ChildProcess bench({SEATCAST_BENCH_EXE, "--mode", mode, "--port", std::to_string(port_),
                        "--clients", "20", "--events", "3", "--interval", "100", "--pid",
                        std::to_string(broker_->pid()), "--json"});
    const auto line = bench.readLine(60s);
    ASSERT_TRUE(line) << "no report";
    EXPECT_EQ(bench.waitExit(10s), 0);
    // With exceptions off, malformed text gives a discarded value, which the next check reports
    // along with the line itself.
    const nlohmann::json report = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << *line;
    EXPECT_EQ(report["mode"], mode);
    EXPECT_EQ(report["complete"], true);
    EXPECT_EQ(report["lost_connections"], 0);
    ASSERT_EQ(report["frames"].size(), 3u);
    for (const auto& frame : report["frames"]) {
      EXPECT_EQ(frame["received"], 20);
      for (const char* field : {"p50_ms", "p99_ms", "max_ms", "spread_ms"}) {
        ASSERT_TRUE(frame.contains(field)) << field;
        EXPECT_GE(frame[field].get<double>(), 0) << field;
      }
    }
    // 3 events to 20 subscribers each make 60 deliveries.
    EXPECT_EQ(report["deliveries"], 60);
    EXPECT_TRUE(report.contains("server_cpu_us_per_delivery"));
  }

  std::filesystem::path dir_;
  // GoogleTest builds a new fixture for each test, so each picks its own port.
  std::uint16_t port_ = freePort();
  std::optional<ChildProcess> broker_;
};

}  // namespace

TEST_F(BrokerBench, RedisPubSubDeliversEveryMessageToEverySubscriber) {
  const std::string program = installed("redis-server");
  if (program.empty())
    GTEST_SKIP() << "redis-server is not installed (tools/install-deps --benchmarks)";
  ASSERT_NO_FATAL_FAILURE(start(program, "port " + std::to_string(port_) +
                                             "\nbind 127.0.0.1\nsave \"\"\n" +
                                             "appendonly no\ndir " + dir_.string() + "\n"));
  expectEveryDelivery("redis");
}

TEST_F(BrokerBench, MQTTBrokerDeliversEveryMessageToEverySubscriber) {
  const std::string program = installed("mosquitto");
  if (program.empty())
    GTEST_SKIP() << "mosquitto is not installed (tools/install-deps --benchmarks)";
  // Without allow_anonymous the subscribers, which are given no credentials here, would be
  // refused.
  ASSERT_NO_FATAL_FAILURE(start(program, "listener " + std::to_string(port_) +
                                             " 127.0.0.1\npersistence false\nallow_anonymous "
                                             "true\nlog_dest none\n"));
  expectEveryDelivery("mqtt");
}
