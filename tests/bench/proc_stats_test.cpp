// The /proc figures, read from this test's own process while it changes
// each of them by a known amount.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "proc_stats.h"
#include "socket.h"
#include "test_support.h"

TEST(ProcessStats, FollowThreadsDescriptorsMemoryAndCPUTime) {
  const long self = ::getpid();
  const Result<ProcessStats> before = readProcessStats(self);
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->descriptors);

  std::vector<Descriptor> opened;
  for (int i = 0; i < 5; ++i)
    opened.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  constexpr std::size_t kTouched = 64 << 20;
  void* memory =
      ::mmap(nullptr, kTouched, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  std::memset(memory, 1, kTouched);
  std::atomic<bool> stop = false;
  std::thread spinner([&] {
    while (!stop) {
    }
  });
  // The spinner's CPU time shows within a few scheduler ticks.
  Result<ProcessStats> during = readProcessStats(self);
  const bool burned = waitUntil([&] {
    during = readProcessStats(self);
    return during && during->cpuNanoseconds - before->cpuNanoseconds >= 50'000'000;
  });
  stop = true;
  spinner.join();
  ::munmap(memory, kTouched);
  // Sanitizers start helper threads of their own at a time of their
  // choosing, so the spinner is counted against the process after it ended.
  const Result<ProcessStats> after = readProcessStats(self);

  ASSERT_TRUE(during);
  ASSERT_TRUE(after);
  EXPECT_TRUE(burned) << "CPU time " << before->cpuNanoseconds << " -> " << during->cpuNanoseconds
                      << " ns";
  EXPECT_EQ(during->threads, after->threads + 1);
  ASSERT_TRUE(during->descriptors);
  EXPECT_EQ(*during->descriptors, *before->descriptors + 5);
  EXPECT_GE(during->rssKiB - before->rssKiB, 60 << 10) << "with 64 MiB touched";
}

TEST(ProcessStats, AProcessThatIsNotThereIsAnErrorNamingTheFile) {
  const Result<ProcessStats> stats = readProcessStats(999'999'999);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().operation, "read /proc/999999999/status");
  EXPECT_EQ(stats.error().code, std::errc::no_such_file_or_directory);
}
