#include "task_group.h"

#include <system_error>

std::string TaskGroup::start(std::function<void()> task) {
  std::unique_lock lock(lock_);
  joinFinished(lock);
  const std::uint64_t id = nextTask_++;
  try {
    // The new thread cannot pass the lock below before its handle is stored.
    running_.emplace(id, std::thread([this, id, task = std::move(task)]() mutable {
                       task();
                       // Whatever the task captured goes before the task
                       // counts as ended, so waitAll() really means "done".
                       task = nullptr;
                       std::lock_guard done(lock_);
                       finished_.push_back(std::move(running_.at(id)));
                       running_.erase(id);
                       changed_.notify_all();
                     }));
  } catch (const std::system_error& e) {
    return e.what();
  }
  return {};
}

void TaskGroup::waitAll() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return running_.empty(); });
  joinFinished(lock);
}

std::size_t TaskGroup::running() {
  std::lock_guard guard(lock_);
  return running_.size();
}

void TaskGroup::joinFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> done = std::move(finished_);
  finished_.clear();
  // A finished thread only has to return from its function; it needs the
  // lock no more, but joining outside it keeps start() from waiting on that.
  lock.unlock();
  for (std::thread& thread : done)
    thread.join();
  lock.lock();
}
