// Accepting connections, and the task that serves each one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "client_registry.h"
#include "platform.h"
#include "task_group.h"

// Size of the buffer each connection task reads (and discards) into.
inline constexpr std::size_t kReadBufferSize = 1024;

// The body of one connection task: registers `conn`, reads and discards
// whatever the client sends until the read fails or the peer closes, then
// unregisters it, on every way out.
void handleClientConnection(Server& server, std::shared_ptr<Connection> conn);

// Accepts connections on `listener` and gives each a task of its own.
// The program runs it for ever; tests stop it and wait for it to wind down.
class AcceptLoop {
 public:
  AcceptLoop(Server& server, Listener& listener)
      : AcceptLoop(
            server, [&listener] { return listener.accept(); },
            [&listener] { listener.shutdown(); }) {}

  // The same loop around any source of connections: `accept` waits for the
  // next one, `interrupt` makes a waiting `accept` return. Tests use it to
  // play a listener that keeps failing.
  AcceptLoop(Server& server, std::function<AcceptResult()> accept, std::function<void()> interrupt)
      : server_(server), accept_(std::move(accept)), interrupt_(std::move(interrupt)) {}
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Closes every connection it accepted and waits for their tasks to end.
  // run() must have returned before.
  ~AcceptLoop();

  // Accepts until stop(). A failed accept is printed and retried at once,
  // unless resources ran out: then it pauses 5 ms, doubling up to 1 s, so
  // that a full descriptor table cannot spin a core and flood the log.
  void run();

  // Makes run() return soon; safe from any thread.
  void stop();

  // Connection tasks that have not ended yet.
  std::size_t activeConnections() { return connectionTasks_.running(); }

 private:
  void remember(const std::shared_ptr<Connection>& conn);

  Server& server_;
  std::function<AcceptResult()> accept_;
  std::function<void()> interrupt_;
  std::atomic<bool> stopping_{false};
  std::mutex pauseLock_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<Connection>> accepted_;  // touched by run() only
  std::size_t pruneAt_ = 64;
  TaskGroup connectionTasks_;
};
