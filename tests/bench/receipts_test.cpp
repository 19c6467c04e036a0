// The receipts of a run and the report made of them: which frames count,
// their figures, and the two forms the report is printed in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "receipts.h"
#include "time_stamp.h"
#include "utf16.h"

namespace {

constexpr double kStart = 1'800'000'000;  // whole seconds: stamps read back exactly

std::string stampAt(double seconds) {
  using namespace std::chrono;
  const auto when =
      system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(seconds)));
  return formatTimeStamp(when, hours(1));
}

// A document as the client receives it, in UTF-16LE with its byte-order mark.
std::string payloadStamped(double seconds) {
  return toUTF16LEString(R"(<?xml version="1.0" encoding="utf-8"?><SeatActivity Version="1" )"
                         R"(TimeStamp=")" +
                         stampAt(seconds) + R"(" Topic="Seat" />)");
}

}  // namespace

TEST(Receipts, FiguresForTheFirstFramesInTimeStampOrder) {
  Receipts receipts;
  std::mt19937 random(7);
  // Frame at +1 s: 100 clients, 1 to 100 ms late, in no particular order.
  std::vector<double> lateness;
  for (int ms = 1; ms <= 100; ++ms)
    lateness.push_back(ms / 1000.0);
  std::shuffle(lateness.begin(), lateness.end(), random);
  for (double late : lateness)
    receipts.record(payloadStamped(kStart + 1), 3, kStart + 1 + late, kStart);
  // Frames at +2 s (99 clients) and +3 s (100 clients, all 5 ms late),
  // recorded before the earlier one's last receipt.
  for (int i = 0; i < 100; ++i) {
    if (i < 99)
      receipts.record(payloadStamped(kStart + 2), 5, kStart + 2.004, kStart);
    receipts.record(payloadStamped(kStart + 3), 5, kStart + 3.005, kStart);
  }
  // Sent before the clients had settled, or with no time stamp: not counted.
  receipts.record(payloadStamped(kStart - 1), 5, kStart + 0.5, kStart);
  receipts.record(toUTF16LEString("<SeatActivity />"), 5, kStart + 0.5, kStart);

  EXPECT_EQ(receipts.early, 1u);
  EXPECT_EQ(receipts.receivedByAll(100), 2u);
  EXPECT_EQ(receipts.receivedByAll(99), 3u);

  const std::vector<FrameFigures> figures = frameFigures(receipts, 2);
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(figures[0].stamp, stampAt(kStart + 1));
  EXPECT_EQ(figures[0].type, 3u);
  EXPECT_EQ(figures[0].received, 100u);
  EXPECT_NEAR(figures[0].p50Ms, 50, 1e-3);
  EXPECT_NEAR(figures[0].p99Ms, 99, 1e-3);
  EXPECT_NEAR(figures[0].maxMs, 100, 1e-3);
  EXPECT_NEAR(figures[0].spreadMs, 99, 1e-3);
  EXPECT_EQ(figures[1].stamp, stampAt(kStart + 2));
  EXPECT_EQ(figures[1].received, 99u);
  EXPECT_NEAR(figures[1].p99Ms, 4, 1e-3);
  EXPECT_NEAR(figures[1].spreadMs, 0, 1e-3);
}

TEST(Report, TheTableAndTheJSONCarryTheSameFigures) {
  Report report;
  report.mode = "redis";
  report.clients = 100;
  report.connectSeconds = 1.5;
  report.lostConnections = 2;
  report.overheadMs = 3.25;
  report.frames = {{stampAt(kStart + 1), 5, 100, 1.5, 2.5, 3.5, 4.5},
                   {stampAt(kStart + 2), 3, 98, 10, 20, 30, 40}};
  const std::string stamp = stampAt(kStart + 1);

  // Without the server's process: no server figures in either form.
  nlohmann::json json = toJson(report);
  std::string table = toTable(report);
  for (const char* key : {"deliveries", "server_cpu_ms", "server_rss_kib_before"})
    EXPECT_FALSE(json.contains(key)) << key;
  EXPECT_EQ(table.find("server:"), std::string::npos) << table;

  ProcessStats before, during, after;
  before.rssKiB = 1000;
  before.threads = 2;
  during.rssKiB = 1160;
  during.threads = 3;
  during.cpuNanoseconds = 1'000'000'000;
  after.cpuNanoseconds = during.cpuNanoseconds + 19'800'000;
  report.server = serverFigures(before, during, after, report.deliveries());
  json = toJson(report);
  table = toTable(report);
  SCOPED_TRACE(table);

  EXPECT_EQ(json["mode"], "redis");
  EXPECT_EQ(json["clients"], 100);
  EXPECT_EQ(json["lost_connections"], 2);
  EXPECT_EQ(json["complete"], false);
  EXPECT_EQ(json["overhead_ms_per_round"], 3.25);
  ASSERT_EQ(json["frames"].size(), 2u);
  EXPECT_EQ(json["frames"][0]["stamp"], stamp);
  EXPECT_EQ(json["frames"][0]["type"], 5);
  EXPECT_EQ(json["frames"][1]["received"], 98);
  EXPECT_EQ(json["frames"][1]["p99_ms"], 20.0);
  EXPECT_EQ(json["deliveries"], 198);
  EXPECT_EQ(json["server_rss_kib_during"], 1160);
  EXPECT_EQ(json["server_threads_during"], 3);
  EXPECT_NEAR(json["server_cpu_ms"].get<double>(), 19.8, 1e-9);
  EXPECT_NEAR(json["server_cpu_us_per_delivery"].get<double>(), 100, 1e-9);

  for (const std::string& line :
       {std::string("clients 100, connected in 1.50 s, 2 connections lost\n"),
        std::string("server: 1000 KiB, 2 threads before; 1160 KiB, 3 threads with clients (1.60 "
                    "KiB per client); 19.8 ms CPU for 198 deliveries (100.000 us each)\n"),
        std::string("tool overhead: 3.25 ms to handle 100 receipts\n"),
        stamp + " 5" + std::string(40 - stamp.size() - 2, ' ') +
            "    100/100        1.50     2.50     3.50      4.50\n"}) {
    EXPECT_NE(table.find(line), std::string::npos) << line;
  }
  EXPECT_NE(table.find("     98/100       10.00    20.00    30.00     40.00\n"), std::string::npos);
}
