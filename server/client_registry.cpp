#include "client_registry.h"
#include "net.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame.h"
#include "io_thread.h"
#include "log.h"
#include "platform.h"

namespace {

using net::use_awaitable;

bool wouldBlock(const boost::system::error_code& error) {
  return error == net::error::would_block || error == net::error::try_again;
}

std::string milliseconds(std::chrono::nanoseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
         " ms";
}

// Why a write that failed with `error` failed.
CloseReason writeFailure(const boost::system::error_code& error) {
  if (wouldBlock(error))
    return CloseReason::BufferFull;
  if (error == net::error::broken_pipe)
    return CloseReason::PeerClosed;
  if (error == net::error::connection_reset)
    return CloseReason::PeerReset;
  return CloseReason::WriteFailed;
}

// Whether a client stopped for `reason` was stopped for not reading fast
// enough, while its connection may well be sound.
bool doesNotRead(CloseReason reason) {
  return reason == CloseReason::TimedOut || reason == CloseReason::BufferFull ||
         reason == CloseReason::HeldBack;
}

// How a connection that ended for `reason` ended, as a watch tells ends.
ConnectionWatch::End endOf(CloseReason reason) {
  switch (reason) {
    case CloseReason::PeerClosed:
      return ConnectionWatch::End::ByClient;
    case CloseReason::PeerReset:
      return ConnectionWatch::End::Reset;
    default:
      return ConnectionWatch::End::ByServer;
  }
}

}  // namespace

// One broadcast: its frames, and the writes that did not complete at once.
// Owned jointly by the broadcast and by every completion handler, so that
// the frames and the connections a write points at live as long as the write,
// however the broadcast itself ends. It reaches the registry only while the
// broadcast runs, under its lock: a write that completes after the
// broadcast returned was stopped, and reported, by it.
struct Server::Fanout : std::enable_shared_from_this<Fanout> {
  struct Write {
    Write(Registered& client, std::shared_ptr<Connection> connection)
        : entry(&client), conn(std::move(connection)) {}
    Registered* entry;  // valid while the broadcast runs
    std::shared_ptr<Connection> conn;
    std::size_t left = 0;  // what the socket did not take at once
    net::cancellation_signal cancel;
    bool done = false;
    bool stopped = false;  // failed and reported
    Clock::time_point doneAt;
  };

  Fanout(Server& owner, FrameBatch batch)
      : server(owner), frames(std::move(batch)), frame(frames.bytes()), allDone(owner.executor_) {}

  // Starts the write of the frames to one client, all of them together. A
  // healthy client takes them into its socket buffer at once: one
  // non-blocking send and nothing more. Only the rest of what did not fit
  // waits in an asynchronous write, which holds the connection's owner.
  void send(const Recipient& to) {
    Connection& conn = *to.conn;
    boost::system::error_code error;
    const std::size_t written = conn.socket.write_some(net::buffer(frame), error);
    if (!error && written == frame.size()) {
      if (to.behind)
        drain(*to.entry, Clock::now());
      return;
    }
    if (error && !wouldBlock(error)) {
      server.failClient(*to.entry, writeFailure(error), error);
      return;
    }
    Write* write = &writes.emplace_back(*to.entry, to.entry->client.conn);
    write->left = frame.size() - written;
    net::async_write(
        conn.socket, net::buffer(frame) + written,
        net::bind_cancellation_slot(
            write->cancel.slot(),
            [self = shared_from_this(), write](const boost::system::error_code& failure,
                                               std::size_t) { self->completed(*write, failure); }));
    ++pending;
  }

  void completed(Write& write, const boost::system::error_code& error) {
    write.done = true;
    write.doneAt = Clock::now();
    // A write stopped at the limit has been reported already, and may
    // complete after the broadcast returned.
    if (write.stopped)
      return;
    if (error && write.entry->state == State::Receiving) {
      write.stopped = true;
      server.failClient(*write.entry, writeFailure(error), error);
    }
    if (--pending == 0)
      allDone.cancel();
  }

  // Fails the client of `write` and stops the write between two of its
  // steps (its terminal cancellation); the shut sending side stops it in
  // the middle of one.
  void stop(Write& write, CloseReason why) {
    write.stopped = true;
    if (write.entry->state == State::Receiving)
      server.failClient(*write.entry, why);
    write.cancel.emit(net::cancellation_type::terminal);
  }

  // Every write still running has run out of time.
  void stopUnfinished() {
    for (Write& write : writes) {
      if (!write.done && !write.stopped)
        stop(write, CloseReason::TimedOut);
    }
  }

