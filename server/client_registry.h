// The set of connected clients, and the writing of every frame to all of them.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async_lock.h"
#include "connection.h"
#include "connection_watch.h"
#include "frame_batch.h"
#include "monitor.h"
#include "net.h"
#include "speaker.h"

// How long one broadcast may take to write its frames to all clients. A client
// that stops reading would otherwise hold the registry lock, and with it every
// other client and the monitoring loop, until its connection broke.
inline constexpr std::chrono::milliseconds kWriteTimeLimit{2000};
// How long a client's account of holding the others back takes to drain by
// one write limit: 10 minutes, so 0.2 s a minute at the default limit.
inline constexpr std::chrono::minutes kAccountDrainTime{10};

struct Client {
  std::shared_ptr<Connection> conn;  // shared with the client's own task
  std::int64_t id = 0;
};

// Why a registered client ended, as its one close path is told; the first
// reason it is given counts. Kept apart so that drops can be told and
// counted by what caused them.
enum class CloseReason : std::uint8_t {
  PeerClosed,   // the client ended its stream (or a write found it gone: broken pipe)
  PeerReset,    // the client's system reset the connection
  PeerLost,     // a read failed otherwise (keep-alive found the peer unreachable)
  WriteFailed,  // a write failed for another reason
  TimedOut,     // a write ran out of the write limit
  BufferFull,   // its socket buffer could not take a piece at once: it does not read
  HeldBack,     // its writes held the other clients back one write limit in all
  ByServer,     // the server removed it: RemoveClient from outside, closeAll, a stop
};
inline constexpr std::size_t kCloseReasons = 8;

// The kinds of frame the registry counts what it sends by: the message
// type of the frame's header (recordings may hold others, or none).
enum class FrameKind : std::uint8_t { Discussion, Seat, Other };
inline constexpr std::size_t kFrameKinds = 3;

// How long broadcasts took, counted into fixed buckets, as a Prometheus
// histogram holds them: counting one is a few comparisons and two
// additions.
class DurationHistogram {
 public:
  // The upper bounds of the buckets, from 100 µs to beyond the write limit.
  static constexpr std::array<std::chrono::nanoseconds, 14> kBounds{
      std::chrono::microseconds(100),  std::chrono::microseconds(250),
      std::chrono::microseconds(500),  std::chrono::milliseconds(1),
      std::chrono::microseconds(2500), std::chrono::milliseconds(5),
      std::chrono::milliseconds(10),   std::chrono::milliseconds(25),
      std::chrono::milliseconds(50),   std::chrono::milliseconds(100),
      std::chrono::milliseconds(250),  std::chrono::milliseconds(500),
      std::chrono::seconds(1),         std::chrono::milliseconds(2500)};

  void observe(std::chrono::nanoseconds took) noexcept {
    std::size_t bucket = 0;
    while (bucket < kBounds.size() && took > kBounds[bucket])
      ++bucket;
    ++counts_[bucket];
    sum_ += took;
  }
  // How many took at most kBounds[i] and more than the bound before it;
  // the last, more than every bound.
  const std::array<std::uint64_t, kBounds.size() + 1>& counts() const { return counts_; }
  std::chrono::nanoseconds sum() const { return sum_; }

 private:
  std::array<std::uint64_t, kBounds.size() + 1> counts_{};
  std::chrono::nanoseconds sum_{0};
};

// What the registry has done since it was made, for a status page.
struct RegistryFigures {
  std::size_t clients = 0;     // registered now
  std::uint64_t accepted = 0;  // connections accepted, those refused at once included
  std::array<std::uint64_t, kCloseReasons> closedFor{};  // clients closed, by CloseReason
  // Frames written whole to a client, and their bytes, by FrameKind: one
  // for each client a frame reached, each frame of a batch under its own
  // kind.
  std::array<std::uint64_t, kFrameKinds> frames{};
  std::array<std::uint64_t, kFrameKinds> bytes{};
  std::uint64_t broadcasts = 0;  // frames handed to the registry, clients or none
  // How long each broadcast that found clients took to reach every one of
  // them (or give up on it): one for a batch, however many frames it holds;
  // frames written in pieces are not timed.
  DurationHistogram broadcastTime;
};

