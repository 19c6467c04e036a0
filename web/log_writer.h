// The log: lines handed over from the I/O thread without blocking it, and
// written to standard output by a thread of its own, in order. A reader that
// stops reading costs memory up to a limit; beyond it lines are dropped and
// counted, and the count is written once the output moves again.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

class LogWriter {
 public:
  explicit LogWriter(std::size_t limit = 10000);
  ~LogWriter();  // writes what waits, then ends the thread
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues `line` (without its line break); never waits for the output.
  void add(std::string line);

 private:
  void run();

  const std::size_t limit_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::string> lines_;
  std::size_t dropped_ = 0;
  bool ending_ = false;
  std::thread thread_;
};
