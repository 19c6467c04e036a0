// The one way for another thread onto the I/O thread, and the one sleep that
// a stop request ends early. The monitoring loop, seatcast-play's player and
// the tests use them; nothing else crosses threads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <future>
#include <mutex>
#include <stop_token>
#include <utility>

#include "net.h"

// Called on the I/O thread, a wait for the I/O thread would wait for ever:
// prints why and aborts instead.
void refuseToWaitOnTheIOThread(const net::io_context::executor_type& executor);

// Runs `task` on `executor`'s thread and waits until it has finished; returns
// its result, or rethrows what it threw. Never call it on that thread itself
// (it aborts there).
template <class T>
T runOnIOThread(const net::io_context::executor_type& executor, net::awaitable<T> task) {
  refuseToWaitOnTheIOThread(executor);
  // A promise of its own rather than net::use_future, whose completion runs
  // on Asio's system thread pool and would start those threads.
  std::promise<T> promise;
  auto future = promise.get_future();
  net::co_spawn(executor, std::move(task), [&promise](std::exception_ptr failure, auto... value) {
    if (failure) {
      promise.set_exception(failure);
    } else {
      promise.set_value(std::move(value)...);
    }
  });
  return future.get();
}

// The same for a plain function, run on the I/O thread as it is.
template <class F>
auto runOnIOThread(const net::io_context::executor_type& executor, F function)
    -> decltype(function()) {
  refuseToWaitOnTheIOThread(executor);
  std::packaged_task<decltype(function())()> task(std::move(function));
  auto result = task.get_future();
  // Wrapped: Asio would take a packaged_task itself for a completion token.
  net::post(executor, [&task] { task(); });
  return result.get();
}

// Sleeps until `when`. Returns false, at once, when `stop` is requested
// first.
bool sleepUntil(std::chrono::steady_clock::time_point when, std::stop_token stop);

// A sleep that another thread can end early: a live speaker source wakes
// the monitoring loop with it, so that a change goes out at once rather
// than at the next poll. A notification while nobody sleeps ends the next
// sleep at once; several count as one.
class Wakeup {
 public:
  // From any thread.
  void notify();
  // Sleeps until `when` or a notification. Returns false, at once, when
  // `stop` is requested first.
  bool sleepUntil(std::chrono::steady_clock::time_point when, std::stop_token stop);

 private:
  std::mutex lock_;
  std::condition_variable_any woken_;
  bool notified_ = false;
};
