/*
 * Ends a client's socket, words its write errors from the stored endpoints, and tunes new sockets.
 */
#include "connection.h"
#include "net.h"

#include "platform.h"

namespace {

constexpr std::chrono::seconds kKeepAlive{15};

}  // namespace

void Connection::close() {
  boost::system::error_code ignored;
  // Fails if the peer is already gone; the error_code overload doesn't throw, so close() below
  // still runs.
  socket.shutdown(net::socket_base::shutdown_both, ignored);
  socket.close(ignored);
}

std::string Connection::writeOperation() const {
  return "write tcp " + addressText(local) + "->" + addressText(peer);
}

void setConnectionOptions(ClientSocket& socket) {
  boost::system::error_code ignored;
  socket.set_option(net::ip::tcp::no_delay(true), ignored);
  (void)setKeepAlive(socket.native_handle(), kKeepAlive, kKeepAlive);
}
