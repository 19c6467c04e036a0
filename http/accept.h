// The accept loop of our HTTP servers (seatcast-web, the control API, the
// status pages), and the address their options name.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "net.h"
#include "result.h"

// Accepts connections on `listener` until it is closed, handing each to
// `serve`, which starts a task of its own for it and returns. A failed
// accept is logged ("⚠️ Cannot accept WHAT connection: ...", with
// "; retrying in N ms" where it pauses) and tried again as AcceptPause
// (net.h) says: after a pause that grows from 5 ms to 1 s while descriptors,
// buffers or memory have run out, at once otherwise. `what` names the
// clients ("a browser's"). The loop shares `listener`.
net::awaitable<void> acceptHttp(std::shared_ptr<Listener> listener, std::string what,
                                std::function<void(net::ip::tcp::socket)> serve);

// Opens a listener on `at` and starts acceptHttp() on it, on `io`. Returns
// the listener, shared with its accept loop, which a stop closes; or what
// failed ("listen tcp 127.0.0.1:8080: bind").
Result<std::shared_ptr<Listener>> listenHttp(net::io_context& io, const net::ip::tcp::endpoint& at,
                                             std::string what,
                                             std::function<void(net::ip::tcp::socket)> serve);

// Where a server's option (`option`, "--control") asks it to listen: `text`
// is ADDR:PORT, ADDR an address (IPv6 in brackets) or a host name, looked up
// here and its first address taken. Or what is wrong ("--control x: not
// ADDR:PORT", "lookup NAME: ...").
Result<net::ip::tcp::endpoint> listenAddress(net::io_context& io, const std::string& text,
                                             const std::string& option);
