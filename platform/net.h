// What every program does with the network beyond what Boost.Asio offers:
// addresses as the logs write them, "host:port" as users type it, a
// listener opened the one way, the pause that grows between retries, and
// the one pause of every accept loop.
#pragma once

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#include "result.h"

// Every file of the project names Boost.Asio as Beast's documentation does.
namespace net = boost::asio;

// An endpoint as the log lines show it: "host:port" for IPv4 (also when it
// came as an IPv4-mapped IPv6 address), "[host%zone]:port" for IPv6.
std::string addressText(const net::ip::tcp::endpoint& endpoint);

// "host:port" as the tools print a host they were given, an IPv6 host in
// brackets.
std::string hostPort(const std::string& host, int port);

// Runs `io` on this thread until it runs out of work. Tasks catch what they
// can handle; an exception that escapes one all the same is printed (log.h)
// and the context runs on, since nothing else may end a server.
void runIOContext(net::io_context& io);

// A host and a port as the user wrote them.
struct HostPort {
  std::string host;  // an IPv4 or IPv6 address (without brackets), or a name
  std::uint16_t port = 0;
};

// Reads "HOST:PORT": HOST an IPv4 address, an IPv6 address in brackets or a
// host name; PORT from 0 to 65535. Nothing when `text` is not that.
std::optional<HostPort> parseHostPort(std::string_view text);

// A TCP listener, and the address it names itself by in errors ("[::]:20000",
// "127.0.0.1:8080").
struct Listener {
  net::ip::tcp::acceptor acceptor;
  std::string address;

  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// Opens a listener on `port` of every local address: one IPv6 socket that
// also takes IPv4 peers (as IPv4-mapped addresses), or IPv4 alone where the
// system has no IPv6. Port 0 picks a free one. On failure the error names the
// step, as in "listen tcp :20000: bind".
Result<Listener> openListener(net::io_context& io, std::uint16_t port);

// The same on one address; the unspecified IPv6 address ([::]) takes IPv4
// peers too. Errors read "listen tcp 127.0.0.1:8080: bind".
Result<Listener> openListener(net::io_context& io, const net::ip::tcp::endpoint& at);

// The pause before a retry: `first` after the first failure, doubling after
// each further one up to `last`, and `first` again after reset(). Accepting
// that fails for want of descriptors and reconnecting to a stream that is
// not there both wait this way, so that neither spins nor floods the log.
//
// With `jitter` (0 to 1), each pause is drawn at random from the top part
// of its step of that size, [(1 - jitter) x step, step], and never shorter
// than the pause before it: clients that lost their server at one moment
// come back spread over the pause rather than all at once, and each one's
// pauses still grow, or stay, while it is refused. 0 gives the steps
// themselves, as a test wants them.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds first, std::chrono::milliseconds last, double jitter = 0);

  // The pause to take now; the step after it is twice as long (up to `last`).
  std::chrono::milliseconds next();
  void reset() {
    next_ = first_;
    previous_ = std::chrono::milliseconds(0);
  }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds last_;
  std::chrono::milliseconds next_;
  std::chrono::milliseconds previous_{0};
  double jitter_;
  std::minstd_rand random_;
};

// When an accept loop accepts again after a failed accept. A failure that
// means descriptors, buffers or memory ran out is waited out, 5 ms after
// the first, doubling up to 1 s, so that a full descriptor table neither
// spins a core nor floods the log; any other (a peer that gave up before it
// was accepted) is retried at once. seatcast's listener and the HTTP
// servers' all accept this way.
class AcceptPause {
 public:
  // How long to wait before accepting again after `failure`; zero for at
  // once.
  std::chrono::milliseconds after(const std::error_code& failure);
  // An accept succeeded: the next pause is the first again.
  void accepted() { backoff_.reset(); }

 private:
  Backoff backoff_{std::chrono::milliseconds(5), std::chrono::milliseconds(1000)};
};
