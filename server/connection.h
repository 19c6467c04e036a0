// One accepted TCP connection, and the listener that accepts them.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "result.h"

// The peer's address as the log lines show it: "host:port" for IPv4 (also
// when it came as an IPv4-mapped IPv6 address), "[host%zone]:port" for IPv6.
std::string addressText(const asio::ip::tcp::endpoint& endpoint);

// A client connection's socket. Bound to the I/O context's own executor type
// rather than the type-erased default, which is 48 bytes larger per client.
using ClientSocket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

// An accepted connection, shared by its own task (which reads) and the
// registry (which writes, and is the only closer). Used on the I/O thread
// only.
struct Connection {
  // Ends both directions and closes the socket; errors are ignored. A read
  // or write pending on it completes at once with operation_aborted, and
  // the socket object stays valid until the last owner lets go. Repeats do
  // nothing.
  void close();

  std::string peerText() const { return addressText(peer); }
  // "write tcp LOCAL->PEER", naming a write to this connection in errors.
  std::string writeOperation() const;

  ClientSocket socket;
  // Taken at accept time, so that they can be printed after the peer reset.
  asio::ip::tcp::endpoint peer;
  asio::ip::tcp::endpoint local;
  // Set when a write to it failed: it is never written to again.
  bool failed = false;
  // How long, since it last kept up for a whole write limit, its writes
  // outlasted those of most clients; over how many broadcasts; and when it
  // last fell behind.
  std::chrono::nanoseconds behind{0};
  std::size_t behindFrames = 0;
  std::chrono::steady_clock::time_point lastBehind{};
  // Its place in Server::recipients, while it has one.
  static constexpr std::size_t kNoRecipient = static_cast<std::size_t>(-1);
  std::size_t recipient = kNoRecipient;
};

// No-delay and keep-alive after 15 s idle, probes every 15 s, on every
// accepted connection. Failures are ignored: the connection is served anyway.
void setConnectionOptions(ClientSocket& socket);

// A TCP listener on every local address: one IPv6 socket that also takes
// IPv4 peers (as IPv4-mapped addresses), or IPv4 alone where the system has
// no IPv6.
struct Listener {
  asio::ip::tcp::acceptor acceptor;
  std::string address;  // "[::]:20000", naming the listener in accept errors

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Opens the listener on `port` (0 picks a free one), with the address-reuse
// policy of platform.h and a backlog of min(511, SOMAXCONN). On failure the
// error names the step, as in "listen tcp :20000: bind".
Result<Listener> openListener(asio::io_context& io, std::uint16_t port);
