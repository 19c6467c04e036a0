#include "io_thread.h"
#include "net.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "log.h"

void refuseToWaitOnTheIOThread(const net::io_context::executor_type& executor) {
  if (!executor.running_in_this_thread())
    return;
  logLine("❌ A wait for the I/O thread was made on the I/O thread, which it would block for ever");
  std::abort();
}

bool sleepUntil(std::chrono::steady_clock::time_point when, std::stop_token stop) {
  std::mutex lock;
  std::condition_variable_any woken;
  std::unique_lock guard(lock);
  woken.wait_until(guard, stop, when, [] { return false; });
  return !stop.stop_requested();
}

void Wakeup::notify() {
  {
    std::lock_guard guard(lock_);
    notified_ = true;
  }
  woken_.notify_all();
}

bool Wakeup::sleepUntil(std::chrono::steady_clock::time_point when, std::stop_token stop) {
  std::unique_lock guard(lock_);
  woken_.wait_until(guard, stop, when, [this] { return notified_; });
  notified_ = false;
  return !stop.stop_requested();
}
