/*
 * Turns an ADDR:PORT text into an endpoint, opens a listener there and runs a coroutine that hands
 * accepted sockets to a callback. listenHttp() starts acceptHttp() and returns the listener that
 * both then share. Closing its acceptor is what ends the loop.
 */
#include "accept.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "log.h"
#include "platform.h"

net::awaitable<void> acceptHttp(std::shared_ptr<Listener> listener, std::string what,
                                std::function<void(net::ip::tcp::socket)> serve) {
  // Errors come back as values in the tuple, so a failed accept reaches the checks below instead
  // of being thrown.
  constexpr auto kTuple = net::as_tuple(net::use_awaitable);
  AcceptPause pause;
  net::steady_timer wait(listener->acceptor.get_executor());
  while (listener->acceptor.is_open()) {
    auto [error, socket] = co_await listener->acceptor.async_accept(kTuple);
    // The listener may be closed after an accept has succeeded but before this resumes; that
    // socket is then dropped unserved.
    if (error == net::error::operation_aborted || !listener->acceptor.is_open())
      break;
    if (error) {
      const std::string line = "⚠️ Cannot accept " + what + " connection: " +
                               describe(Error{"accept tcp " + listener->address, error});
      const std::chrono::milliseconds pausing = pause.after(error);
      if (pausing.count() == 0) {
        logLine(line);
        continue;
      }
      logLine(line + "; retrying in " + std::to_string(pausing.count()) + " ms");
      wait.expires_after(pausing);
      // Closing the listener does not cut this wait short: the loop condition sees it once the
      // timer ends.
      co_await wait.async_wait(kTuple);
      continue;
    }
    pause.accepted();
    serve(std::move(socket));
  }
}

Result<std::shared_ptr<Listener>> listenHttp(net::io_context& io, const net::ip::tcp::endpoint& at,
                                             std::string what,
                                             std::function<void(net::ip::tcp::socket)> serve) {
  Result<Listener> opened = openListener(io, at);
  if (!opened)
    return opened.error();
  auto listener = std::make_shared<Listener>(std::move(*opened));
  net::co_spawn(io, acceptHttp(listener, std::move(what), std::move(serve)), net::detached);
  return listener;
}

Result<net::ip::tcp::endpoint> listenAddress(net::io_context& io, const std::string& text,
                                             const std::string& option) {
  const std::optional<HostPort> parsed = parseHostPort(text);
  if (!parsed)
    return Error{option + " " + text + ": not ADDR:PORT", {}};
  boost::system::error_code error;
  const net::ip::address address = net::ip::make_address(parsed->host, error);
  if (!error)
    return net::ip::tcp::endpoint(address, parsed->port);
  net::ip::tcp::resolver resolver(io);
  const auto found = resolver.resolve(parsed->host, std::to_string(parsed->port), error);
  if (error || found.empty())
    return Error{"lookup " + parsed->host, error};
  return found.begin()->endpoint();
}
