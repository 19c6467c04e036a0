#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

#ifdef _WIN32
// Order matters: winsock2.h before windows.h, and mstcpip.h after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <mstcpip.h>
// clang-format on
#else
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

constexpr int kListenBacklog = std::min(511, static_cast<int>(SOMAXCONN));
constexpr int kKeepAliveSeconds = 15;

#ifdef _WIN32

using SockLen = int;
constexpr int kShutdownSend = SD_SEND;
constexpr int kShutdownBoth = SD_BOTH;

int lastError() {
  return ::WSAGetLastError();
}

// The system's own text for a Winsock or Win32 error, as UTF-8.
std::string reason(int code) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (length > 0) {
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                            nullptr, nullptr);
    out.resize(static_cast<std::size_t>(bytes));
    ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), bytes, nullptr,
                          nullptr);
    ::LocalFree(text);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) {
    out.pop_back();
  }
  return out.empty() ? "error " + std::to_string(code) : out;
}

// Winsock must be started before the first socket call, and a console shows
// the UTF-8 log lines only with its output code page set to UTF-8. Both are
// undone when the process exits normally.
struct ProcessSetup {
  UINT consoleCodePage = 0;
  ProcessSetup() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    DWORD mode;
    if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
      consoleCodePage = ::GetConsoleOutputCP();
      ::SetConsoleOutputCP(CP_UTF8);
    }
  }
  ~ProcessSetup() {
    if (consoleCodePage != 0)
      ::SetConsoleOutputCP(consoleCodePage);
    ::WSACleanup();
  }
} processSetup;

// Waits for `socketEvent` or `wake`; returns false when woken (or failed).
bool waitForEvent(void* socketEvent, void* wake) {
  WSAEVENT events[2] = {socketEvent, wake};
  const DWORD which = ::WSAWaitForMultipleEvents(2, events, FALSE, WSA_INFINITE, FALSE);
  return which == WSA_WAIT_EVENT_0;
}

#else

using SockLen = socklen_t;
constexpr int kShutdownSend = SHUT_WR;
constexpr int kShutdownBoth = SHUT_RDWR;

int lastError() {
  return errno;
}
std::string reason(int code) {
  return std::system_category().message(code);
}

#endif

// A new TCP socket that child processes do not inherit.
NativeSocket newSocket(int family) {
#ifdef _WIN32
  return ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
  return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

void setIntOption(NativeSocket s, int level, int name, int value) {
  ::setsockopt(s, level, name, reinterpret_cast<const char*>(&value), sizeof value);
}

std::string localAddressOf(NativeSocket s) {
  sockaddr_storage address{};
  SockLen length = sizeof address;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return "?";
  return addressText(&address);
}

bool isV4Mapped(const in6_addr& address) {
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  return std::all_of(b, b + 10, [](unsigned char c) { return c == 0; }) && b[10] == 0xFF &&
         b[11] == 0xFF;
}

std::string zoneName(std::uint32_t scope) {
#ifndef _WIN32
  char zone[IF_NAMESIZE];
  if (::if_indextoname(scope, zone))
    return zone;
#endif
  return std::to_string(scope);  // Windows writes zones as interface numbers
}

}  // namespace

// ---------------------------------------------------------------------------
// Socket

Socket::~Socket() {
  if (handle_ == kNoSocket)
    return;
#ifdef _WIN32
  ::closesocket(handle_);
#else
  // On Linux the descriptor is released even when close() reports EINTR, so
  // it must not be retried: the number may already belong to someone else.
  ::close(handle_);
#endif
}

void Socket::shutdownBoth() {
  ::shutdown(handle_, kShutdownBoth);
}

// ---------------------------------------------------------------------------
// Connection

#ifdef _WIN32

Connection::Connection(NativeSocket handle, std::string peer, std::string local)
    : socket_(handle), peer_(std::move(peer)), local_(std::move(local)) {
  // Event selection makes the socket non-blocking; a read then waits for
  // either data or the wake event that shutdown() sets. Closing the socket
  // would end a blocking recv() too, but would free the handle while the
  // reader may still use it.
  readable_ = ::WSACreateEvent();
  wake_ = ::WSACreateEvent();
  ::WSAEventSelect(handle, readable_, FD_READ | FD_CLOSE);
}

Connection::~Connection() {
  ::WSAEventSelect(socket_.native(), nullptr, 0);
  ::WSACloseEvent(readable_);
  ::WSACloseEvent(wake_);
}

void Connection::shutdown() {
  socket_.shutdownBoth();
  ::WSASetEvent(wake_);
}

long Connection::receive(char* buffer, std::size_t size, std::string& error) {
  for (;;) {
    const int n = ::recv(native(), buffer, static_cast<int>(size), 0);
    if (n >= 0)
      return n;
    const int code = lastError();
    if (code != WSAEWOULDBLOCK) {
      error = "read tcp " + local_ + "->" + peer_ + ": " + reason(code);
      return -1;
    }
    if (!waitForEvent(readable_, wake_)) {
      error = "read tcp " + local_ + "->" + peer_ + ": connection closed";
      return -1;
    }
    WSANETWORKEVENTS seen;
    ::WSAEnumNetworkEvents(native(), readable_, &seen);  // resets the event
  }
}

