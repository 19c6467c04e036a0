#include "log.h"

#include <new>
#include <system_error>
#include <utility>

#include "platform.h"

namespace {

// Where lines go: a test's sink, else the running LogWriter, else standard
// output directly. Guarded by one lock, which also orders the lines.
struct Route {
  std::mutex lock;
  LogSink sink;
  LogWriter* writer = nullptr;
};

Route& route() {
  static Route instance;
  return instance;
}

std::string droppedWarning(std::uint64_t dropped) {
  return "⚠️ Log output was blocked: " + std::to_string(dropped) + " lines dropped\n";
}

}  // namespace

void logLine(std::string_view line) {
  std::string whole;
  bool formed = true;
  try {
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
  } catch (const std::bad_alloc&) {
    formed = false;
  }
  Route& to = route();
  std::lock_guard guard(to.lock);
  if (to.sink) {
    if (formed)
      to.sink(whole);
  } else if (to.writer != nullptr) {
    to.writer->queue(formed ? std::move(whole) : std::string());
  } else if (formed) {
    writeStandardOutput(whole);
  }
}

LogWriter::LogWriter(std::size_t limit) : LogWriter(writeStandardOutput, limit) {}

LogWriter::LogWriter(Output output, std::size_t limit) : output_(std::move(output)), limit_(limit) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return;  // logLine() keeps writing directly
  }
  std::lock_guard guard(route().lock);
  route().writer = this;
}

LogWriter::~LogWriter() {
  {
    // Unregistering comes first: once this lock is released, no logLine() call can still be inside
    // queue() or reach this object.
    std::lock_guard guard(route().lock);
    if (route().writer == this)
      route().writer = nullptr;
  }
  if (!thread_.joinable())
    return;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  queued_.notify_one();
  thread_.join();
}

void LogWriter::flush() {
  std::unique_lock guard(lock_);
  const std::uint64_t target = accepted_;
  written_.wait(guard, [&] { return done_ >= target || !thread_.joinable(); });
}

// An empty `whole` is a line that could not be formed: it only counts.
void LogWriter::queue(std::string&& whole) noexcept {
  {
    std::lock_guard guard(lock_);
    if (whole.empty() || lines_.size() >= limit_) {
      ++dropped_;
      return;
    }
    try {
      // The warning goes where the lines went missing, before this one.
      if (dropped_ > 0) {
        lines_.push_back(droppedWarning(dropped_));
        dropped_ = 0;
        ++accepted_;
      }
      lines_.push_back(std::move(whole));
      ++accepted_;
    } catch (const std::bad_alloc&) {
      ++dropped_;
      return;
    }
  }
  queued_.notify_one();
}

void LogWriter::run() {
  std::unique_lock guard(lock_);
  for (;;) {
    queued_.wait(guard, [this] { return !lines_.empty() || dropped_ > 0 || stopping_; });
    std::string line;
    bool fromQueue = false;
    if (!lines_.empty()) {
      line = std::move(lines_.front());
      lines_.pop_front();
      fromQueue = true;
    } else if (dropped_ > 0) {
      // Nothing came after the lost lines: say so now that the output moves.
      const std::uint64_t dropped = std::exchange(dropped_, 0);
      try {
        line = droppedWarning(dropped);
      } catch (const std::bad_alloc&) {
        // The report itself is lost; the lines are lost either way.
      }
    } else {
      return;  // stopping, and everything is written
    }
    guard.unlock();
    if (!line.empty()) {
      try {
        output_(line);
      } catch (...) {
        // An output that fails loses the line, not the thread.
      }
    }
    guard.lock();
    if (fromQueue) {
      ++done_;
      written_.notify_all();
    }
  }
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard guard(route().lock);
  return std::exchange(route().sink, std::move(sink));
}

void logTaskFailure(std::exception_ptr failure) noexcept {
  if (!failure)
    return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    try {
      logLine(std::string("⚠️ Task ended by an exception: ") + e.what());
    } catch (...) {
      // Out of memory for the line itself: nothing more can be done.
    }
  } catch (...) {
    try {
      logLine("⚠️ Task ended by an exception");
    } catch (...) {
    }
  }
}
