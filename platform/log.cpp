#include "log.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

#include "log_file.h"
#include "platform.h"

namespace {

// Where lines go: a test's sink, else the running LogWriter, else standard
// output (or the log file) directly. Guarded by one lock, which also orders
// the lines.
struct Route {
  std::mutex lock;
  LogSink sink;
  LogWriter* writer = nullptr;
  std::shared_ptr<LogFile> file;  // instead of standard output, once set
};

Route& route() {
  static Route instance;
  return instance;
}

// The LogWriter's own output: the log file if one is set, else standard
// output. Called on the writer's thread, which holds no lock here.
void writeOut(std::string_view line) {
  std::shared_ptr<LogFile> file;
  {
    std::lock_guard guard(route().lock);
    file = route().file;
  }
  if (file) {
    file->write(line);
  } else {
    writeStandardOutput(line);
  }
}
// Every line dropped, for logLinesDropped(); LogWriter's own count starts
// again at each warning.
std::atomic<std::uint64_t> droppedLines{0};

std::string droppedWarning(std::uint64_t dropped) {
  return "⚠️ Log output was blocked: " + std::to_string(dropped) + " lines dropped\n";
}

}  // namespace

void logLine(std::string_view line) {
  std::string whole;
  if (line.size() > kLogLineBytes) {
    // Cut where a character starts, so that the line stays UTF-8.
    std::size_t keep = kLogLineBytes;
    while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80)
      --keep;
    whole.append(line.substr(0, keep));
    whole += "… (" + std::to_string(line.size() - keep) + " bytes cut)";
  } else {
    whole.reserve(line.size() + 1);
    whole.append(line);
  }
  whole.push_back('\n');
  Route& to = route();
  std::lock_guard guard(to.lock);
  if (to.sink) {
    to.sink(whole);
  } else if (to.writer != nullptr) {
    to.writer->queue(std::move(whole));
  } else if (to.file) {
    to.file->write(whole);
  } else {
    writeStandardOutput(whole);
  }
}

std::optional<Error> logToFile(const LogFileOptions& options, bool openNow) {
  std::shared_ptr<LogFile> file;
  if (!options.path.empty())
    file = std::make_shared<LogFile>(options, writeStandardOutput);
  if (file && openNow) {
    if (std::optional<Error> error = file->open())
      return error;
  }
  std::lock_guard guard(route().lock);
  route().file = std::move(file);
  return std::nullopt;
}

std::uint64_t logLinesDropped() {
  return droppedLines.load(std::memory_order_relaxed);
}

LogWriter::LogWriter(std::size_t limit, std::size_t byteLimit)
    : LogWriter(writeOut, limit, byteLimit) {}

LogWriter::LogWriter(Output output, std::size_t limit, std::size_t byteLimit)
    : output_(std::move(output)), limit_(limit), byteLimit_(byteLimit) {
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

bool LogWriter::flush(std::chrono::milliseconds limit) {
  std::unique_lock guard(lock_);
  const std::uint64_t target = accepted_;
  return written_.wait_for(guard, limit, [&] { return done_ >= target || !thread_.joinable(); });
}

void LogWriter::flush() {
  std::unique_lock guard(lock_);
  const std::uint64_t target = accepted_;
  written_.wait(guard, [&] { return done_ >= target || !thread_.joinable(); });
}

void LogWriter::queue(std::string&& whole) {
  {
    std::lock_guard guard(lock_);
    if (lines_.size() >= limit_ || bytes_ + whole.size() > byteLimit_) {
      ++dropped_;
      droppedLines.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The warning goes where the lines went missing, before this one.
    if (dropped_ > 0) {
      lines_.push_back(droppedWarning(dropped_));
      bytes_ += lines_.back().size();
      dropped_ = 0;
      ++accepted_;
    }
    bytes_ += whole.size();
    lines_.push_back(std::move(whole));
    ++accepted_;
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
      bytes_ -= line.size();
      fromQueue = true;
    } else if (dropped_ > 0) {
      // Nothing came after the lost lines: say so now that the output moves.
      line = droppedWarning(std::exchange(dropped_, 0));
    } else {
      return;  // stopping, and everything is written
    }
    guard.unlock();
    output_(line);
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

void logTaskFailure(std::exception_ptr failure) {
  if (!failure)
    return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logLine(std::string("⚠️ Task ended by an exception: ") + e.what());
  } catch (...) {
    logLine("⚠️ Task ended by an exception");
  }
}
