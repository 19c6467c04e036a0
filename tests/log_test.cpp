#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "test_support.h"

namespace {

// An output that writes only as many lines as it has been allowed to, and
// blocks in the write of the next one, as a pipe nobody reads does.
class GatedOutput {
 public:
  ~GatedOutput() { allow(1000000); }

  LogWriter::Output output() {
    return [this](std::string_view line) {
      std::unique_lock guard(lock_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(guard, [this] { return permits_ > 0; });
      --permits_;
      written_.emplace_back(line.substr(0, line.size() - 1));
      changed_.notify_all();
    };
  }
  void allow(int lines) {
    std::lock_guard guard(lock_);
    permits_ += lines;
    changed_.notify_all();
  }
  // Waits until the writer is inside its `n`th write.
  bool waitEntered(int n) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 5s, [&] { return entered_ >= n; });
  }
  std::vector<std::string> written() {
    std::lock_guard guard(lock_);
    return written_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int permits_ = 0;
  int entered_ = 0;
  std::vector<std::string> written_;
};

}  // namespace

// Whoever logs never waits for a blocked output: lines beyond the bound are
// dropped, and the writer reports how many exactly where they went missing,
// before the next line it writes.
TEST(LogWriter, ABlockedOutputCostsLinesNotTimeAndTheLossIsReportedInPlace) {
  GatedOutput gate;
  LogWriter writer(gate.output(), 4);
  logLine("1");
  ASSERT_TRUE(gate.waitEntered(1));  // blocked writing "1"
  // 2 to 5 wait in the queue; 6 to 10 are dropped. A call that waited for
  // the output would never return here.
  for (int i = 2; i <= 10; ++i)
    logLine(std::to_string(i));

  gate.allow(1);  // "1" out; the writer blocks on "2", and room opens up
  ASSERT_TRUE(gate.waitEntered(2));
  logLine("11");
  gate.allow(100);
  writer.flush();
  EXPECT_EQ(gate.written(),
            (std::vector<std::string>{"1", "2", "3", "4", "5",
                                      "⚠️ Log output was blocked: 5 lines dropped", "11"}));
}

// With nothing logged after the loss, the report comes as soon as the output
// takes lines again.
TEST(LogWriter, ReportsALossAtTheEndOnceTheOutputMoves) {
  GatedOutput gate;
  LogWriter writer(gate.output(), 2);
  logLine("a");
  ASSERT_TRUE(gate.waitEntered(1));
  for (const char* line : {"b", "c", "d", "e"})
    logLine(line);
  gate.allow(100);
  ASSERT_TRUE(gate.waitEntered(4));
  ASSERT_TRUE(waitUntil([&] { return gate.written().size() == 4; }));
  EXPECT_EQ(gate.written(), (std::vector<std::string>{
                                "a", "b", "c", "⚠️ Log output was blocked: 2 lines dropped"}));
}

// Long lines take the memory of many short ones: the queue is bounded in
// bytes as well, and a line longer than kLogLineBytes is cut, at a
// character's start, saying how much was cut.
TEST(LogWriter, LongLinesAreCutAndTheQueueIsBoundedInBytesToo) {
  GatedOutput gate;
  LogWriter writer(gate.output(), 100, 3 * kLogLineBytes);
  logLine("first");
  ASSERT_TRUE(gate.waitEntered(1));
  // "é" is two bytes: the cut may not split one.
  std::string huge = "x";
  for (std::size_t i = 0; i < kLogLineBytes; ++i)
    huge += "é";
  for (int i = 0; i < 5; ++i)
    logLine(huge);  // each cut to about kLogLineBytes: two fit, three are dropped
  logLine("short");
  gate.allow(100);
  writer.flush();
  const std::vector<std::string> written = gate.written();
  ASSERT_EQ(written.size(), 5u);
  // "x" and 8191 "é" fit in kLogLineBytes; the next "é" would be split.
  const std::size_t kept = kLogLineBytes - 1;
  const std::string suffix = "… (" + std::to_string(huge.size() - kept) + " bytes cut)";
  EXPECT_EQ(written[1].size(), kept + suffix.size());
  EXPECT_TRUE(written[1].compare(0, kept, huge, 0, kept) == 0) << "not the line's start";
  EXPECT_EQ(written[1].substr(kept), suffix);
  EXPECT_TRUE(written[2] == written[1]);
  EXPECT_EQ(written[3], "⚠️ Log output was blocked: 3 lines dropped");
  EXPECT_EQ(written[4], "short");
}

// Lines from many threads reach the output whole, each thread's in the order
// it logged them, and the writer's end writes whatever is still queued.
TEST(LogWriter, LinesFromManyThreadsArriveWholeAndInOrderAndNoneIsLeftAtTheEnd) {
  std::mutex lock;
  std::vector<std::string> written;
  {
    LogWriter writer(
        [&](std::string_view line) {
          std::this_thread::sleep_for(std::chrono::microseconds(20));  // a slow reader
          std::lock_guard guard(lock);
          written.emplace_back(line);
        },
        kLogQueueLines);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 500; ++i)
          logLine("thread " + std::to_string(t) + " line " + std::to_string(i));
      });
    }
    for (auto& thread : threads)
      thread.join();
  }  // ends the writer with lines still queued
  ASSERT_EQ(written.size(), 2000u);
  int next[4] = {0, 0, 0, 0};
  for (const std::string& line : written) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d\n", &t, &i), 2) << line;
    ASSERT_EQ(line.back(), '\n');
    ASSERT_TRUE(t >= 0 && t < 4) << line;
    EXPECT_EQ(i, next[t]++) << line;
  }
}
