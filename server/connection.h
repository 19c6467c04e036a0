// One accepted TCP connection.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "net.h"

// A client connection's socket. Bound to the I/O context's own executor type
// rather than the type-erased default, which is larger per client.
using ClientSocket = net::basic_stream_socket<net::ip::tcp, net::io_context::executor_type>;

// An accepted connection, shared by its own task (which reads) and the
// registry (which writes, and closes it in its one close path). Used on the
// I/O thread only. What the registry knows of it beyond this (whether a
// write failed, how far it fell behind) the registry keeps itself.
struct Connection {
  // Ends both directions and closes the socket; errors are ignored. A read
  // or write pending on it completes at once with operation_aborted, and
  // the socket object stays valid until the last owner lets go. Repeats do
  // nothing. The registry's close path calls it, and the connection task
  // for a connection it refuses.
  void close();

  std::string peerText() const { return addressText(peer); }
  // "write tcp LOCAL->PEER", naming a write to this connection in errors.
  std::string writeOperation() const;

  ClientSocket socket;
  // Taken at accept time, so that they can be printed after the peer reset.
  net::ip::tcp::endpoint peer;
  net::ip::tcp::endpoint local;
};

// No-delay and keep-alive after 15 s idle, probes every 15 s, on every
// accepted connection. Failures are ignored: the connection is served anyway.
void setConnectionOptions(ClientSocket& socket);
