#include "async_lock.h"
#include "net.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

net::awaitable<AsyncLock::Guard> AsyncLock::lock() {
  if (!locked_) {
    locked_ = true;
    co_return Guard(*this);
  }
  net::steady_timer gate(executor_, net::steady_timer::time_point::max());
  waiters_.push_back(&gate);
  // Should this coroutine be destroyed while it waits (its I/O context being
  // destroyed), its gate leaves the queue with it.
  struct Leave {
    std::deque<net::steady_timer*>& waiters;
    net::steady_timer* gate;
    ~Leave() { std::erase(waiters, gate); }
  } leave{waiters_, &gate};
  co_await gate.async_wait(net::as_tuple(net::use_awaitable));
  // Only unlock() cancels a gate, and it has handed the lock over: locked_
  // stayed true on the way.
  co_return Guard(*this);
}

void AsyncLock::unlock() {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  net::steady_timer* next = waiters_.front();
  waiters_.pop_front();
  next->cancel();
}
