/*
 * Formats endpoint addresses, closes and tunes client sockets, and opens the listening socket.
 * openListener builds the socket step by step, and a step that fails returns at once with an Error
 * naming it. The address it hands back is read from the bound socket, so port 0 shows the port the
 * system picked.
 */
#include "connection.h"

#include <algorithm>
#include <asio/ip/v6_only.hpp>
#include <utility>

#include "platform.h"

namespace {

constexpr std::chrono::seconds kKeepAlive{15};
constexpr int kListenBacklog =
    std::min(511, static_cast<int>(asio::socket_base::max_listen_connections));

}  // namespace

std::string addressText(const asio::ip::tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v4())
    return address.to_v4().to_string() + ":" + port;
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + port;
  // Writes the zone after a percent sign where there is one.
  return "[" + v6.to_string() + "]:" + port;
}

void Connection::close() {
  std::error_code ignored;
  // The error-code overloads do not throw, so a socket that is already closed or reset passes
  // through both calls quietly.
  socket.shutdown(asio::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

std::string Connection::writeOperation() const {
  return "write tcp " + addressText(local) + "->" + addressText(peer);
}

void setConnectionOptions(ClientSocket& socket) {
  std::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  ignored = setKeepAlive(socket.native_handle(), kKeepAlive, kKeepAlive);
}

Result<Listener> openListener(asio::io_context& io, std::uint16_t port) {
  const std::string what = "listen tcp :" + std::to_string(port);
  asio::ip::tcp::acceptor acceptor(io);
  std::error_code error;
  acceptor.open(asio::ip::tcp::v6(), error);
  // Kept before the fallback overwrites error: it later decides both the v6_only option and the
  // family of the bound address.
  const bool dualStack = !error;
  // Only a missing IPv6 leads to the IPv4 attempt, which replaces error with its own outcome;
  // other failures go straight to the check below.
  if (error == asio::error::address_family_not_supported ||
      error == std::errc::protocol_not_supported) {
    acceptor.open(asio::ip::tcp::v4(), error);
  }
  if (error)
    return Error{what + ": socket", error};
  // The acceptor constructor that takes an endpoint would set SO_REUSEADDR
  // itself, which Windows must not have: hence each step by hand.
  if ((error = setListenerAddressReuse(acceptor)))
    return Error{what + ": setsockopt", error};
  if (dualStack) {
    // Off by default on Linux, on by default on Windows.
    acceptor.set_option(asio::ip::v6_only(false), error);
    if (error)
      return Error{what + ": setsockopt", error};
  }
  const asio::ip::tcp::endpoint any(dualStack ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), port);
  if (acceptor.bind(any, error); error)
    return Error{what + ": bind", error};
  if (acceptor.listen(kListenBacklog, error); error)
    return Error{what + ": listen", error};
  const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error)
    return Error{what + ": getsockname", error};
  return Listener{std::move(acceptor), addressText(bound)};
}
