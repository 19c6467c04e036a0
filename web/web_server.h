// seatcast-web's work, wired together here: the stream followed through the
// follower (follower.h) into the board's state (board_state.h) and into the
// meeting's record (live_record.h, as seatcast-report --follow keeps it),
// each new state sent to the browsers that follow it live (browsers.h), and
// the HTTP server (http/session.h) answering through the board's routes
// (board_routes.h). Everything runs on the one thread that runs the
// io_context; no browser gets a thread, and nothing here blocks that thread.
// Its log lines go to the program's log (log.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "follower.h"
#include "names.h"
#include "net.h"
#include "result.h"

struct WebOptions {
  net::ip::tcp::endpoint http;  // where to serve HTTP; port 0 picks a free one
  // The stream followed: where, and how it is connected again after a loss.
  FollowOptions stream;
  // A browser whose write has not finished after this long is dropped, as
  // the server drops a client that stops reading. A browser that is merely
  // slow gets the newest state when its write is done: states in between
  // are passed over, never queued.
  std::chrono::milliseconds writeLimit{2000};
  // Names a request's Host may give beside localhost and the listen address.
  std::vector<std::string> allowHosts;
  // Connections (pages, states, live feeds) open at once, in all and from
  // one address; one more is answered 503 and closed. Lowered at start to
  // fit the open-file limit (session.h).
  std::size_t maxConnections = 512;
  std::size_t maxConnectionsPerAddress = 64;
  // A seat not mentioned by the stream for this long leaves the board (an
  // earlier meeting's); 0 keeps every seat.
  std::chrono::minutes forgetAfter{60};
  // The names people read, by seat.
  Names names;
};

class WebServer {
 public:
  WebServer(net::io_context& io, WebOptions options);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens for HTTP and starts following the stream. Returns the address
  // listened on (with the port picked), or what failed ("listen tcp
  // 127.0.0.1:8080: bind").
  Result<net::ip::tcp::endpoint> start();

  // The names people read from now on (a names file read again), on the
  // board and in the next report. On the I/O thread.
  void setNames(Names names);

  // Closes the listener and the stream, and every browser's connection with
  // a WebSocket close frame ("going away"), so that the io_context runs out
  // of work soon: within a second, whatever the browsers do. On the I/O
  // thread.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};