// One registered client, as a status page shows it.
struct ClientFigures {
  std::int64_t id = 0;
  std::string address;  // as the log writes it
  std::chrono::system_clock::time_point connectedAt;
  std::uint64_t frames = 0;  // frames written to it whole, and their bytes
  std::uint64_t bytes = 0;
  // What waits for it: the rest of a frame its socket did not take at once,
  // still being written (at most that: the write may have moved on); and
  // its socket's send queue, not yet acknowledged by its system (where the
  // platform tells, platform.h).
  std::size_t writePending = 0;
  std::optional<std::size_t> unacknowledged;
  // Its account of holding the others back, drained up to now, and over
  // how many frames it was filled.
  std::chrono::nanoseconds behind{0};
  std::size_t behindFrames = 0;
  bool dropping = false;  // its writes failed or held the others back: its removal pending
};

// The registry. Its operations run as coroutines on the I/O thread, the only
// thread that touches it. AddClient, RemoveClient, Broadcast and
// writeInPieces each hold clientLock from start to end, across their writes
// too, so frames never interleave on a connection, arrive in the order they
// were sent, and no connection is closed or added under a pending write.
// Its state is its own, the connections' bookkeeping included: others go
// through the operations below.
//
// A registered client ends one way: closeClient(), under the lock, which
// prints the disconnect line, closes the connection (its pending read then
// completes, cancelled) and forgets the client. RemoveClient, closeAll, the
// removal tasks a failed write starts and the end of the client's own task
// all go through it; whichever comes first closes, the others find nothing.
class Server {
 public:
  explicit Server(net::io_context::executor_type ioExecutor)
      : executor_(ioExecutor), clientLock(ioExecutor) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Registers `conn` under the next identifier (1, 2, 3, ..., never reused)
  // and prints the connect line.
  net::awaitable<Client> AddClient(std::shared_ptr<Connection> conn);

  // Unregisters client `id`, prints the disconnect line and closes its
  // connection, which also wakes the client's task from its read. Does
  // nothing for an identifier that is not registered.
  net::awaitable<void> RemoveClient(std::int64_t id) {
    return closeClient(id, CloseReason::ByServer);
  }

  // Writes `frames`, one poll's, to every registered client at once, all of
  // them in one write per client (the bytes of each frame after the one
  // before, as if each were written alone), and returns once every write
  // has completed or writeLimit has passed for all of them together. A
  // client whose write fails or runs out of time, or whose writes have
  // outlasted those of most clients by more than writeLimit in all (less
  // one writeLimit for every kAccountDrainTime), has that write stopped for
  // good (no further byte of it goes out), is reported once, is never
  // written to again, and is removed after the lock is released: by a task
  // of its own, and by its connection task, whose wait for input is
  // cancelled. The others still get the frames. The writes own the frames
  // and their connections, so a write that completes after the broadcast
  // returned finds both alive. Each frame counts under its own message
  // type; a client whose write failed counts none of them.
  net::awaitable<void> Broadcast(FrameBatch frames);
  // The same for `data` alone, one whole frame.
  net::awaitable<void> Broadcast(std::string data) {
    return Broadcast(FrameBatch::of(std::move(data)));
  }

  // Writes `data` to every client a broadcast would write to, in pieces of
  // the sizes `pieces` lists (which add up to data's size): each piece to
  // all of them at once, then `pause`, then the next piece. A client whose
  // socket cannot take a piece at once (it does not read) or whose write
  // fails is reported and removed as Broadcast does. For seatcast-play's
  // transport faults, which show clients a frame cut into pieces.
  net::awaitable<void> writeInPieces(std::string data, std::vector<std::size_t> pieces,
                                     std::chrono::milliseconds pause);

