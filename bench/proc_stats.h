// A process's figures as Linux's /proc shows them from outside: what
// seatcast-bench reports of the server it measures, and what the fault tests
// watch in the server they torment.
#pragma once

#include <cstdint>
#include <optional>

#include "result.h"

struct ProcessStats {
  long rssKiB = 0;
  long threads = 0;
  // Open descriptors; nothing when /proc/PID/fd is not ours to read (the
  // process of another user).
  std::optional<long> descriptors;
  // CPU time, user and system, of the threads running now, to the
  // nanosecond (schedstat, far finer than the clock ticks of
  // /proc/PID/stat); the time of threads that have ended is not in it.
  std::int64_t cpuNanoseconds = 0;
};

// The figures of process `pid`. Fails, naming the file, when the process is
// not there (any more).
Result<ProcessStats> readProcessStats(long pid);
