// How seatcast and seatcast-play serve: the listener and its accept loop,
// opened with the start line, closed (every connection with it) to stop, and
// opened again on the same port, as seatcast-play's restart fault does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "client_registry.h"
#include "net.h"

class Serving {
 public:
  // Serves `server`'s clients on `port` of every local address; 0 picks a
  // free port at the first listen(), which later ones open again.
  Serving(Server& server, std::uint16_t port) : server_(server), port_(port) {}
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  // Opens the listener, prints "🚀 Server running on port N" and starts
  // accepting. When the listener cannot be opened, prints "❌ Cannot start
  // server: ..." (naming the step and the system's reason) and returns
  // false. On the I/O thread, or before it runs.
  bool listen();

  // Stops accepting and closes every connection, each with its disconnect
  // line; the accept loop and the connection tasks then end, and with them
  // the I/O context's work. On the I/O thread.
  net::awaitable<void> stop();

  // The port listened on (the one picked, once listen() has picked one).
  std::uint16_t port() const { return port_; }
  // Whether an accept loop still runs, on the I/O thread. One ends soon
  // after stop().
  bool accepting() const { return acceptLoops_ > 0; }
  // Whether the listener is open, on the I/O thread: from listen() to
  // stop().
  bool listening() const { return listener_ && listener_->acceptor.is_open(); }

 private:
  Server& server_;
  std::uint16_t port_;
  // Shared with its accept loop, which may still be ending when a restart
  // opens the next one.
  std::shared_ptr<Listener> listener_;
  std::size_t acceptLoops_ = 0;
};