  // The monitoring loop, on a thread of its own: polls `source` once a
  // second and broadcasts what has changed, each poll's frames together,
  // until `stop` is requested (seatcast never does). A live source's `wake`
  // has it poll at once; `afterPoll` hears what was sent. It is monitorLoop
  // (monitor.h) with Broadcast of the batch as its way to send, and
  // counts its polls into `figures` when given.
  void ProcessAndBroadcast(const SpeakerSource& source, std::stop_token stop,
                           Wakeup* wake = nullptr, const AfterPoll& afterPoll = {},
                           MonitorFigures* figures = nullptr);

  // Removes every registered client, each with its disconnect line, as
  // RemoveClient does; their tasks then end.
  net::awaitable<void> closeAll();

  // What others may ask, on the I/O thread.
  net::io_context::executor_type executor() const { return executor_; }
  std::size_t clientCount() const { return clients.size(); }
  // What the registry has done, and each client as it stands, for a status
  // page; counted as it goes, in plain integers, since only the I/O thread
  // touches them.
  // The clients come by identifier, at most the `newest` (those with the
  // highest identifiers), which is all that a reply of that size costs.
  RegistryFigures figures() const;
  std::vector<ClientFigures> clientFigures(
      std::size_t newest = std::numeric_limits<std::size_t>::max()) const;

  void setWriteLimit(std::chrono::milliseconds limit) { writeLimit_ = limit; }

  // Tells `watch` (which outlives the server) about every connection from
  // now on; none by default. On the I/O thread, or before it runs.
  void setWatch(ConnectionWatch* watch) { watch_ = watch; }
  // While set, a connection accepted is closed at once and not registered
  // (seatcast-play's restart under a judge, which so sees each attempt that
  // a closed listener would refuse unseen). On the I/O thread.
  void setRefusing(bool refusing) { refusing_ = refusing; }

 private:
  friend class ServerTestAccess;  // the tests' view of the bookkeeping
  // The connection task (accept_loop.cpp), whose end is the registry's.
  friend net::awaitable<void> handleClientConnection(Server& server,
                                                     std::shared_ptr<Connection> conn);
  struct Fanout;  // one broadcast's writes
  struct Reader;  // a connection task's wait for input, once registered
  using Clock = std::chrono::steady_clock;

  // Counts one connection task for as long as it lives, its removal
  // included, so that whoever stops the server can tell when every task has
  // ended.
  class [[nodiscard]] TaskCount {
   public:
    explicit TaskCount(std::size_t& count) : count_(&count) { ++*count_; }
    TaskCount(TaskCount&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    TaskCount& operator=(TaskCount&&) = delete;
    ~TaskCount() {
      if (count_ != nullptr)
        --*count_;
    }

   private:
    std::size_t* count_;
  };

  // Where a registered client stands. Once it failed it stays so until it
  // is closed, and its entry goes with it.
  enum class State : std::uint8_t {
    Receiving,  // every broadcast writes to it; it has a place in `recipients`
    Failed,     // a write failed or it held the others back: never written again,
                // its removal pending
  };

  // A registered client, and what the registry keeps about it: every
  // client pays for it, hence the narrow fields (56 bytes on 64-bit
  // systems).
  struct Registered {
    explicit Registered(Client registered) : client(std::move(registered)) {}
    Client client;
    State state = State::Receiving;
    CloseReason failedFor = CloseReason::WriteFailed;  // once Failed: why
    // Its place in recipients, while Receiving.
    std::uint32_t recipient = 0;
    // How long its writes outlasted those of most clients, less what has
    // drained since (see Fanout::drain); over how many frames (those of the
    // late broadcasts) since the account was last empty; and when it was last brought up to date.
    std::chrono::nanoseconds behind{0};
    Clock::time_point accountAt{};
    std::size_t behindFrames = 0;
    // While Receiving: the frames and bytes written to every recipient
    // (toAll_) when it joined, so that it was sent the difference; once
    // Failed: what it was sent (see sentTo()).
    std::uint64_t framesMark = 0;
    std::uint64_t bytesMark = 0;
    std::chrono::system_clock::time_point connectedAt;
  };

