// The one way for another thread to run a task on the I/O thread and wait
// for it, and the check that what only the I/O thread may touch runs there.
// The registry's broadcast from the monitoring loop, seatcast-play's stage
// (stage.h) and the tests wait so; nothing else waits for the I/O thread.
// (The sleeps that a stop request ends early are in sleep.h.)
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>
#include <utility>

#include "net.h"

// Called on the I/O thread, a wait for the I/O thread would wait for ever:
// prints why and aborts instead.
void refuseToWaitOnTheIOThread(const net::io_context::executor_type& executor);

// Called off the I/O thread, what only the I/O thread may touch would race
// with it: prints `what` and aborts instead.
void requireTheIOThread(const net::io_context::executor_type& executor, const char* what);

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
