#include "client_registry.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <future>
#include <vector>

#include "log.h"
#include "platform.h"

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

// One broadcast's writes still in flight. Lives in the Broadcast coroutine's
// frame, which waits until every write has completed before it goes away, so
// the completion handlers may point at it; and Broadcast holds the registry
// lock throughout, so no connection it points at is removed meanwhile.
struct Fanout {
  struct Target {
    std::int64_t id;
    Connection* conn;
    bool pending = true;
  };
  std::vector<Target> targets;
  std::size_t pending = 0;
  // Woken (cancelled) by the last write to complete; expires at the limit.
  asio::steady_timer wake;
  std::vector<std::int64_t> disconnectedClients;

  explicit Fanout(const asio::any_io_executor& executor) : wake(executor) {}

  // Reports the client once, marks it and cancels its socket's operations,
  // which ends a pending write and wakes the client's own task.
  void fail(Target& target, const std::string& reason) {
    logLine("⚠️ Cannot send data to Client " + std::to_string(target.id) + ": " +
            target.conn->writeOperation() + ": " + reason);
    target.conn->failed = true;
    std::error_code ignored;
    target.conn->socket.cancel(ignored);
    disconnectedClients.push_back(target.id);
  }

  void completed(Target& target, const std::error_code& error) {
    // A write cancelled at the limit has been reported already.
    if (error && !target.conn->failed)
      fail(target, errorText(error));
    target.pending = false;
    if (--pending == 0)
      wake.cancel();
  }
};

}  // namespace

asio::awaitable<Client> Server::AddClient(std::shared_ptr<Connection> conn) {
  const AsyncLock::Guard guard = co_await clientLock.lock();
  Client client{std::move(conn), nextID};
  clients.emplace(client.id, client);
  ++nextID;
  logLine("👥 Client " + std::to_string(client.id) + " connected: " + client.conn->peerText());
  co_return client;
}

asio::awaitable<void> Server::RemoveClient(std::int64_t id) {
  const AsyncLock::Guard guard = co_await clientLock.lock();
  auto found = clients.find(id);
  if (found == clients.end())
    co_return;
  logLine("👋 Client " + std::to_string(id) + " disconnected: " + found->second.conn->peerText());
  found->second.conn->close();
  clients.erase(found);
}

asio::awaitable<void> Server::Broadcast(std::string data) {
  AsyncLock::Guard guard = co_await clientLock.lock();
  Fanout fanout(executor);
  fanout.targets.reserve(clients.size());
  for (const auto& [id, client] : clients) {
    if (!client.conn->failed)
      fanout.targets.push_back({id, client.conn.get()});
  }
  // Every write starts at once, so a stalled client delays nobody. A healthy
  // client takes the whole frame into its socket buffer at once: that costs
  // one non-blocking send and nothing more. Only the rest of a frame that
  // did not fit waits in an asynchronous write.
  for (Fanout::Target& target : fanout.targets) {
    std::error_code error;
    const std::size_t written = target.conn->socket.write_some(asio::buffer(data), error);
    if (!error && written == data.size()) {
      target.pending = false;
      continue;
    }
    if (error && error != asio::error::would_block && error != asio::error::try_again) {
      target.pending = false;
      fanout.fail(target, errorText(error));
      continue;
    }
    ++fanout.pending;
    asio::async_write(target.conn->socket, asio::buffer(data) + written,
                      [&fanout, &target](const std::error_code& failure, std::size_t) {
                        fanout.completed(target, failure);
                      });
  }
  if (fanout.pending > 0) {
    fanout.wake.expires_after(writeLimit);
    co_await fanout.wake.async_wait(as_tuple(use_awaitable));
  }
  if (fanout.pending > 0) {
    // Out of time: whoever is still being written to has failed.
    const std::string reason = "timed out after " + std::to_string(writeLimit.count()) + " ms";
    for (Fanout::Target& target : fanout.targets) {
      if (target.pending && !target.conn->failed)
        fanout.fail(target, reason);
    }
    // The cancelled writes complete soon; the buffer must outlive them.
    fanout.wake.expires_at(asio::steady_timer::time_point::max());
    co_await fanout.wake.async_wait(as_tuple(use_awaitable));
  }
  guard.release();

  // RemoveClient takes the lock, which is not re-entrant: hence tasks of their
  // own. Each one that finds the lock free runs at once.
  for (const std::int64_t id : fanout.disconnectedClients) {
    asio::co_spawn(executor, RemoveClient(id), logTaskFailure);
  }
}

void broadcastAndWait(Server& server, std::string frame) {
  if (server.executor.running_in_this_thread()) {
    logLine("❌ broadcastAndWait called on the I/O thread, which it would block for ever");
    std::abort();
  }
  // A promise of its own rather than asio::use_future, whose completion runs
  // on Asio's system thread pool and would start those threads.
  std::promise<void> returned;
  asio::co_spawn(server.executor, server.Broadcast(std::move(frame)),
                 [&returned](std::exception_ptr failure) {
                   logTaskFailure(failure);
                   returned.set_value();
                 });
  returned.get_future().wait();
}
