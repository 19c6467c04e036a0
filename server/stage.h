// The core as seatcast-play drives it: what a player may do with the server,
// and nothing more. It serves as seatcast serves (the same listener, accept
// loop, registry and broadcast), and beyond that it may refuse connects for
// a while, write a frame in pieces, close every connection, stop serving and
// serve again: the transport faults of a scenario. The registry, the
// listener and the connections stay the core's own.
//
// The I/O thread owns all of it. What runs there says so, and aborts with a
// message when it is called elsewhere; a player's other threads (its clock,
// its monitoring loop) reach the stage through clientCount() and perform(),
// which cross onto the I/O thread themselves and wait for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection_watch.h"
#include "frame_batch.h"
#include "net.h"

class Server;

class Stage {
 public:
  // Serves on `io`, whose one thread is the I/O thread, on `port` of every
  // local address (IPv4 and IPv6); 0 picks a free port at the first
  // serve(), which later ones open again.
  Stage(net::io_context& io, std::uint16_t port);
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Set up, before the I/O thread runs. `watch` (which outlives the stage)
  // hears of every connection from now on; `limit` is how long a write may
  // wait for a client that does not read (the registry's own by default).
  void watchConnections(ConnectionWatch& watch);
  void limitWrites(std::chrono::milliseconds limit);

  // Opens the listener and starts accepting, printing "🚀 Server running on
  // port N"; when it cannot, prints "❌ Cannot start server: ..." and
  // returns false. Before the I/O thread runs, or on it.
  bool serve();
  // The port served: the one picked, once serve() has picked one.
  std::uint16_t port() const;

  // The I/O thread's executor, for a player's own timers and tasks there.
  net::io_context::executor_type executor() const;

  // On the I/O thread. While refusing, a connect is accepted and closed at
  // once, unregistered, and told to the watch (a closed listener would
  // refuse it unseen).
  void refuseConnects(bool refusing);
  // Coroutines on the I/O thread: the registry's Broadcast of whole frames
  // (one, or a poll's, in one write); its writeInPieces (pieces that add up to the frame, `pause`
  // between them); every client closed, each with its disconnect line; and
  // the listener closed with every connection, until the next serve().
  net::awaitable<void> broadcast(FrameBatch frames);
  net::awaitable<void> writeInPieces(std::string frame, std::vector<std::size_t> pieces,
                                     std::chrono::milliseconds pause);
  net::awaitable<void> closeAll();
  net::awaitable<void> stopServing();

  // On the I/O thread, for the status pages: the registry, to ask (its
  // figures, its clients), and whether the listener is open (not during a
  // restart).
  const Server& registry() const;
  bool listening() const;

  // From any thread but the I/O thread (where it aborts): the clients
  // registered now.
  std::size_t clientCount();
  // From any thread but the I/O thread: runs `act` (the stage's coroutines
  // above, or a player's own) on the I/O thread and waits until it is done.
  void perform(net::awaitable<void> act);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
