#include "log.h"

#include <exception>
#include <mutex>
#include <utility>

#include "platform.h"

namespace {

std::mutex& logLock() {
  static std::mutex lock;
  return lock;
}

LogSink& currentSink() {
  static LogSink sink;
  return sink;
}

}  // namespace

void logLine(std::string_view line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole.append(line);
  whole.push_back('\n');
  std::lock_guard guard(logLock());
  if (currentSink()) {
    currentSink()(whole);
  } else {
    writeStandardOutput(whole);
  }
}

LogSink setLogSink(LogSink sink) {
  std::lock_guard guard(logLock());
  return std::exchange(currentSink(), std::move(sink));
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
