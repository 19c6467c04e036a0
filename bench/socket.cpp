/*
 * Resolves a host, connects to it and writes whole requests, turning each failed system call into
 * an Error that carries its errno.
 */
#include "socket.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "net.h"

namespace {

std::error_code lastError() {
  return {errno, std::system_category()};
}

}  // namespace

void Descriptor::reset() {
  if (fd_ >= 0)
    ::close(fd_);
  // With -1 here, a later reset() or the destructor cannot close a number the system has since
  // given to another descriptor.
  fd_ = -1;
}

Result<Descriptor> connectTo(const std::string& host, int port, const std::string& who) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string server = hostPort(host, port);
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    // The resolver's reasons are not errno values: the text says it all.
    return Error{"dial tcp " + server + ": " + ::gai_strerror(rc), {}};
  }
  // Frees the whole list on every return below.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> address(found, &::freeaddrinfo);
  Descriptor socket(::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid())
    return Error{"socket", lastError()};
  if (::connect(socket.get(), address->ai_addr, address->ai_addrlen) != 0)
    return Error{"dial tcp " + server + " (" + who + ")", lastError()};
  return socket;
}

std::optional<Error> sendAll(const Descriptor& socket, std::string_view bytes,
                             const std::string& what) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL makes a connection the peer closed fail with EPIPE here instead of raising
    // SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(socket.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Pauses rather than spins; `sent` is unchanged, so the same bytes are offered again.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (n <= 0)
      return Error{what, lastError()};
    // A send may be partial: if 60 of 100 bytes go, the next call offers the last 40.
    sent += static_cast<std::size_t>(n);
  }
  return std::nullopt;
}
