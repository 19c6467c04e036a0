// A test's side of HTTP, WebSocket and the stream, with Boost.Beast: every
// operation runs on the test's own io_context within a time limit, so that a
// server that does not answer fails the test instead of hanging it.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace web_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

inline constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// Runs `task` on `io` for at most `limit`; its result, or an exception
// naming the time-out. The limit only ends a test that would hang: it is
// generous, since a sanitized build on a busy machine answers a large
// request in many seconds.
template <class T>
T within(net::io_context& io, net::awaitable<T> task, std::chrono::milliseconds limit = 60s) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  net::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    failure = error;
    if (!error)
      result = std::move(value);
    done = true;
  });
  io.restart();
  io.run_for(limit);
  if (!done)
    throw std::runtime_error("timed out");
  if (failure)
    std::rethrow_exception(failure);
  return std::move(*result);
}

struct Reply {
  unsigned status = 0;
  std::string type;  // Content-Type
  std::string body;
  http::response<http::string_body> message;
};

inline net::awaitable<tcp::socket> connect(tcp::endpoint server) {
  tcp::socket socket(co_await net::this_coro::executor);
  auto [error] = co_await socket.async_connect(server, kTuple);
  if (error)
    throw std::runtime_error("connect: " + error.message());
  co_return socket;
}

// Sends `request` as it is, reads one response, and tells whether the
// server then closed the connection.
struct RawReply {
  Reply reply;
  bool closed = false;
};
inline net::awaitable<RawReply> rawRequest(tcp::endpoint server, std::string request) {
  tcp::socket socket = co_await connect(server);
  co_await net::async_write(socket, net::buffer(request), net::use_awaitable);
  beast::flat_buffer buffer;
  RawReply out;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  parser.skip(request.rfind("HEAD ", 0) == 0);  // its Content-Length is the GET's body's
  auto [error, n] = co_await http::async_read(socket, buffer, parser, kTuple);
  if (error)
    throw std::runtime_error("read response: " + error.message());
  out.reply.message = parser.release();
  out.reply.status = out.reply.message.result_int();
  out.reply.type = std::string(out.reply.message[http::field::content_type]);
  out.reply.body = out.reply.message.body();
  // Closed, or still open a second later.
  net::steady_timer wait(socket.get_executor(), 1s);
  wait.async_wait([&socket](boost::system::error_code expired) {
    if (!expired)
      socket.cancel();
  });
  char byte;
  auto [end, more] = co_await socket.async_read_some(net::buffer(&byte, 1), kTuple);
  wait.cancel();
  out.closed = end == net::error::eof || end == net::error::connection_reset;
  co_return out;
}

inline Reply get(net::io_context& io, tcp::endpoint server, const std::string& target) {
  return within(io, rawRequest(server, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                                           "Connection: close\r\n\r\n"))
      .reply;
}

// A browser's live connection, read as the test chooses.
class LiveClient {
 public:
  explicit LiveClient(net::io_context& io) : io_(io), ws_(io) {}

  // Connects to /live, with `origin` as the Origin header when not empty.
  void open(tcp::endpoint server, const std::string& origin = {}) {
    within(io_, openTask(server, origin));
  }

  // The next message, or an exception when none comes within `limit`.
  std::string next(std::chrono::milliseconds limit = 10s) { return within(io_, readTask(), limit); }

  // Reads until the server closes the feed: the code of its close frame, or
  // nothing when it closed without one.
  std::optional<websocket::close_code> closeCode(std::chrono::milliseconds limit = 10s) {
    return within(io_, closeTask(), limit);
  }

 private:
  net::awaitable<bool> openTask(tcp::endpoint server, std::string origin) {
    ws_.next_layer() = co_await connect(server);
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (!origin.empty())
        request.set(http::field::origin, origin);
    }));
    auto [error] =
        co_await ws_.async_handshake("127.0.0.1:" + std::to_string(server.port()), "/live", kTuple);
    if (error)
      throw std::runtime_error("handshake: " + error.message());
    co_return true;
  }
  net::awaitable<std::string> readTask() {
    beast::flat_buffer buffer;
    auto [error, n] = co_await ws_.async_read(buffer, kTuple);
    if (error)
      throw std::runtime_error("live read: " + error.message());
    co_return beast::buffers_to_string(buffer.data());
  }

  net::awaitable<std::optional<websocket::close_code>> closeTask() {
    beast::flat_buffer buffer;
    for (int i = 0; i < 1000; ++i) {
      auto [error, n] = co_await ws_.async_read(buffer, kTuple);
      buffer.consume(n);
      if (error == websocket::error::closed)
        co_return static_cast<websocket::close_code>(ws_.reason().code);
      if (error)
        co_return std::nullopt;
    }
    throw std::runtime_error("the feed did not close");
  }

  net::io_context& io_;
  websocket::stream<tcp::socket> ws_;
};

}  // namespace web_test