bool Connection::waitReadable(std::chrono::milliseconds limit) {
  WSAPOLLFD waitFor{native(), POLLRDNORM, 0};
  return ::WSAPoll(&waitFor, 1, static_cast<INT>(limit.count())) != 0;
}

#else

Connection::Connection(NativeSocket handle, std::string peer, std::string local)
    : socket_(handle), peer_(std::move(peer)), local_(std::move(local)) {}

Connection::~Connection() = default;

// On POSIX shutdown() wakes a recv() blocked in another thread.
void Connection::shutdown() {
  socket_.shutdownBoth();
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

#endif

std::string Connection::sendAll(std::string_view data, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  const std::string what = "write tcp " + local_ + "->" + peer_ + ": ";
  std::size_t sent = 0;
  while (sent < data.size()) {
    // The wait for buffer space goes to poll(), which is what bounds the
    // write in time. On POSIX the socket stays blocking for the reader, so
    // each send is made non-blocking on its own, and MSG_NOSIGNAL turns a
    // gone peer into EPIPE instead of a SIGPIPE that would end the process.
    // On Windows the socket is non-blocking already and there is no SIGPIPE.
#ifdef _WIN32
    const int n = ::send(native(), data.data() + sent,
                         static_cast<int>(std::min<std::size_t>(data.size() - sent, 1 << 30)), 0);
    const bool blocked = n < 0 && lastError() == WSAEWOULDBLOCK;
#else
    const ssize_t n =
        ::send(native(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR)
      continue;
    const bool blocked = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
#endif
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (!blocked)
      return what + reason(lastError());

    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      return what + "timed out after " + std::to_string(limit.count()) + " ms";
    }
#ifdef _WIN32
    WSAPOLLFD waitFor{native(), POLLWRNORM, 0};
    if (::WSAPoll(&waitFor, 1, static_cast<INT>(left.count())) < 0) {
      return what + reason(lastError());
    }
#else
    pollfd waitFor{native(), POLLOUT, 0};
    if (::poll(&waitFor, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return what + reason(errno);
    }
#endif
  }
  return {};
}

void Connection::shutdownSend() {
  ::shutdown(native(), kShutdownSend);
}

void Connection::resetOnClose() {
  linger option{1, 0};
  ::setsockopt(native(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option),
               sizeof option);
}

void Connection::setBufferSizes(int receiveBytes, int sendBytes) {
  setIntOption(native(), SOL_SOCKET, SO_RCVBUF, receiveBytes);
  setIntOption(native(), SOL_SOCKET, SO_SNDBUF, sendBytes);
}

// ---------------------------------------------------------------------------
// Listener

std::unique_ptr<Listener> Listener::open(std::uint16_t port, std::string& error) {
  const std::string what = "listen tcp :" + std::to_string(port) + ": ";
  NativeSocket s = newSocket(AF_INET6);
#ifdef _WIN32
  const bool noIPv6 = s == kNoSocket && lastError() == WSAEAFNOSUPPORT;
#else
  const bool noIPv6 = s == kNoSocket && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
#endif
  const bool dualStack = s != kNoSocket;
  if (noIPv6)
    s = newSocket(AF_INET);
  if (s == kNoSocket) {
    error = what + "socket: " + reason(lastError());
    return nullptr;
  }
  Socket owner(s);  // closes s on every early return

#ifdef _WIN32
  // SO_REUSEADDR on Windows would let another process take over the port;
  // exclusive use refuses a second instance and still allows a restart.
  setIntOption(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
#else
  // SO_REUSEADDR lets a restart bind while connections of the previous run
  // sit in TIME_WAIT; on Linux it still refuses a second live listener.
  setIntOption(s, SOL_SOCKET, SO_REUSEADDR, 1);
#endif
  sockaddr_storage address{};
  SockLen length;
  if (dualStack) {
    // Off by default on Linux but on by default on Windows.
    setIntOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 0);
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
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    error = what + "bind: " + reason(lastError());
    return nullptr;
  }
  if (::listen(s, kListenBacklog) != 0) {
    error = what + "listen: " + reason(lastError());
    return nullptr;
  }
  length = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t bound = dualStack
                                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return std::unique_ptr<Listener>(new Listener(owner.release(), bound, addressText(&address)));
}

#ifdef _WIN32

Listener::Listener(NativeSocket handle, std::uint16_t port, std::string address)
    : socket_(handle), port_(port), address_(std::move(address)) {
  // As for connections: shutdown() does not end a blocking accept() here.
  acceptable_ = ::WSACreateEvent();
  wake_ = ::WSACreateEvent();
  ::WSAEventSelect(handle, acceptable_, FD_ACCEPT);
}

Listener::~Listener() {
  ::WSAEventSelect(socket_.native(), nullptr, 0);
  ::WSACloseEvent(acceptable_);
  ::WSACloseEvent(wake_);
}

void Listener::shutdown() {
  ::WSASetEvent(wake_);
}

AcceptResult Listener::accept() {
  AcceptResult result;
  sockaddr_storage peer{};
  for (;;) {
    int length = sizeof peer;
    const NativeSocket s = ::accept(socket_.native(), reinterpret_cast<sockaddr*>(&peer), &length);
    if (s != kNoSocket) {
      setConnectionOptions(s);
      // The accepted socket inherits the listener's event selection; the
      // Connection replaces it with its own.
      result.conn = std::make_shared<Connection>(s, addressText(&peer), localAddressOf(s));
      return result;
    }
    const int code = lastError();
    if (code != WSAEWOULDBLOCK) {
      result.error = "accept tcp " + address_ + ": " + reason(code);
      result.resourcesExhausted = code == WSAEMFILE || code == WSAENOBUFS;
      return result;
    }
    if (!waitForEvent(acceptable_, wake_)) {
      result.error = "accept tcp " + address_ + ": listener closed";
      return result;
    }
    WSANETWORKEVENTS seen;
    ::WSAEnumNetworkEvents(socket_.native(), acceptable_, &seen);
  }
}

#else

Listener::Listener(NativeSocket handle, std::uint16_t port, std::string address)
    : socket_(handle), port_(port), address_(std::move(address)) {}

Listener::~Listener() = default;

// On Linux this makes a blocked accept() fail with EINVAL.
void Listener::shutdown() {
  socket_.shutdownBoth();
}

AcceptResult Listener::accept() {
  AcceptResult result;
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int s =
      ::accept4(socket_.native(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  if (s < 0) {
    const int code = errno;
    result.error = "accept tcp " + address_ + ": " + reason(code);
    result.resourcesExhausted =
        code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
    return result;
  }
  setConnectionOptions(s);
  result.conn = std::make_shared<Connection>(s, addressText(&peer), localAddressOf(s));
  return result;
}

#endif

// ---------------------------------------------------------------------------
// Free functions

std::shared_ptr<Connection> connectTcp(const std::string& host, std::uint16_t port,
                                       std::string& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const std::string what = "dial tcp " + host + ":" + service + ": ";
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
#ifdef _WIN32
    error = what + reason(rc);
#else
    error = what + ::gai_strerror(rc);
#endif
    return nullptr;
  }
  std::shared_ptr<Connection> conn;
  for (addrinfo* a = found; a != nullptr && !conn; a = a->ai_next) {
    Socket s(newSocket(a->ai_family));
    if (s.native() == kNoSocket) {
      error = what + "socket: " + reason(lastError());
      continue;
    }
    int rc;
    do {
      rc = ::connect(s.native(), a->ai_addr, static_cast<SockLen>(a->ai_addrlen));
    } while (rc != 0 && lastError() == EINTR);
    if (rc != 0) {
      error = what + "connect: " + reason(lastError());
      continue;
    }
    const std::string local = localAddressOf(s.native());
    conn = std::make_shared<Connection>(s.release(), addressText(a->ai_addr), local);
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
  if (isV4Mapped(v6->sin6_addr)) {
    ::inet_ntop(AF_INET, reinterpret_cast<const unsigned char*>(&v6->sin6_addr) + 12, host,
                sizeof host);
    return std::string(host) + ":" + port;
  }
  ::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  std::string text = "[";
  text += host;
  if (v6->sin6_scope_id != 0) {
    text += '%';
    text += zoneName(v6->sin6_scope_id);
  }
  text += "]:";
  text += port;
  return text;
}

void setConnectionOptions(NativeSocket s) {
  setIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1);
#ifdef _WIN32
  // One call sets keep-alive with its idle time and interval, per socket,
  // on every Windows version (the TCP_KEEPIDLE options need Windows 10).
  tcp_keepalive values{1, kKeepAliveSeconds * 1000, kKeepAliveSeconds * 1000};
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
             nullptr);
#else
  setIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 1);
  setIntOption(s, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveSeconds);
  setIntOption(s, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveSeconds);
#endif
}

void writeStandardOutput(std::string_view text) {
#ifdef _WIN32
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    if (!::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;  // nowhere to report a broken standard output
    }
    text.remove_prefix(written);
  }
#else
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;  // nowhere to report a broken standard output
    text.remove_prefix(static_cast<std::size_t>(n));
  }
#endif
}

LocalTime localTime(std::time_t t) {
  LocalTime local;
#ifdef _WIN32
  ::localtime_s(&local.fields, &t);
  // Reading the local fields back as if they were UTC gives the offset.
  std::tm copy = local.fields;
  local.offsetSeconds = static_cast<long>(::_mkgmtime(&copy) - t);
#else
  ::localtime_r(&t, &local.fields);
  local.offsetSeconds = local.fields.tm_gmtoff;
#endif
  return local;
}
