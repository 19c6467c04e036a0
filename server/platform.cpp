#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kListenBacklog = std::min(511, SOMAXCONN);
constexpr int kKeepAliveSeconds = 15;

std::string reason(int error) {
  return std::system_category().message(error);
}

std::string localAddressOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "?";
  }
  return addressText(&address);
}

void setIntOption(int fd, int level, int name, int value) {
  ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

Socket::~Socket() {
  if (handle_ == kNoSocket)
    return;
  // On Linux the descriptor is released even when close() reports EINTR, so
  // it must not be retried: the number may already belong to someone else.
  ::close(handle_);
}

void Socket::shutdownBoth() {
  ::shutdown(handle_, SHUT_RDWR);
}

long Connection::receive(char* buffer, std::size_t size, std::string& error) {
  for (;;) {
    ssize_t n = ::recv(native(), buffer, size, 0);
    if (n >= 0)
      return static_cast<long>(n);
    if (errno == EINTR)
      continue;
    error = "read tcp " + local_ + "->" + peer_ + ": " + reason(errno);
    return -1;
  }
}

bool Connection::waitReadable(std::chrono::milliseconds limit) {
  pollfd waitFor{native(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&waitFor, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  return rc != 0;
}

std::string Connection::sendAll(std::string_view data, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  const std::string what = "write tcp " + local_ + "->" + peer_ + ": ";
  std::size_t sent = 0;
  while (sent < data.size()) {
    // The socket stays blocking for the reader thread, so each send is made
    // non-blocking on its own and the wait for buffer space goes to poll(),
    // which is what bounds the write in time. MSG_NOSIGNAL turns a gone peer
    // into EPIPE instead of a SIGPIPE that would end the process.
    ssize_t n =
        ::send(native(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return what + reason(errno);

    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return what + "timed out after " + std::to_string(limit.count()) + " ms";
    }
    pollfd waitFor{native(), POLLOUT, 0};
    if (::poll(&waitFor, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return what + reason(errno);
    }
  }
  return {};
}

void Connection::shutdownSend() {
  ::shutdown(native(), SHUT_WR);
}

void Connection::resetOnClose() {
  linger option{1, 0};
  ::setsockopt(native(), SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

void Connection::setBufferSizes(int receiveBytes, int sendBytes) {
  setIntOption(native(), SOL_SOCKET, SO_RCVBUF, receiveBytes);
  setIntOption(native(), SOL_SOCKET, SO_SNDBUF, sendBytes);
}

std::unique_ptr<Listener> Listener::open(std::uint16_t port, std::string& error) {
  const std::string what = "listen tcp :" + std::to_string(port) + ": ";
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool dualStack = fd >= 0;
  if (!dualStack && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) {
    error = what + "socket: " + reason(errno);
    return nullptr;
  }
  Socket owner(fd);

  // SO_REUSEADDR lets a restart bind while connections of the previous run
  // sit in TIME_WAIT; on Linux it still refuses a second live listener.
  setIntOption(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  sockaddr_storage address{};
  socklen_t length;
  if (dualStack) {
    setIntOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, 0);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(port);
    length = sizeof *v6;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(port);
    length = sizeof *v4;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    error = what + "bind: " + reason(errno);
    return nullptr;
  }
  if (::listen(fd, kListenBacklog) != 0) {
    error = what + "listen: " + reason(errno);
    return nullptr;
  }
  length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  std::uint16_t bound = dualStack ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);

  // `owner` closed fd on every early return above; the listener owns it now.
  return std::unique_ptr<Listener>(new Listener(owner.release(), bound, addressText(&address)));
}

AcceptResult Listener::accept() {
  AcceptResult result;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd = ::accept4(socket_.native(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    int code = errno;
    result.error = "accept tcp " + address_ + ": " + reason(code);
    result.resourcesExhausted =
        code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
    return result;
  }
  setConnectionOptions(fd);
  result.conn = std::make_shared<Connection>(fd, addressText(&peer), localAddressOf(fd));
  return result;
}

std::shared_ptr<Connection> connectTcp(const std::string& host, std::uint16_t port,
                                       std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const std::string what = "dial tcp " + host + ":" + service + ": ";
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    error = what + ::gai_strerror(rc);
    return nullptr;
  }
  std::shared_ptr<Connection> conn;
  error.clear();
  for (addrinfo* a = found; a != nullptr && !conn; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      error = what + "socket: " + reason(errno);
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      error = what + "connect: " + reason(errno);
      ::close(fd);
      continue;
    }
    conn = std::make_shared<Connection>(fd, addressText(a->ai_addr), localAddressOf(fd));
  }
  ::freeaddrinfo(found);
  if (conn)
    error.clear();
  return conn;
}

std::string addressText(const void* address) {
  char host[INET6_ADDRSTRLEN] = "?";
  const auto* generic = static_cast<const sockaddr*>(address);
  if (generic->sa_family == AF_INET) {
    const auto* v4 = static_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = static_cast<const sockaddr_in6*>(address);
  const std::string port = std::to_string(ntohs(v6->sin6_port));
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + port;
  }
  ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  std::string text = "[" + std::string(host);
  if (v6->sin6_scope_id != 0) {
    char zone[IF_NAMESIZE];
    text += "%";
    text += ::if_indextoname(v6->sin6_scope_id, zone) ? std::string(zone)
                                                      : std::to_string(v6->sin6_scope_id);
  }
  return text + "]:" + port;
}

void setConnectionOptions(NativeSocket fd) {
  setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
  setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
}

void writeStandardOutput(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;  // nowhere to report a broken standard output
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

LocalTime localTime(std::time_t t) {
  LocalTime local;
  ::localtime_r(&t, &local.fields);
  local.offsetSeconds = local.fields.tm_gmtoff;
  return local;
}
