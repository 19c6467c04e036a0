#include "accept_loop.h"
#include "net.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>

#include "log.h"
#include "platform.h"

namespace {

using net::as_tuple;
using net::use_awaitable;

// Starts the task of a connection just accepted. A socket that cannot be made
// non-blocking is closed instead, with the accept warning: a read or a write
// to it could block the I/O thread, and with it every client.
void startConnectionTask(Server& server, Accepted accepted) {
  setConnectionOptions(accepted.socket);
  boost::system::error_code error;
  accepted.socket.non_blocking(true, error);
  if (error) {
    logLine("⚠️ Cannot accept client connection: non-blocking mode for " +
            addressText(accepted.peer) + ": " + errorText(error));
    accepted.socket.close(error);
    return;
  }
  boost::system::error_code ignored;
  const net::ip::tcp::endpoint local = accepted.socket.local_endpoint(ignored);
  auto conn =
      std::make_shared<Connection>(Connection{std::move(accepted.socket), accepted.peer, local});
  net::co_spawn(server.executor(), handleClientConnection(server, std::move(conn)), logTaskFailure);
}

}  // namespace

net::awaitable<void> handleClientConnection(Server& server, std::shared_ptr<Connection> conn) {
  const Server::TaskCount counted(server.connectionTasks_);

  ConnectionWatch* const watch = server.watch_;
  if (server.refusing_) {
    conn->close();
    if (watch != nullptr)
      watch->refused();
    co_return;
  }
  const std::int64_t id = (co_await server.AddClient(conn)).id;

  // Waiting for input costs nothing per connection; the bytes then go to
  // one buffer per I/O thread, since they are thrown away (a buffer in each
  // task would cost every idle client a kilobyte). The loop is written out
  // here rather than in a coroutine of its own, whose frame would cost each
  // idle client a few hundred bytes more.
  thread_local std::array<char, kReadBufferSize> buffer;
  boost::system::error_code error;
  for (bool open = true; open;) {
    auto [waited] =
        co_await conn->socket.async_wait(net::socket_base::wait_read, as_tuple(use_awaitable));
    error = waited;
    std::size_t read = 0;
    if (!error)
      read = conn->socket.read_some(net::buffer(buffer), error);  // non-blocking: what is there
    if (read > 0 && watch != nullptr)
      watch->received(id, read);
    open = !error || error == net::error::would_block || error == net::error::try_again;
  }
  // The end of its stream is the client's close; a wait cancelled is the
  // registry's, which closed the client or failed it (and then gave the
  // reason). A destructor cannot co_await, so the close cannot sit in a
  // scope guard: nothing above lets an exception through, and it always
  // runs.
  co_await server.closeClient(id, error == net::error::eof                 ? CloseReason::PeerClosed
                                  : error == net::error::connection_reset  ? CloseReason::PeerReset
                                  : error == net::error::operation_aborted ? CloseReason::ByServer
                                                                           : CloseReason::PeerLost);
}

net::awaitable<void> acceptLoop(Server& server, std::shared_ptr<Listener> shared) {
  // A named function, not a lambda in the co_await: GCC 12 destroys a
  // temporary bound to a reference there twice, and this one holds a
  // shared_ptr.
  AcceptFunction accept = [shared]() -> net::awaitable<Result<Accepted>> {
    Listener& listener = *shared;
    const std::string operation = "accept tcp " + listener.address;
    if (!listener.acceptor.is_open())
      co_return Error{operation, boost::system::error_code(net::error::operation_aborted)};
    auto& io = static_cast<net::io_context&>(listener.acceptor.get_executor().context());
    net::ip::tcp::endpoint peer;
    auto [error, socket] =
        co_await listener.acceptor.async_accept(io, peer, as_tuple(use_awaitable));
    if (error)
      co_return Error{operation, error};
    co_return Accepted{std::move(socket), peer};
  };
  net::awaitable<void> loop = acceptLoop(server, std::move(accept));
  co_await std::move(loop);
}

namespace {

net::awaitable<void> acceptConnections(Server& server, const AcceptFunction& accept) {
  net::steady_timer pauseTimer(server.executor());
  AcceptPause pause;
  for (;;) {
    Result<Accepted> accepted = co_await accept();
    if (accepted) {
      startConnectionTask(server, std::move(*accepted));
      pause.accepted();
      continue;
    }
    const Error& failure = accepted.error();
    if (failure.code == boost::system::error_code(net::error::operation_aborted))
      co_return;
    logLine("⚠️ Cannot accept client connection: " + describe(failure));
    if (const std::chrono::milliseconds wait = pause.after(failure.code); wait.count() > 0) {
      pauseTimer.expires_after(wait);
      co_await pauseTimer.async_wait(as_tuple(use_awaitable));
    }
  }
}

}  // namespace

net::awaitable<void> acceptLoop(Server& server, AcceptFunction accept) {
  net::steady_timer pauseTimer(server.executor());
  for (;;) {
    std::string failure;
    try {
      co_await acceptConnections(server, accept);
      co_return;  // the listener was closed
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    // A fault of ours, whatever it is, must not leave the server running
    // without its listener.
    logLine("⚠️ Cannot accept client connection: the accept loop failed (" + failure +
            "); accepting again in " + std::to_string(kAcceptRestartPause.count()) + " ms");
    pauseTimer.expires_after(kAcceptRestartPause);
    co_await pauseTimer.async_wait(as_tuple(use_awaitable));
  }
}
