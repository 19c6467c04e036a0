/*
 * Gathers a process's figures from three places under /proc/PID, where only a status file that
 * cannot be opened is an error; an unreadable fd or task directory just leaves its figure unset or
 * short.
 */
#include "proc_stats.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

Result<ProcessStats> readProcessStats(long pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid);
  std::ifstream status(dir / "status");
  if (!status) {
    const int why = errno;  // set by the C library's open
    return Error{"read " + (dir / "status").string(), {why, std::generic_category()}};
  }
  ProcessStats stats;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      stats.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0)
      stats.threads = std::atol(line.c_str() + 8);
  }
  std::error_code error;
  long descriptors = 0;
  for (std::filesystem::directory_iterator entry(dir / "fd", error), end; !error && entry != end;
       entry.increment(error)) {
    ++descriptors;
  }
  if (!error)
    stats.descriptors = descriptors;
  // Constructing the iterator sets `error` afresh, so an fd directory that could not be read does
  // not keep the threads from being summed.
  for (std::filesystem::directory_iterator task(dir / "task", error), end; !error && task != end;
       task.increment(error)) {
    std::ifstream schedstat(task->path() / "schedstat");
    std::int64_t ns = 0;
    // The first number is the thread's time on a CPU; a thread that ended since it was listed
    // yields none and adds nothing.
    if (schedstat >> ns)
      stats.cpuNanoseconds += ns;
  }
  return stats;
}
