// Sleeping on a thread of one's own so that a stop request ends the sleep at
// once: the monitoring loop's pause, seatcast-play's clock, seatcast-web's
// look at its names file, seatcast-bench's changes. Every such sleep is one
// of these two; a thread that sleeps otherwise could not be stopped.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

// Sleeps until `when`. Returns false, at once, when `stop` is requested
// first.
inline bool sleepUntil(std::chrono::steady_clock::time_point when, std::stop_token stop) {
  std::mutex lock;
  std::condition_variable_any woken;
  std::unique_lock guard(lock);
  woken.wait_until(guard, stop, when, [] { return false; });
  return !stop.stop_requested();
}

// Sleeps for `time` (none when it is not positive); see sleepUntil.
template <class Rep, class Period>
bool sleepFor(std::chrono::duration<Rep, Period> time, std::stop_token stop) {
  const auto now = std::chrono::steady_clock::now();
  if (time <= time.zero())
    return sleepUntil(now, std::move(stop));
  return sleepUntil(now + std::chrono::ceil<std::chrono::steady_clock::duration>(time),
                    std::move(stop));
}

// A sleep that another thread can end early: a live speaker source wakes
// the monitoring loop with it, so that a change goes out at once rather
// than at the next poll. A notification while nobody sleeps ends the next
// sleep at once; several count as one.
class Wakeup {
 public:
  // From any thread.
  void notify() {
    {
      std::lock_guard guard(lock_);
      notified_ = true;
    }
    woken_.notify_all();
  }

  // Sleeps until `when` or a notification. Returns false, at once, when
  // `stop` is requested first.
  bool sleepUntil(std::chrono::steady_clock::time_point when, std::stop_token stop) {
    std::unique_lock guard(lock_);
    woken_.wait_until(guard, stop, when, [this] { return notified_; });
    notified_ = false;
    return !stop.stop_requested();
  }

 private:
  std::mutex lock_;
  std::condition_variable_any woken_;
  bool notified_ = false;
};
