#include "client_registry.h"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "io_thread.h"
#include "log.h"
#include "platform.h"

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

bool wouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

using Clock = std::chrono::steady_clock;

// Why a client stopped being written to: a failed write, its write running
// out of time, or its writes having held the others back for too long.
struct Failure {
  std::error_code error;
  std::chrono::milliseconds timedOutAfter{0};
  bool heldBack = false;
};

std::string milliseconds(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
         " ms";
}

// Prints the warning for a client that failed.
void reportFailure(std::int64_t id, const Connection& conn, const Failure& failure) {
  std::string reason;
  if (failure.heldBack) {
    reason = "held the other clients back " + milliseconds(conn.behind) + " over " +
             std::to_string(conn.behindFrames) + " frames";
  } else if (failure.timedOutAfter.count() > 0) {
    reason = "timed out after " + milliseconds(failure.timedOutAfter);
  } else {
    reason = errorText(failure.error);
  }
  logLine("⚠️ Cannot send data to Client " + std::to_string(id) + ": " + conn.writeOperation() +
          ": " + reason);
}

}  // namespace

// One broadcast: its frame, and the writes that did not complete at once.
// Owned jointly by the broadcast and by every completion handler, so that
// the frame and the connections a write points at live as long as the write,
// however the broadcast itself ends. It reaches the server only to fail a
// client, which happens only while the broadcast runs: a write that
// completes after it returned was stopped, and failed, by it.
struct Server::Fanout : std::enable_shared_from_this<Fanout> {
  struct Write {
    Write(std::int64_t clientID, std::shared_ptr<Connection> connection)
        : id(clientID), conn(std::move(connection)) {}
    std::int64_t id;
    std::shared_ptr<Connection> conn;
    asio::cancellation_signal cancel;
    bool done = false;
    Clock::time_point doneAt;
  };

  Fanout(Server& owner, std::string data)
      : server(owner), frame(std::move(data)), allDone(owner.executor_) {}

  // Starts the write of the frame to one client. A healthy client takes the
  // whole frame into its socket buffer at once: one non-blocking send and
  // nothing more. Only the rest of a frame that did not fit waits in an
  // asynchronous write, which holds the connection's owner.
  void send(const Recipient& to) {
    Connection& conn = *to.conn;
    std::error_code error;
    const std::size_t written = conn.socket.write_some(asio::buffer(frame), error);
    if (!error && written == frame.size()) {
      if (conn.behindFrames > 0)
        keptUp(conn, Clock::now());
      return;
    }
    if (error && !wouldBlock(error)) {
      fail(to.id, conn, nullptr, {error});
      return;
    }
    Write* write = &writes.emplace_back(to.id, server.clients.at(to.id).conn);
    asio::async_write(conn.socket, asio::buffer(frame) + written,
                      asio::bind_cancellation_slot(
                          write->cancel.slot(), [self = shared_from_this(), write](
                                                    const std::error_code& failure, std::size_t) {
                            self->completed(*write, failure);
                          }));
    ++pending;
  }

  void completed(Write& write, const std::error_code& error) {
    write.done = true;
    write.doneAt = Clock::now();
    // A write stopped at the limit has been reported already.
    if (error && !write.conn->failed)
      fail(write.id, *write.conn, nullptr, {error});
    if (--pending == 0)
      allDone.cancel();
  }

  // Every write still running has run out of time.
  void stopUnfinished(std::chrono::milliseconds timedOutAfter) {
    for (Write& write : writes) {
      if (!write.done && !write.conn->failed)
        fail(write.id, *write.conn, &write.cancel, {{}, timedOutAfter});
    }
  }

  // A client may hold the others back by one write limit in all, not per
  // write: otherwise a reader a little slower than the stream delays every
  // frame for everyone by up to a limit, for ever. After the writes have
  // completed, each client whose write outlasted those of most clients (the
  // median, the pace the stream is read at) adds the difference to its
  // account, and is stopped like a stalled client once the account passes
  // `limit`. A client that has kept up with most clients for a whole limit
  // since it last fell behind starts again from zero: one that keeps up
  // only every other frame, as a reader a little too slow does once its
  // buffers are full, does not. The clients whose frame went out at once
  // count as done when the last of them was given it (`sentAt`). `clients`
  // is how many were written to.
  void chargeLateWriters(std::size_t clients, Clock::time_point sentAt,
                         std::chrono::milliseconds limit) {
    std::vector<Clock::time_point> times;
    for (const Write& write : writes) {
      if (write.done && !write.conn->failed)
        times.push_back(write.doneAt);
    }
    std::sort(times.begin(), times.end());
    const std::size_t atOnce = clients - writes.size();
    const std::size_t middle = (clients - 1) / 2;
    const Clock::time_point pace = middle < atOnce || times.empty()
                                       ? sentAt
                                       : times[std::min(middle - atOnce, times.size() - 1)];
    for (Write& write : writes) {
      Connection& conn = *write.conn;
      if (!write.done || conn.failed)
        continue;
      if (write.doneAt <= pace) {
        keptUp(conn, write.doneAt);
        continue;
      }
      conn.behind += write.doneAt - pace;
      ++conn.behindFrames;
      conn.lastBehind = write.doneAt;
      if (conn.behind > limit)
        fail(write.id, conn, nullptr, {{}, {}, true});
    }
  }

  // The client kept up at `now`: its account is cleared once it has kept up
  // for a whole limit.
  void keptUp(Connection& conn, Clock::time_point now) const {
    if (now - conn.lastBehind >= server.writeLimit_) {
      conn.behind = {};
      conn.behindFrames = 0;
    }
  }

