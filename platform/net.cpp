#include "net.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "log.h"
#include "platform.h"

namespace {

// The system's most: it takes the largest backlog it allows in place of a
// larger one (Linux net.core.somaxconn, 4096 by default; on Windows this
// is SOMAXCONN itself, "a reasonable maximum"), so that a storm of clients
// reconnecting at once after a restart waits in the queue rather than
// being dropped there.
constexpr int kListenBacklog = std::numeric_limits<int>::max();

bool isHostNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

}  // namespace

Backoff::Backoff(std::chrono::milliseconds first, std::chrono::milliseconds last, double jitter)
    : first_(first),
      last_(last),
      next_(first),
      jitter_(std::clamp(jitter, 0.0, 1.0)),
      random_(jitter > 0 ? std::random_device{}() : 1u) {}

std::chrono::milliseconds Backoff::next() {
  const std::chrono::milliseconds step = next_;
  next_ = std::min(next_ * 2, last_);
  std::chrono::milliseconds pause = step;
  if (jitter_ > 0) {
    const auto low =
        std::max(previous_, std::chrono::milliseconds(static_cast<std::int64_t>(
                                std::ceil(static_cast<double>(step.count()) * (1 - jitter_)))));
    std::uniform_int_distribution<std::int64_t> drawn(std::min(low, step).count(), step.count());
    pause = std::chrono::milliseconds(drawn(random_));
  }
  previous_ = pause;
  return pause;
}

std::string addressText(const net::ip::tcp::endpoint& endpoint) {
  const net::ip::address address = endpoint.address();
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v4())
    return address.to_v4().to_string() + ":" + port;
  const net::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return net::ip::make_address_v4(net::ip::v4_mapped, v6).to_string() + ":" + port;
  // Writes the zone after a percent sign where there is one.
  return "[" + v6.to_string() + "]:" + port;
}

bool isSystemError(const std::error_code& code) {
  // Boost.System hands its system category over to the standard library's
  // on Linux, but not on MinGW (whose own texts there are POSIX's): its
  // codes then come under a category of Boost's own.
  return code.category() == std::system_category() ||
         code.category() ==
             static_cast<const std::error_category&>(boost::system::system_category());
}

void runIOContext(net::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      logTaskFailure(std::current_exception());
    }
  }
}

std::string hostPort(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<HostPort> parseHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']')
      return std::nullopt;
    host = host.substr(1, host.size() - 2);
    boost::system::error_code notV6;
    net::ip::make_address_v6(std::string(host), notV6);
    if (notV6)
      return std::nullopt;  // brackets are for IPv6
  } else if (!std::all_of(host.begin(), host.end(), isHostNameCharacter)) {
    return std::nullopt;  // IPv6 without brackets: where would the port start?
  }
  unsigned port = 0;
  const auto [rest, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || rest != portText.data() + portText.size() ||
      port > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

namespace {

// Opens a listener on `at`, setting its options, binding and listening by
// hand; `what` names it in errors. `dualStack`: an IPv6 socket that takes
// IPv4 peers too, or an IPv4 one on the same port where the system has no
// IPv6.
Result<Listener> listenOn(net::io_context& io, net::ip::tcp::endpoint at, bool dualStack,
                          const std::string& what) {
  net::ip::tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(at.protocol(), error);
  if (dualStack && (error == net::error::address_family_not_supported ||
                    error == std::errc::protocol_not_supported)) {
    dualStack = false;
    at = {net::ip::tcp::v4(), at.port()};
    acceptor.open(at.protocol(), error);
  }
  if (error)
    return Error{what + ": socket", error};
  // The acceptor constructor that takes an endpoint would set SO_REUSEADDR
  // itself, which Windows must not have: hence each step by hand.
  if (const std::error_code reuse = setListenerAddressReuse(acceptor))
    return Error{what + ": setsockopt", reuse};
  if (dualStack) {
    // Off by default on Linux, on by default on Windows.
    acceptor.set_option(net::ip::v6_only(false), error);
    if (error)
      return Error{what + ": setsockopt", error};
  }
  if (acceptor.bind(at, error); error)
    return Error{what + ": bind", error};
  if (acceptor.listen(kListenBacklog, error); error)
    return Error{what + ": listen", error};
  const net::ip::tcp::endpoint bound = acceptor.local_endpoint(error);
  if (error)
    return Error{what + ": getsockname", error};
  return Listener{std::move(acceptor), addressText(bound)};
}

}  // namespace

Result<Listener> openListener(net::io_context& io, std::uint16_t port) {
  return listenOn(io, {net::ip::tcp::v6(), port}, true, "listen tcp :" + std::to_string(port));
}

Result<Listener> openListener(net::io_context& io, const net::ip::tcp::endpoint& at) {
  const bool everyAddress = at.address().is_v6() && at.address().is_unspecified();
  return listenOn(io, at, everyAddress, "listen tcp " + addressText(at));
}

std::chrono::milliseconds AcceptPause::after(const std::error_code& failure) {
  return isResourceExhaustion(failure) ? backoff_.next() : std::chrono::milliseconds(0);
}