  // A client may hold the others back by one write limit in all, not per
  // write: otherwise a reader a little slower than the stream delays every
  // frame for everyone by up to a limit, for ever. After the writes have
  // completed, each client whose write outlasted those of most clients (the
  // median, the pace the stream is read at) adds the difference to its
  // account, and is stopped like a stalled client once the account passes
  // `limit`. The account drains slowly, by one limit every
  // kAccountDrainTime, and never all at once: a reader that stalls and then
  // catches up, again and again, keeps what each stall cost the others,
  // however well it reads between them, while a client late once in a
  // while is whole again minutes later. The clients whose frame went out at
  // once count as done when the last of them was given it (`sentAt`).
  // `clients` is how many were written to.
  void chargeLateWriters(std::size_t clients, Clock::time_point sentAt,
                         std::chrono::milliseconds limit) {
    std::vector<Clock::time_point> times;
    for (const Write& write : writes) {
      if (write.done && !write.stopped)
        times.push_back(write.doneAt);
    }
    std::sort(times.begin(), times.end());
    const std::size_t atOnce = clients - writes.size();
    const std::size_t middle = (clients - 1) / 2;
    const Clock::time_point pace = middle < atOnce || times.empty()
                                       ? sentAt
                                       : times[std::min(middle - atOnce, times.size() - 1)];
    for (Write& write : writes) {
      if (!write.done || write.stopped)
        continue;
      Registered& entry = *write.entry;
      drain(entry, write.doneAt);
      if (write.doneAt <= pace)
        continue;
      entry.behind += write.doneAt - pace;
      entry.behindFrames += frames.size();
      server.noteAccount(entry);
      if (entry.behind > limit)
        server.failClient(entry, CloseReason::HeldBack);
    }
  }

  // Brings `entry`'s account up to `now`: it loses one write limit for every
  // kAccountDrainTime since it was last brought up to date, and is empty
  // once nothing is left of it.
  void drain(Registered& entry, Clock::time_point now) const {
    const auto elapsed = now - entry.accountAt;
    entry.accountAt = std::max(entry.accountAt, now);
    if (entry.behindFrames == 0 || elapsed <= Clock::duration::zero())
      return;
    const std::chrono::nanoseconds drained = server.drainedIn(elapsed);
    if (drained < entry.behind) {
      entry.behind -= drained;
      return;
    }
    entry.behind = {};
    entry.behindFrames = 0;
    server.noteAccount(entry);
  }

  Server& server;
  const FrameBatch frames;
  const std::string& frame;  // every frame's bytes, as one write sends them
  std::deque<Write> writes;  // a deque: handlers keep pointers into it
  std::size_t pending = 0;
  net::steady_timer allDone;  // cancelled by the last write to complete
};

std::chrono::nanoseconds Server::drainedIn(Clock::duration elapsed) const {
  // Scaled in whole milliseconds, which keeps the product far from an
  // overflow: at most 10 minutes of nanoseconds times the limit.
  return std::min<Clock::duration>(elapsed, kAccountDrainTime) * writeLimit_.count() /
         std::chrono::duration_cast<std::chrono::milliseconds>(kAccountDrainTime).count();
}

std::pair<std::uint64_t, std::uint64_t> Server::sentTo(const Registered& entry) const {
  if (entry.state == State::Receiving)
    return {framesToAll_ - entry.framesMark, bytesToAll_ - entry.bytesMark};
  return {entry.framesMark, entry.bytesMark};
}

void Server::countDelivered(const FrameBatch& frames, std::size_t reached) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string_view data = frames.frame(i);
    ++framesToAll_;
    bytesToAll_ += data.size();
    FrameKind kind = FrameKind::Other;
    if (data.size() >= FrameHeader::kSize) {
      const std::uint32_t type = FrameHeader::decode(data.data()).type;
      if (type == static_cast<std::uint32_t>(MessageType::Discussion))
        kind = FrameKind::Discussion;
      else if (type == static_cast<std::uint32_t>(MessageType::Seat))
        kind = FrameKind::Seat;
    }
    counted_.frames[static_cast<std::size_t>(kind)] += reached;
    counted_.bytes[static_cast<std::size_t>(kind)] += reached * data.size();
  }
}

