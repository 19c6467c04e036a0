// Helpers shared by the tests: a captured log, an in-process server on a
// free port, and a client that reads frames with time limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accept_loop.h"
#include "client_registry.h"
#include "frame.h"
#include "log.h"
#include "platform.h"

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

// A Server with its accept loop on a free port, stopped and drained on
// destruction so that no thread outlives the test.
class TestServer {
 public:
  TestServer();
  ~TestServer();

  Server& server() { return server_; }
  std::uint16_t port() const { return listener_->port(); }
  std::size_t clientCount();
  std::size_t connectionTasks() { return loop_->activeConnections(); }

 private:
  Server server_ = NewServer();
  std::unique_ptr<Listener> listener_;
  std::unique_ptr<AcceptLoop> loop_;
  std::thread acceptThread_;
};

struct Frame {
  std::uint32_t type = 0;
  std::string payload;
};

// A client connection for tests. Every read has a time limit.
class TestClient {
 public:
  explicit TestClient(std::uint16_t port, const std::string& host = "127.0.0.1");

  Connection& conn() { return *conn_; }
  void reset() { conn_.reset(); }

  // Reads exactly `n` bytes; returns what arrived before end of stream, an
  // error or the limit.
  std::string readBytes(std::size_t n, std::chrono::milliseconds limit = 5s);
  std::optional<Frame> readFrame(std::chrono::milliseconds limit = 5s);
  // True when the server closed the connection (end of stream or reset).
  bool closedByServer(std::chrono::milliseconds limit = 5s);
  void send(const std::string& data);

 private:
  std::shared_ptr<Connection> conn_;
};

// Decodes a UTF-16LE payload with byte-order mark back to UTF-8. Returns
// "<bad payload>" if the payload lacks the mark, has an odd length or holds
// an unpaired surrogate.
std::string decodePayload(const std::string& payload);

// The value of the first attribute `name` in `text` at or after `from`
// (written name="value"), or nothing. `from` moves past it.
std::optional<std::string> attributeValue(const std::string& text, const std::string& name,
                                          std::size_t& from);
std::optional<std::string> attributeValue(const std::string& text, const std::string& name);
