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

// Operator new of the size asked for. An operation whose handler has no
// allocator of its own (or std::allocator, which Asio takes for none) comes
// from Asio's per-thread cache, which would hand each client's wait for
// input the block that an accept just freed, more than twice the size it
// needs, for as long as the client stays.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  friend bool operator==(ExactAllocator, ExactAllocator) noexcept { return true; }
};

}  // namespace

// A connection task once its client is registered: the completion of its
// wait for input, which reads what came and waits again, until the wait or
// the read fails. Waiting this way costs a client nothing beyond Asio's
// operation, where a coroutine suspended in the wait would hold its frame,
// co_spawn's and the awaitable operation's, a kilobyte and more. The bytes
// go to one buffer per I/O thread, since they are thrown away. Its end runs
// the close path, which a client the registry already closed has left.
struct Server::Reader {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }

  void wait() {
    ClientSocket& input = conn->socket;
    input.async_wait(net::socket_base::wait_read, std::move(*this));  // `conn` moves along
  }

  void operator()(boost::system::error_code error) {
    thread_local std::array<char, kReadBufferSize> buffer;
    if (!error) {
      const std::size_t read = conn->socket.read_some(net::buffer(buffer), error);  // what is there
      if (read > 0 && server->watch_ != nullptr)
        server->watch_->received(id, read);
      if (!error || error == net::error::would_block || error == net::error::try_again) {
        wait();
        return;
      }
    }
    // A cancelled wait is the registry's, which closed the client or
    // failed it (and then gave the reason).
    const CloseReason reason = error == net::error::eof                 ? CloseReason::PeerClosed
                               : error == net::error::connection_reset  ? CloseReason::PeerReset
                               : error == net::error::operation_aborted ? CloseReason::ByServer
                                                                        : CloseReason::PeerLost;
    Server& owner = *server;
    net::co_spawn(
        owner.executor_, owner.closeClient(id, reason),
        [ending = std::move(task)](std::exception_ptr failure) { logTaskFailure(failure); });
  }

  Server* server;
  TaskCount task;
  std::shared_ptr<Connection> conn;
  std::int64_t id;
};

net::awaitable<void> handleClientConnection(Server& server, std::shared_ptr<Connection> conn) {
  Server::TaskCount task(server.connectionTasks_);
  ++server.counted_.accepted;
  if (server.refusing_) {
    conn->close();
    if (server.watch_ != nullptr)
      server.watch_->refused();
    co_return;
  }
  const std::int64_t id = (co_await server.AddClient(conn)).id;
  // The task goes on in its wait for input, and ends in the close path.
  Server::Reader{&server, std::move(task), std::move(conn), id}.wait();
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
