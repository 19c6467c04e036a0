// Threads that run on their own but can still be waited for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Starts fire-and-forget threads and keeps hold of them, so that whoever owns
// the group can wait for all of them to end before the state they use goes
// away. A finished thread is joined by the next start() or by waitAll(), so
// a long-running server does not collect dead threads.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { waitAll(); }

  // Runs `task` on a new thread. Returns the empty string, or the reason the
  // thread could not be started (the task then does not run).
  std::string start(std::function<void()> task);

  // Blocks until every started task has returned, then joins them all.
  void waitAll();

  // How many tasks have been started and not yet returned.
  std::size_t running();

 private:
  void joinFinished(std::unique_lock<std::mutex>& lock);

  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t nextTask_ = 0;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
};