  // A client a broadcast writes to.
  struct Recipient {
    Connection* conn = nullptr;  // owned by the client's entry
    Registered* entry = nullptr;
    bool behind = false;  // whether its entry's account holds anything
  };

  // The one close path of a registered client; see the class comment.
  // Takes the lock. The reason is the entry's own if it failed before.
  net::awaitable<void> closeClient(std::int64_t id, CloseReason reason);
  // Ends a client's part in broadcasts for good and reports it, with
  // `error` the failed write's (none when it ran out of time or held the
  // others back): it leaves the recipients, its sending side is shut so
  // that no further byte goes out, its wait for input is cancelled so that
  // its task closes it, and its identifier waits in failed_ for a removal
  // task. Under clientLock.
  void failClient(Registered& entry, CloseReason why, const boost::system::error_code& error = {});
  // Takes a Receiving client out of `recipients`.
  void stopBroadcastingTo(Registered& entry) noexcept;
  // Mirrors whether `entry`'s account holds anything into its recipient.
  void noteAccount(Registered& entry) noexcept;
  // Calls `write` with every recipient once, in place: a client that
  // fails in it leaves `recipients` there and then, and the loop goes on
  // with the one that took its place. A copy of the array to walk would
  // cost every client a second entry and every broadcast a pass more.
  template <class Write>
  void writeToEach(Write write);
  // Starts a RemoveClient task for each client that failed under the lock
  // just released.
  void removeFailed();
  // What `entry` was sent, frames and bytes, whole frames only.
  std::pair<std::uint64_t, std::uint64_t> sentTo(const Registered& entry) const;
  // How much an account drains in `elapsed` (at most kAccountDrainTime):
  // one write limit every kAccountDrainTime.
  std::chrono::nanoseconds drainedIn(Clock::duration elapsed) const;
  // Counts the frames of `frames` written whole to `reached` clients, which
  // every recipient still Receiving got, each under its message type.
  void countDelivered(const FrameBatch& frames, std::size_t reached);

  net::io_context::executor_type executor_;              // the I/O thread's
  std::unordered_map<std::int64_t, Registered> clients;  // node-based: entries stay put
  std::int64_t nextID = 1;
  AsyncLock clientLock;
  std::chrono::milliseconds writeLimit_ = kWriteTimeLimit;
  ConnectionWatch* watch_ = nullptr;
  bool refusing_ = false;
  std::size_t connectionTasks_ = 0;  // connection tasks that have not ended
  // The registered clients that have not failed, in one array: a broadcast
  // walks it in order, where walking the map would chase a pointer or two
  // for every client. Each entry knows its place in it.
  std::vector<Recipient> recipients;
  // Clients failed under the lock now held, in the order they failed:
  // each gets a removal task once it is released.
  std::vector<std::int64_t> failed_;
  // How many clients the close path closed, by reason.
  std::array<std::uint64_t, kCloseReasons> closedFor_{};
  // The figures beyond those: connections accepted, frames by kind, ...
  RegistryFigures counted_;
  // The frames, and their bytes, written whole to every recipient of their
  // broadcast, for each client's share (Registered::framesMark).
  std::uint64_t framesToAll_ = 0;
  std::uint64_t bytesToAll_ = 0;
  // The broadcast waiting for its writes, while one does: what it still
  // writes to whom.
  const Fanout* writing_ = nullptr;
};

// An empty registry on `executor`, whose first client gets identifier 1.
inline Server NewServer(net::io_context::executor_type executor) {
  return Server(executor);
}

// Runs server.Broadcast(frames) on the I/O thread and waits for it to
// return. For the monitoring thread and the player (and tests), never the
// I/O thread.
void broadcastAndWait(Server& server, FrameBatch frames);
inline void broadcastAndWait(Server& server, std::string frame) {
  broadcastAndWait(server, FrameBatch::of(std::move(frame)));
}
