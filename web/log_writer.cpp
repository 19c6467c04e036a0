/*
 * Passes log lines through a bounded queue to one thread that writes them. add() appends under
 * lock_ and wakes run(), which swaps out the whole queue and writes it as one text with the lock
 * released. The destructor sets ending_ and joins; run() returns only once the queue is empty, so
 * queued lines still get written.
 */
#include "log_writer.h"

#include <utility>

#include "web_process.h"

// thread_ is declared last, so the lock and the queue exist before run() uses them.
LogWriter::LogWriter(std::size_t limit) : limit_(limit), thread_([this] { run(); }) {}

LogWriter::~LogWriter() {
  {
    std::lock_guard hold(lock_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void LogWriter::add(std::string line) {
  {
    std::lock_guard hold(lock_);
    if (lines_.size() >= limit_) {
      ++dropped_;
      return;
    }
    lines_.push_back(std::move(line));
  }
  wake_.notify_one();
}

void LogWriter::run() {
  std::unique_lock hold(lock_);
  for (;;) {
    wake_.wait(hold, [this] { return ending_ || !lines_.empty(); });
    if (lines_.empty())
      return;  // ending, and everything written
    std::deque<std::string> batch;
    batch.swap(lines_);
    const std::size_t dropped = std::exchange(dropped_, 0);
    hold.unlock();  // the output may block; the I/O thread must not wait on it
    std::string text;
    for (const std::string& line : batch)
      text += line + "\n";
    if (dropped > 0)
      text += "⚠️ Log output was blocked: " + std::to_string(dropped) + " lines dropped\n";
    writeOutput(text);
    hold.lock();
  }
}
