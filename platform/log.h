// The program's log: one line per event on standard output, or in a file
// instead (--log, log_file.h).
//
// A log line never waits for standard output. Whoever reads the log (a pipe,
// a terminal, the journal, a Windows console in selection mode) can stop
// reading at any time, and a write to it then blocks; were that write made on
// the I/O thread, every client would stall with it. So lines go into a
// bounded queue, and a thread of their own (LogWriter) writes them out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// How many lines may wait for a blocked standard output before new ones are
// dropped: about 500 KB of connect and disconnect lines, several times the
// burst of a few thousand clients connecting at once.
inline constexpr std::size_t kLogQueueLines = 10000;
// And how many bytes of text: a few lines of the longest kind must not pile
// up the memory of ten thousand.
inline constexpr std::size_t kLogQueueBytes = 4u << 20;
// The longest line printed: a longer one (an error text from a speaker
// source, say) is cut there and ends with "… (N bytes cut)".
inline constexpr std::size_t kLogLineBytes = 16u << 10;

// Prints `line` followed by a line break. The line is formed whole and
// reaches the output in one write, in the order of the calls across all
// threads, as soon as the output takes it. While a LogWriter lives, this only
// queues the line and returns; before it starts and after it ends, the line
// is written here and now. A line that finds the queue full is dropped (and
// counted); one longer than kLogLineBytes is cut. Running out of memory ends
// the process (platform.h).
void logLine(std::string_view line);

// How many lines were dropped since the process started, each because a
// blocked output's queue was full: a program's figures tell it. Any thread.
std::uint64_t logLinesDropped();

// Writes the queued lines to standard output (or the log file, once
// logToFile() has set one) on a thread of its own. The
// program makes one after ProcessSetup and keeps it for the life of the
// process; there is at most one at a time.
class LogWriter {
 public:
  // Writes one whole line (line break included); may block for as long as
  // it likes. A line it cannot write is lost: there is nowhere to report it.
  // Never throws.
  using Output = std::function<void(std::string_view)>;

  // Starts the thread. From now on logLine() queues for it, at most `limit`
  // lines and `byteLimit` bytes. Should the thread not start, logLine() goes
  // on writing directly.
  explicit LogWriter(std::size_t limit = kLogQueueLines, std::size_t byteLimit = kLogQueueBytes);
  // The same with another output, for tests.
  LogWriter(Output output, std::size_t limit, std::size_t byteLimit = kLogQueueBytes);
  // Writes everything still queued, waiting for the output as long as it
  // takes (so a fatal line is out before the process ends), then ends the
  // thread.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Returns once every line queued before the call has been written.
  void flush();
  // The same, but gives up after `limit`: false then.
  bool flush(std::chrono::milliseconds limit);

 private:
  friend void logLine(std::string_view line);

  // Queues `whole` (a line with its line break), or drops and counts it when
  // it would pass either limit. Never blocks on the output.
  void queue(std::string&& whole);
  void run();

  Output output_;
  std::size_t limit_;
  std::size_t byteLimit_;
  std::size_t bytes_ = 0;  // of the lines queued
  std::mutex lock_;
  std::condition_variable queued_;   // a line (or the end) for the thread
  std::condition_variable written_;  // progress, for flush()
  std::deque<std::string> lines_;
  // Lines lost since the last one queued; reported where they went missing,
  // just before the next line written.
  std::uint64_t dropped_ = 0;
  std::uint64_t accepted_ = 0;  // lines queued so far (warnings included)
  std::uint64_t done_ = 0;      // of those, how many were written
  bool stopping_ = false;
  std::thread thread_;
};

// Replaces where lines go and returns the previous sink; an empty function
// restores the normal way (LogWriter or standard output). Tests use it to
// capture the log. The sink is called at once, on the logging thread, under
// the log's lock, one line at a time, with the line break included.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

// The completion handler of every task started with co_spawn. Tasks handle
// their own failures; an exception that escapes one all the same (a fault
// of ours) is printed here instead of leaving the I/O thread's run loop and
// ending the process.
void logTaskFailure(std::exception_ptr failure);
