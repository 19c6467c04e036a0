// Accepting connections, and the task that serves each one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "client_registry.h"
#include "connection.h"
#include "net.h"

// Size of the buffer connection tasks read (and discard) client input into.
inline constexpr std::size_t kReadBufferSize = 1024;

// The task of one connection: registers `conn`, reads and discards whatever
// the client sends until a read fails, the peer closes, or the connection is
// closed or cancelled, then unregisters it through the registry's close
// path, on every way out. The coroutine itself returns once the client is
// registered: from there on the task is a wait for input, which holds no
// coroutine frame (see Server::Reader).
net::awaitable<void> handleClientConnection(Server& server, std::shared_ptr<Connection> conn);

// A connection as accepted, with the peer's address.
struct Accepted {
  ClientSocket socket;
  net::ip::tcp::endpoint peer;
};
// Waits for the next connection. An error names the listener, as in "accept
// tcp [::]:20000"; operation_aborted means the listener has been closed, and
// ends the loop.
using AcceptFunction = std::function<net::awaitable<Result<Accepted>>()>;

// How long the accept loop pauses before it starts again after failing.
inline constexpr std::chrono::milliseconds kAcceptRestartPause{1000};

// Accepts connections for ever and gives each one a task of its own, with
// the options of setConnectionOptions() set first; a connection that cannot
// be made non-blocking is closed. A failed accept is printed and retried at
// once, unless descriptors, buffers or memory ran out: then it pauses as
// AcceptPause (net.h) says, 5 ms, doubling up to 1 s, so that a full
// descriptor table cannot spin a core and flood the log. Should the loop
// itself fail (an exception), that is printed and the loop starts again
// after kAcceptRestartPause. Returns only once the listener is closed (which
// seatcast never does; seatcast-play and tests do). The loop shares
// `listener`, so that it can end after a restart has opened the next one.
net::awaitable<void> acceptLoop(Server& server, std::shared_ptr<Listener> listener);

// The same loop around any source of connections; tests use it to play a
// listener that keeps failing.
net::awaitable<void> acceptLoop(Server& server, AcceptFunction accept);
