// Helpers shared by the tests: a captured log, an in-process server on a
// free port, and a client that reads frames with time limits.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accept_loop.h"
#include "client_registry.h"
#include "connection.h"
#include "frame.h"
#include "io_thread.h"
#include "log.h"
#include "net.h"
#include "serving.h"
#include "utf16.h"

using namespace std::chrono_literals;

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s);

// Collects every log line while it lives, then restores the previous sink.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines();  // each without its line break
  std::size_t count(const std::string& prefix);
  bool waitForCount(const std::string& prefix, std::size_t n, std::chrono::milliseconds limit = 5s);

 private:
  std::mutex lock_;
  std::string text_;
  LogSink previous_;
};

// An I/O context run by a thread of its own, as the program runs its one.
// Work is handed to it with run(); the destructor waits for the context to
// run out of work (everything it ran must have been stopped by then).
class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  net::io_context& context() { return io_; }

  // Runs `task` (a coroutine or a plain function) on the I/O thread and
  // waits for its result.
  template <class Task>
  auto run(Task task) {
    return runOnIOThread(io_.get_executor(), std::move(task));
  }

 private:
  net::io_context io_{1};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::thread thread_;
};

// The tests' view of the registry's bookkeeping, which the program keeps to
// itself. On the I/O thread, as everything of the registry.
class ServerTestAccess {
 public:
  // The connection of client `id`, or null when it is not registered.
  static std::shared_ptr<Connection> connection(const Server& server, std::int64_t id);
  static std::int64_t nextClientID(const Server& server) { return server.nextID; }
  // Connection tasks that have not ended yet.
  static std::size_t connectionTasks(const Server& server) { return server.connectionTasks_; }
  // Whether an operation holds the lock, a broadcast for instance.
  static bool busy(const Server& server) { return server.clientLock.locked(); }
  // Whether the clients a broadcast writes to are exactly the registered
  // ones that have not failed, each knowing its place among them.
  static bool recipientsMatchClients(const Server& server);
  // How many clients the close path closed for `reason`.
  static std::uint64_t closedFor(const Server& server, CloseReason reason) {
    return server.closedFor_[static_cast<std::size_t>(reason)];
  }
};

// A Server served as the program serves it (serving.h), on a free port. The
// log gets the start line as the program's does. The destructor closes the
// listener and every connection and waits for all tasks to end, so that
// nothing outlives the test.
class TestServer {
 public:
  TestServer();
  ~TestServer();

  Server& server() { return server_; }
  IoThread& io() { return io_; }
  std::uint16_t port() const { return port_; }
  std::size_t clientCount();
  std::size_t connectionTasks();
  // Runs `query` on the registry, on the I/O thread.
  template <class F>
  auto ask(F query) {
    return io_.run([this, &query] { return query(std::as_const(server_)); });
  }
  void broadcast(std::string frame) { broadcastAndWait(server_, std::move(frame)); }
  void removeClient(std::int64_t id) { io_.run(server_.RemoveClient(id)); }

 private:
  IoThread io_;
  Server server_{NewServer(io_.context().get_executor())};
  Serving serving_{server_, 0};
  std::uint16_t port_ = 0;
};

struct Frame {
  std::uint32_t type = 0;
  std::string payload;
};

// A client connection for tests. Every read has a time limit. All clients
// share one I/O thread, so thousands of them cost a descriptor each.
class TestClient {
 public:
  // Connects, or throws std::system_error (after 10 s at the most).
  explicit TestClient(std::uint16_t port, const std::string& host = "127.0.0.1");
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // This end's address, written as the server's log shows its peer.
  std::string localAddress() const;

  // Reads exactly `n` bytes; returns what arrived before end of stream, an
  // error or the limit.
  std::string readBytes(std::size_t n, std::chrono::milliseconds limit = 5s);
  std::optional<Frame> readFrame(std::chrono::milliseconds limit = 5s);
  // Whatever has arrived, up to `max` bytes, waiting up to `limit` for the
  // first; empty after the limit, at end of stream or on an error.
  std::string readSome(std::size_t max, std::chrono::milliseconds limit);
  // True when the server closed the connection (end of stream or reset).
  // What was still queued before the end is read and thrown away; `drained`,
  // if given, counts its bytes.
  bool closedByServer(std::chrono::milliseconds limit = 5s, std::size_t* drained = nullptr);
  void send(const std::string& data);

  // Client-side controls: end only the sending direction; make the close
  // send a reset instead of a FIN; shrink the kernel's buffers so that a
  // stalled reader fills up fast; close now.
  void shutdownSend();
  void resetOnClose();
  void setBufferSizes(int receiveBytes, int sendBytes);
  void close();

 private:
  // Reads into `buffer` until it is full (or, with `some`, until anything
  // arrived), an error, or the limit; returns the bytes read and the error.
  std::pair<std::size_t, boost::system::error_code> read(net::mutable_buffer buffer, bool some,
                                                         std::chrono::milliseconds limit);

  net::ip::tcp::socket socket_;
};

// Decodes a UTF-16LE payload with byte-order mark back to UTF-8. Returns
// "<bad payload>" if the payload lacks the mark, has an odd length or holds
// an unpaired surrogate.
std::string decodePayload(const std::string& payload);

// The attribute `name` of the first element named `element` in the document
// `xml` (of its root element when `element` is empty), or nothing.
std::optional<std::string> attributeOf(const std::string& xml, std::string_view name,
                                       std::string_view element = {});
