// seatcast-web's work: it follows a seatcast stream, keeps the board's
// state, and serves the page, /state and the live updates over HTTP and
// WebSocket. Everything runs on the one thread that runs the io_context; no
// browser gets a thread, and nothing here blocks that thread.
//
// This is the project's only user of Boost.Asio (for Boost.Beast); it links
// nothing that uses standalone Asio, so that one program never holds two
// copies of the networking library.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "result.h"

// Set by standalone Asio's build definitions and headers: should either reach
// a unit that includes this, the build stops here.
#if defined(ASIO_STANDALONE) || defined(ASIO_VERSION)
#error "standalone Asio reached seatcast-web, which uses Boost.Asio alone"
#endif

struct WebOptions {
  boost::asio::ip::tcp::endpoint http;  // where to serve HTTP; port 0 picks a free one
  std::string streamHost = "localhost";
  std::uint16_t streamPort = 20000;
  // A browser whose write has not finished after this long is dropped, as
  // the server drops a client that stops reading.
  std::chrono::milliseconds writeLimit{2000};
  // Updates that may wait for one browser; one more drops it.
  std::size_t queueLimit = 32;
  // The pause before reconnecting to the stream: the first, doubled after
  // each failure up to the last; back to the first once a frame has come.
  std::chrono::milliseconds firstRetry{500};
  std::chrono::milliseconds lastRetry{10000};
};

// One line for the log, without its line break. Called on the I/O thread:
// it must not block.
using WebLog = std::function<void(std::string line)>;

class WebServer {
 public:
  WebServer(boost::asio::io_context& io, WebOptions options, WebLog log);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // Listens for HTTP and starts following the stream. Returns the address
  // listened on (with the port picked), or what failed ("listen tcp
  // 127.0.0.1:8080: bind").
  Result<boost::asio::ip::tcp::endpoint> start();

  // Closes the listener, the stream and every browser's connection, so that
  // the io_context runs out of work soon. On the I/O thread.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "operation: reason", as the log prints a failure.
std::string webDescribe(const Error& error);
