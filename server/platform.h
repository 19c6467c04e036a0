// The operating system behind small portable wrappers: TCP sockets, standard
// output and the local time offset. Every platform difference of the program
// lives in platform.cpp; nothing else includes a system header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET is 64 bits wide on Win64
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Owns one socket descriptor and closes it exactly once, in the destructor.
// Share it through std::shared_ptr: a descriptor must outlive every thread that
// may still call into it, or the number could be reused by the next accept
// while an old reader still reads from it.
class Socket {
 public:
  explicit Socket(NativeSocket handle) : handle_(handle) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  NativeSocket native() const { return handle_; }

  // Gives up ownership: the caller closes the returned handle.
  NativeSocket release() {
    NativeSocket handle = handle_;
    handle_ = kNoSocket;
    return handle;
  }

  // Ends both directions. A thread blocked in recv() on this socket returns at
  // once, and the descriptor stays valid until the destructor. Safe to call
  // from any thread, any number of times; errors are ignored.
  void shutdownBoth();

 private:
  NativeSocket handle_;
};

// An accepted TCP connection: its socket and the peer's address as text,
// taken at accept time so that it can still be printed after the peer reset.
// One thread may read while another writes.
class Connection {
 public:
  Connection(NativeSocket handle, std::string peer, std::string local);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& peerAddress() const { return peer_; }
  const std::string& localAddress() const { return local_; }

  // Blocks until bytes arrive. Returns the number read, 0 at the peer's
  // orderly close, or -1 with `error` set; EINTR is retried.
  long receive(char* buffer, std::size_t size, std::string& error);

  // Waits until a receive() would not block (data, end of stream or an
  // error). Returns false when `limit` passed first.
  bool waitReadable(std::chrono::milliseconds limit);

  // Writes all of `data` or fails: partial writes and EINTR are continued, a
  // peer that has gone gives an error (never SIGPIPE), and the whole write
  // fails with a time-out error once `limit` has passed. Returns the empty
  // string on success, otherwise the error's text.
  std::string sendAll(std::string_view data, std::chrono::milliseconds limit);

  // Closes the connection for both sides and makes a receive() blocked in
  // another thread return at once; the handle stays valid until the last
  // owner lets go. Safe from any thread, any number of times.
  void shutdown();

  // Client-side controls, used by tools and tests that play a client: end
  // only the sending direction; make the close send a reset instead of a
  // FIN; shrink the kernel's buffers so that a stalled reader fills up fast.
  void shutdownSend();
  void resetOnClose();
  void setBufferSizes(int receiveBytes, int sendBytes);

  NativeSocket native() const { return socket_.native(); }

 private:
  Socket socket_;
  std::string peer_;
  std::string local_;
  // Windows only: the events a blocked receive waits on (data, and the wake
  // from shutdown()), since shutdown() alone does not end a blocking recv()
  // there. Unused elsewhere.
  [[maybe_unused]] void* readable_ = nullptr;
  [[maybe_unused]] void* wake_ = nullptr;
};

struct AcceptResult {
  std::shared_ptr<Connection> conn;  // null on failure
  std::string error;                 // the failure's text
  bool resourcesExhausted = false;   // out of descriptors, buffers or memory
};

// A TCP listener on every local address: one IPv6 socket that also takes
// IPv4 peers (as IPv4-mapped addresses), or IPv4 alone where the system has
// no IPv6.
class Listener {
 public:
  // Opens the listener on `port` (0 picks a free one). Returns null and sets
  // `error` to a text naming the operation, the address and the reason.
  static std::unique_ptr<Listener> open(std::uint16_t port, std::string& error);

  // Waits for the next connection, sets no-delay and keep-alive on it.
  AcceptResult accept();

  // Makes a blocked accept() return with an error; used to stop tests.
  void shutdown();

  std::uint16_t port() const { return port_; }

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

 private:
  Listener(NativeSocket handle, std::uint16_t port, std::string address);

  Socket socket_;
  std::uint16_t port_;
  std::string address_;
  [[maybe_unused]] void* acceptable_ = nullptr;  // Windows only, as in Connection
  [[maybe_unused]] void* wake_ = nullptr;
};

// Connects to `host` (a name or a numeric IPv4 or IPv6 address) on `port`.
// Returns null and sets `error` when no address of the host answers.
std::shared_ptr<Connection> connectTcp(const std::string& host, std::uint16_t port,
                                       std::string& error);

// Formats a socket address as the log lines show it: "host:port" for IPv4
// (also when it came as an IPv4-mapped IPv6 address), "[host%zone]:port" for
// IPv6. `sockaddr` points to a sockaddr_in or sockaddr_in6.
std::string addressText(const void* sockaddr);

// Sets the per-connection options: no-delay, keep-alive after 15 s idle with
// probes every 15 s. Failures are ignored; the connection is served anyway.
void setConnectionOptions(NativeSocket handle);

// Writes `text` to standard output with one system call where the system
// allows it, continuing partial writes. Not synchronised: see log.h.
void writeStandardOutput(std::string_view text);

// The local broken-down time of `t` and its offset from UTC in seconds.
struct LocalTime {
  std::tm fields{};
  long offsetSeconds = 0;
};
LocalTime localTime(std::time_t t);
