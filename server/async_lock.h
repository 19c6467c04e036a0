// A lock for coroutines on one I/O thread, held across co_await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <utility>

#include "net.h"

// A std::mutex held across a co_await deadlocks the thread at the next
// locker; this lock suspends the coroutine instead. Waiters get the lock in
// the order they asked for it: unlock() hands it straight to the first of
// them, so nobody can overtake a waiter between the release and its wake-up.
// Not re-entrant. Every call is made on the executor's (one) thread.
class AsyncLock {
 public:
  explicit AsyncLock(net::any_io_executor executor) : executor_(std::move(executor)) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Holds the lock until it is destroyed; a scope guard.
  class [[nodiscard]] Guard {
   public:
    explicit Guard(AsyncLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { release(); }

    // Releases early; the destructor then does nothing.
    void release() {
      if (lock_ != nullptr)
        std::exchange(lock_, nullptr)->unlock();
    }

   private:
    AsyncLock* lock_;
  };

  // Completes once the lock is this caller's, at once when it is free.
  net::awaitable<Guard> lock();

  bool locked() const { return locked_; }

 private:
  void unlock();

  net::any_io_executor executor_;
  bool locked_ = false;
  // Each waiter's gate: a timer that never expires, cancelled by unlock()
  // to wake that waiter, which then owns the lock.
  std::deque<net::steady_timer*> waiters_;
};