  // Ends a client's part in broadcasts for good, then reports it: it leaves
  // the recipients, so it is never written to again; the write in flight, if
  // any, stops between two of its steps (the terminal cancellation of
  // `write`) and in the middle of one; and the sending side is shut, so that
  // no further byte goes out whatever still runs. Cancelling the socket also
  // ends the client's own wait for input, so that its task unregisters it
  // even if nothing else does.
  void fail(std::int64_t id, Connection& conn, asio::cancellation_signal* write,
            const Failure& why) {
    conn.failed = true;
    server.stopBroadcastingTo(conn);
    if (write != nullptr)
      write->emit(asio::cancellation_type::terminal);
    std::error_code ignored;
    conn.socket.shutdown(asio::socket_base::shutdown_send, ignored);
    conn.socket.cancel(ignored);
    failedIDs.push_back(id);
    reportFailure(id, conn, why);
  }

  Server& server;
  const std::string frame;
  std::deque<Write> writes;  // a deque: handlers keep pointers into it
  std::size_t pending = 0;
  asio::steady_timer allDone;  // cancelled by the last write to complete
  std::vector<std::int64_t> failedIDs;
};

asio::awaitable<Client> Server::AddClient(std::shared_ptr<Connection> conn) {
  const AsyncLock::Guard guard = co_await clientLock.lock();
  Client client{std::move(conn), nextID};
  clients.emplace(client.id, client);
  ++nextID;
  recipients.push_back({client.id, client.conn.get()});
  client.conn->recipient = recipients.size() - 1;
  logLine("👥 Client " + std::to_string(client.id) + " connected: " + client.conn->peerText());
  co_return client;
}

asio::awaitable<void> Server::RemoveClient(std::int64_t id) {
  const AsyncLock::Guard guard = co_await clientLock.lock();
  auto found = clients.find(id);
  if (found == clients.end())
    co_return;
  const std::shared_ptr<Connection> conn = std::move(found->second.conn);
  stopBroadcastingTo(*conn);
  clients.erase(found);
  logLine("👋 Client " + std::to_string(id) + " disconnected: " + conn->peerText());
  conn->close();
}

asio::awaitable<void> Server::Broadcast(std::string data) {
  AsyncLock::Guard guard = co_await clientLock.lock();
  if (recipients.empty())
    co_return;
  const auto fanout = std::make_shared<Fanout>(*this, std::move(data));
  // A copy to walk, since a client that fails leaves `recipients` at once.
  // Kept from one broadcast to the next: a broadcast to healthy clients
  // allocates nothing but its frame's state.
  sendingTo_.assign(recipients.begin(), recipients.end());
  // Every write starts at once, so a stalled client delays nobody.
  for (const Recipient& to : sendingTo_)
    fanout->send(to);
  if (!fanout->writes.empty()) {
    const Clock::time_point sentAt = Clock::now();
    if (fanout->pending > 0) {
      fanout->allDone.expires_after(writeLimit_);
      co_await fanout->allDone.async_wait(as_tuple(use_awaitable));
      // The writes still running have failed. They own what they point at,
      // so there is no need to wait for their cancellation to complete.
      fanout->stopUnfinished(writeLimit_);
    }
    fanout->chargeLateWriters(sendingTo_.size(), sentAt, writeLimit_);
  }
  guard.release();

  // RemoveClient takes the lock, which is not re-entrant: hence tasks of their
  // own. Each one that finds the lock free runs at once.
  for (const std::int64_t id : fanout->failedIDs) {
    asio::co_spawn(executor_, RemoveClient(id), logTaskFailure);
  }
}

asio::awaitable<void> Server::closeAll() {
  std::vector<std::int64_t> ids;
  for (const auto& [id, client] : clients)
    ids.push_back(id);
  for (const std::int64_t id : ids)
    co_await RemoveClient(id);
}

std::shared_ptr<Connection> Server::connection(std::int64_t id) const {
  const auto found = clients.find(id);
  return found == clients.end() ? nullptr : found->second.conn;
}

std::vector<Client> Server::healthyClients() const {
  std::vector<Client> healthy;
  for (const auto& [id, client] : clients) {
    if (!client.conn->failed)
      healthy.push_back(client);
  }
  return healthy;
}

bool Server::recipientsMatchClients() const {
  std::set<std::int64_t> listed;
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    const Recipient& to = recipients[i];
    if (to.conn->recipient != i || !listed.insert(to.id).second)
      return false;
    const auto client = clients.find(to.id);
    if (client == clients.end() || client->second.conn.get() != to.conn)
      return false;
  }
  std::size_t healthy = 0;
  for (const auto& [id, client] : clients)
    healthy += client.conn->failed ? 0 : 1;
  return listed.size() == healthy;
}

void Server::stopBroadcastingTo(Connection& conn) noexcept {
  if (conn.recipient == Connection::kNoRecipient)
    return;
  const std::size_t at = std::exchange(conn.recipient, Connection::kNoRecipient);
  if (at + 1 != recipients.size()) {
    recipients[at] = recipients.back();
    recipients[at].conn->recipient = at;
  }
  recipients.pop_back();
}

void broadcastAndWait(Server& server, std::string frame) {
  try {
    runOnIOThread(server.executor(), server.Broadcast(std::move(frame)));
  } catch (...) {
    // As any task's failure: printed, and the loop goes on.
    logTaskFailure(std::current_exception());
  }
}
