/*
 * Runs one WebSocket connection as coroutines on the socket's executor. serve() completes the
 * upgrade, releases the waiting state through send() and then reads until an error; writeStates()
 * writes one state after another. They share stage_, writing_ and the single slot next_, with no
 * lock, so calls must stay on one thread. end() and goAway() both move to Over, after which no new
 * write starts.
 */
#include "browser_session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <utility>

namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Errors come back as values instead of exceptions, so each coroutine goes on to its own cleanup
// after a failed operation.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// How long a browser may take to upgrade.
constexpr auto kUpgradeTime = std::chrono::seconds(10);
// Browsers send nothing but control frames on the live connection.
constexpr std::size_t kBrowserMessageLimit = 1024;
// A browser that neither sends nor answers a ping for this long is gone.
constexpr auto kBrowserIdle = std::chrono::seconds(30);
// How long a browser may take to answer the close frame of a stop.
constexpr auto kCloseTime = std::chrono::seconds(1);

}  // namespace

BrowserSession::BrowserSession(net::ip::tcp::socket socket, HttpPlace place,
                               std::chrono::milliseconds writeLimit, Ended ended)
    : ws_(std::move(socket)),
      deadline_(ws_.get_executor()),
      place_(std::move(place)),
      writeLimit_(writeLimit),
      ended_(std::move(ended)) {
  // With an error code, a peer that has already disconnected does not make the constructor throw.
  boost::system::error_code ignored;
  peer_ = addressText(ws_.next_layer().remote_endpoint(ignored));
  websocket::stream_base::timeout timeout{};
  timeout.handshake_timeout = kUpgradeTime;
  timeout.idle_timeout = kBrowserIdle;
  timeout.keep_alive_pings = true;
  ws_.set_option(timeout);
  ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
    response.set(beast::http::field::server, "seatcast-web");
  }));
  ws_.read_message_max(kBrowserMessageLimit);
  ws_.text(true);
  // Each state goes as one frame, straight from the shared message: no
  // fragmenting, and so no write buffer of 4 KiB in every browser.
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(256);
}

void BrowserSession::start(HttpRequest request, std::shared_ptr<const std::string> first) {
  next_ = std::move(first);
  net::co_spawn(ws_.get_executor(), serve(shared_from_this(), std::move(request)), net::detached);
}

void BrowserSession::send(std::shared_ptr<const std::string> state) {
  if (stage_ == Stage::Over || !state)
    return;
  // If B and then C arrive while A is being written, C replaces B in the slot, and the browser
  // receives A, then C.
  if (stage_ == Stage::Upgrading || writing_) {
    next_ = std::move(state);
    return;
  }
  // Set before the coroutine is spawned: a second send() before it runs must find the flag, as the
  // stream allows only one write at a time.
  writing_ = true;
  net::co_spawn(ws_.get_executor(), writeStates(shared_from_this(), std::move(state)),
                net::detached);
}

void BrowserSession::goAway() {
  if (stage_ == Stage::Over)
    return;
  // Going Over first makes a later end() from the reader, the writer or the deadline return at
  // once, so none of them closes the socket before the close frame is done.
  stage_ = Stage::Over;
  next_ = nullptr;
  ended_ = nullptr;
  net::co_spawn(ws_.get_executor(), closeFrame(shared_from_this()), net::detached);
}

net::awaitable<void> BrowserSession::serve(std::shared_ptr<BrowserSession> self,
                                           HttpRequest request) {
  auto [error] = co_await ws_.async_accept(request, kTuple);
  request = {};  // its fields are not needed again
  // goAway() may have run while the upgrade was awaited; end() then does nothing.
  if (error || stage_ != Stage::Upgrading) {
    end("");
    co_return;
  }
  // Must come before send(), which would otherwise put the state back in the slot.
  stage_ = Stage::Live;
  send(std::exchange(next_, nullptr));
  beast::flat_buffer buffer;
  for (;;) {
    // The pending read is also what lets the stream handle pings and close frames.
    auto [readError, n] = co_await ws_.async_read(buffer, kTuple);
    if (readError)
      break;
    buffer.consume(n);
  }
  end("");
  (void)self;  // kept alive until here
}

net::awaitable<void> BrowserSession::writeStates(std::shared_ptr<BrowserSession> self,
                                                 std::shared_ptr<const std::string> state) {
  while (stage_ == Stage::Live && state) {
    const std::uint64_t write = ++writes_;
    deadline_.expires_after(writeLimit_);
    deadline_.async_wait([weak = weak_from_this(), write](boost::system::error_code error) {
      const std::shared_ptr<BrowserSession> late = weak.lock();
      // Cancelling cannot recall a handler already queued. If write 1's timer expires just as that
      // write ends and write 2 begins, the numbers differ and the browser is kept.
      if (!error && late && late->writing_ && late->writes_ == write)
        late->end("not reading for " + std::to_string(late->writeLimit_.count()) + " ms");
    });
    auto [error, written] = co_await ws_.async_write(net::buffer(*state), kTuple);
    (void)written;
    deadline_.cancel();
    if (error) {
      end("");  // gone, or dropped already
      break;
    }
    state = std::exchange(next_, nullptr);
  }
  // Nothing is awaited between finding the slot empty and clearing the flag, so no state can slip
  // in between and be left waiting.
  writing_ = false;
  (void)self;
}

net::awaitable<void> BrowserSession::closeFrame(std::shared_ptr<BrowserSession> self) {
  net::steady_timer limit(ws_.get_executor(), kCloseTime);
  limit.async_wait([self](boost::system::error_code expired) {
    if (!expired) {
      boost::system::error_code ignored;
      // Closing the socket makes the pending async_close finish, so the coroutine resumes even if
      // the browser stays silent.
      beast::get_lowest_layer(self->ws_).close(ignored);
    }
  });
  co_await ws_.async_close(websocket::close_code::going_away, kTuple);
  limit.cancel();
  boost::system::error_code ignored;
  beast::get_lowest_layer(ws_).close(ignored);
  deadline_.cancel();
  (void)self;
}

void BrowserSession::end(const std::string& why) {
  if (stage_ == Stage::Over)
    return;
  stage_ = Stage::Over;
  next_ = nullptr;
  boost::system::error_code ignored;
  // Zero linger must be set before the close to turn it into a reset.
  if (!why.empty())
    beast::get_lowest_layer(ws_).set_option(net::socket_base::linger(true, 0), ignored);
  beast::get_lowest_layer(ws_).close(ignored);
  deadline_.cancel();
  if (Ended told = std::exchange(ended_, nullptr))
    told(shared_from_this(), why);
}