void Server::failClient(Registered& entry, CloseReason why,
                        const boost::system::error_code& error) {
  stopBroadcastingTo(entry);
  std::tie(entry.framesMark, entry.bytesMark) = sentTo(entry);  // frozen from here on
  entry.state = State::Failed;
  entry.failedFor = why;
  failed_.push_back(entry.client.id);
  Connection& conn = *entry.client.conn;
  boost::system::error_code ignored;
  conn.socket.shutdown(net::socket_base::shutdown_send, ignored);
  conn.socket.cancel(ignored);
  std::string reason;
  switch (why) {
    case CloseReason::HeldBack:
      reason = "held the other clients back " + milliseconds(entry.behind) + " over " +
               std::to_string(entry.behindFrames) + " frames";
      break;
    case CloseReason::TimedOut:
      reason = "timed out after " + milliseconds(writeLimit_);
      break;
    case CloseReason::BufferFull:
      reason = "its socket buffer is full: it does not read";
      break;
    default:
      reason = errorText(error);
  }
  logLine("⚠️ Cannot send data to Client " + std::to_string(entry.client.id) + ": " +
          conn.writeOperation() + ": " + reason);
  if (watch_ != nullptr && doesNotRead(why))
    watch_->stalled(entry.client.id, reason);
}

void Server::stopBroadcastingTo(Registered& entry) noexcept {
  const std::size_t at = entry.recipient;
  if (at + 1 != recipients.size()) {
    recipients[at] = recipients.back();
    recipients[at].entry->recipient = static_cast<std::uint32_t>(at);
  }
  recipients.pop_back();
}

void Server::noteAccount(Registered& entry) noexcept {
  if (entry.state == State::Receiving)
    recipients[entry.recipient].behind = entry.behindFrames > 0;
}

void Server::removeFailed() {
  // RemoveClient takes the lock, which is not re-entrant: hence tasks of
  // their own. Each one that finds the lock free runs at once.
  for (const std::int64_t id : std::exchange(failed_, {}))
    net::co_spawn(executor_, RemoveClient(id), logTaskFailure);
}

net::awaitable<Client> Server::AddClient(std::shared_ptr<Connection> conn) {
  const AsyncLock::Guard guard = co_await clientLock.lock();
  const std::int64_t id = nextID++;
  Registered& entry = clients.emplace(id, Client{std::move(conn), id}).first->second;
  entry.framesMark = framesToAll_;
  entry.bytesMark = bytesToAll_;
  entry.connectedAt = std::chrono::system_clock::now();
  entry.recipient = static_cast<std::uint32_t>(recipients.size());
  recipients.push_back({entry.client.conn.get(), &entry, false});
  logLine("👥 Client " + std::to_string(id) + " connected: " + entry.client.conn->peerText());
  if (watch_ != nullptr)
    watch_->opened(id);
  co_return entry.client;
}

net::awaitable<void> Server::closeClient(std::int64_t id, CloseReason reason) {
  const AsyncLock::Guard guard = co_await clientLock.lock();
  const auto found = clients.find(id);
  if (found == clients.end())
    co_return;
  Registered& entry = found->second;
  if (entry.state == State::Receiving) {
    stopBroadcastingTo(entry);
  } else {
    reason = entry.failedFor;
  }
  const std::shared_ptr<Connection> conn = std::move(entry.client.conn);
  clients.erase(found);
  logLine("👋 Client " + std::to_string(id) + " disconnected: " + conn->peerText());
  conn->close();
  ++closedFor_[static_cast<std::size_t>(reason)];
  if (watch_ != nullptr)
    watch_->ended(id, endOf(reason));
}

template <class Write>
void Server::writeToEach(Write write) {
  for (std::size_t at = 0; at < recipients.size();) {
    const Recipient to = recipients[at];  // a copy: a failure moves another into its place
    write(to);
    if (at < recipients.size() && recipients[at].entry == to.entry)
      ++at;
  }
}

net::awaitable<void> Server::Broadcast(FrameBatch frames) {
  AsyncLock::Guard guard = co_await clientLock.lock();
  counted_.broadcasts += frames.size();
  if (recipients.empty() || frames.empty())
    co_return;
  const Clock::time_point startedAt = Clock::now();
  const auto fanout = std::make_shared<Fanout>(*this, std::move(frames));
  const std::size_t writtenTo = recipients.size();
  const std::size_t failedBefore = failed_.size();
  // Every write starts at once, so a stalled client delays nobody.
  writeToEach([&fanout](const Recipient& to) { fanout->send(to); });
  if (!fanout->writes.empty()) {
    const Clock::time_point sentAt = Clock::now();
    if (fanout->pending > 0) {
      writing_ = fanout.get();
      fanout->allDone.expires_after(writeLimit_);
      co_await fanout->allDone.async_wait(net::as_tuple(use_awaitable));
      writing_ = nullptr;
      // The writes still running have failed. They own what they point at,
      // so there is no need to wait for their cancellation to complete.
      fanout->stopUnfinished();
    }
    // Every client still receiving has the frames whole; those that held
    // the others back got them too, late.
    countDelivered(fanout->frames, writtenTo - (failed_.size() - failedBefore));
    fanout->chargeLateWriters(writtenTo, sentAt, writeLimit_);
  } else {
    countDelivered(fanout->frames, writtenTo - (failed_.size() - failedBefore));
  }
  counted_.broadcastTime.observe(Clock::now() - startedAt);
  guard.release();
  removeFailed();
}

net::awaitable<void> Server::writeInPieces(std::string data, std::vector<std::size_t> pieces,
                                           std::chrono::milliseconds pause) {
  AsyncLock::Guard guard = co_await clientLock.lock();
  ++counted_.broadcasts;
  const std::size_t writtenTo = recipients.size();
  const std::size_t failedBefore = failed_.size();
  net::steady_timer timer(executor_);
  std::size_t sent = 0;
  for (const std::size_t piece : pieces) {
    const std::string_view bytes = std::string_view(data).substr(sent, piece);
    writeToEach([&](const Recipient& to) {
      // A piece this small goes into any socket buffer that a reading
      // client keeps from filling up: one that cannot take it at once does
      // not read.
      boost::system::error_code error;
      const std::size_t written =
          to.conn->socket.write_some(net::buffer(bytes.data(), bytes.size()), error);
      if (!error && written < bytes.size())
        error = net::error::would_block;
      if (error)
        failClient(*to.entry, writeFailure(error), error);
    });
    sent += piece;
    if (recipients.empty())
      break;
    if (sent < data.size() && pause.count() > 0) {
      timer.expires_after(pause);
      co_await timer.async_wait(net::as_tuple(use_awaitable));
    }
  }
  if (writtenTo > 0)
    countDelivered(FrameBatch::of(std::move(data)), writtenTo - (failed_.size() - failedBefore));
  guard.release();
  removeFailed();
}

RegistryFigures Server::figures() const {
  RegistryFigures figures = counted_;
  figures.clients = clients.size();
  figures.closedFor = closedFor_;
  return figures;
}

std::vector<ClientFigures> Server::clientFigures(std::size_t newest) const {
  // The clients asked for: the `newest` with the highest identifiers.
  std::vector<std::pair<std::int64_t, const Registered*>> chosen;
  chosen.reserve(clients.size());
  for (const auto& [id, entry] : clients)
    chosen.emplace_back(id, &entry);
  if (chosen.size() > newest) {
    std::nth_element(chosen.begin(), chosen.begin() + static_cast<std::ptrdiff_t>(newest),
                     chosen.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    chosen.resize(newest);
  }
  std::sort(chosen.begin(), chosen.end());
  // The rest of each write a broadcast still waits for.
  std::unordered_map<const Registered*, std::size_t> pending;
  if (writing_ != nullptr) {
    for (const Fanout::Write& write : writing_->writes) {
      if (!write.done && !write.stopped)
        pending[write.entry] = write.left;
    }
  }
  const Clock::time_point now = Clock::now();
  std::vector<ClientFigures> all;
  all.reserve(chosen.size());
  for (const auto& [id, entry] : chosen) {
    ClientFigures& client = all.emplace_back();
    client.id = id;
    client.address = entry->client.conn->peerText();
    client.connectedAt = entry->connectedAt;
    std::tie(client.frames, client.bytes) = sentTo(*entry);
    if (const auto found = pending.find(entry); found != pending.end())
      client.writePending = found->second;
    client.unacknowledged = unacknowledgedBytes(entry->client.conn->socket.native_handle());
    if (entry->behindFrames > 0) {
      const std::chrono::nanoseconds drained =
          now > entry->accountAt ? drainedIn(now - entry->accountAt) : std::chrono::nanoseconds(0);
      if (drained < entry->behind) {
        client.behind = entry->behind - drained;
        client.behindFrames = entry->behindFrames;
      }
    }
    client.dropping = entry->state == State::Failed;
  }
  return all;
}

net::awaitable<void> Server::closeAll() {
  std::vector<std::int64_t> ids;
  for (const auto& [id, client] : clients)
    ids.push_back(id);
  for (const std::int64_t id : ids)
    co_await RemoveClient(id);
}

void broadcastAndWait(Server& server, FrameBatch frames) {
  try {
    runOnIOThread(server.executor(), server.Broadcast(std::move(frames)));
  } catch (...) {
    // As any task's failure: printed, and the loop goes on.
    logTaskFailure(std::current_exception());
  }
}

void Server::ProcessAndBroadcast(const SpeakerSource& source, std::stop_token stop, Wakeup* wake,
                                 const AfterPoll& afterPoll, MonitorFigures* figures) {
  monitorLoop(
      source, [this](FrameBatch frames) { broadcastAndWait(*this, std::move(frames)); }, stop, wake,
      afterPoll, figures);
}
