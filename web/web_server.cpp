#include "web_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "assets.h"
#include "board_state.h"
#include "frame_decoder.h"
#include "log.h"
#include "platform.h"
#include "responses.h"
#include "session.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// How long a browser may take to send a request, and to upgrade to WebSocket.
constexpr auto kRequestTime = std::chrono::seconds(10);
// Browsers send nothing but control frames on the live connection.
constexpr std::size_t kBrowserMessageLimit = 1024;
// A browser that neither sends nor answers a ping for this long is gone.
constexpr auto kBrowserIdle = std::chrono::seconds(30);

// How long a browser may take to answer the close frame of a stop.
constexpr auto kCloseTime = std::chrono::seconds(1);
// How often the board looks for seats to forget.
constexpr auto kForgetEvery = std::chrono::seconds(30);

using Response = HttpResponse;

// The name every answer gives in its Server header.
constexpr std::string_view kServerName = "seatcast-web";

// An answer to a request that is not served; the connection closes after it.
Response refusal(http::status status, std::string_view text) {
  return httpRefusal(kServerName, status, text,
                     status == http::status::method_not_allowed ? "GET, HEAD" : "");
}

struct Browser {
  explicit Browser(tcp::socket socket) : ws(std::move(socket)), deadline(ws.get_executor()) {}

  websocket::stream<tcp::socket> ws;
  net::steady_timer deadline;  // the write under way must end by then
  // The newest state not yet written, while another is; older ones are
  // passed over, so that a burst costs a browser nothing but its last state.
  std::shared_ptr<const std::string> next;
  std::uint64_t writes = 0;  // writes started: a late timer knows its write ended
  bool writing = false;
  bool gone = false;
  bool live = false;  // upgraded: updates go to it
  std::string peer;
  HttpPlace admitted;  // its place among the connections
};

}  // namespace

struct WebServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::io_context& context, WebOptions webOptions)
      : io(context),
        options(std::move(webOptions)),
        http(context, {.listen = options.http,
                       .name = std::string(kServerName),
                       .clients = "a browser's",
                       .allowHosts = options.allowHosts,
                       .caps = {options.maxConnections, options.maxConnectionsPerAddress},
                       .requestTime = kRequestTime,
                       .writeTime = options.writeLimit}),
        follower(context, options.stream, streamEvents()),
        forgetting(context),
        current(std::make_shared<const std::string>(board.json())) {
    board.setNames(options.names);
    current = std::make_shared<const std::string>(board.json());
  }

  net::io_context& io;
  const WebOptions options;
  HttpServer http;
  StreamFollower follower;
  net::steady_timer forgetting;
  BoardState board;
  // What /metrics tells.
  std::uint64_t framesRead = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t dropped = 0;
  std::optional<BoardState::Clock::time_point> lastDocumentAt;
  std::shared_ptr<const std::string> current;  // board.json(), as last sent
  std::unordered_set<std::shared_ptr<Browser>> browsers;
  bool stopped = false;

  // --- the stream ---

  // Sends the board's state, once made, to every browser.
  void publish() {
    current = std::make_shared<const std::string>(board.json());
    // A copy: sending may drop a browser, which leaves the set.
    const std::vector<std::shared_ptr<Browser>> all(browsers.begin(), browsers.end());
    for (const auto& browser : all)
      send(browser, current);
  }

  // What the follower tells goes to the board, the log and /metrics.
  StreamFollower::Events streamEvents() {
    return {[this](const tcp::endpoint& peer, bool again) { streamConnected(peer, again); },
            [this](std::vector<DecodedFrame>& frames) { takeFrames(frames); },
            [this](const Error& why, std::optional<std::chrono::milliseconds> retryIn) {
              streamLost(why, retryIn);
            }};
  }

  void streamConnected(const tcp::endpoint& peer, bool again) {
    logLine("🔌 Connected to the stream at " + addressText(peer));
    if (again) {
      // Whatever happened while the stream was away is not known.
      board.reconnected();
      ++reconnects;
    }
    board.setLink(BoardState::Link::Connected, addressText(peer));
    publish();
  }

  // Takes the frames of one read into the board. A document the state
  // cannot read is reported and passed over, as seatcast-listen --state
  // does.
  void takeFrames(std::vector<DecodedFrame>& frames) {
    bool changed = false;
    for (const DecodedFrame& frame : frames) {
      ++framesRead;
      lastDocumentAt = BoardState::Clock::now();
      const Result<bool> applied = board.apply(frame, *lastDocumentAt);
      if (!applied) {
        logLine("⚠️ Frame at offset " + std::to_string(frame.offset) + ": " +
                describe(applied.error()));
        continue;
      }
      changed = changed || *applied;
    }
    // Once per read, not per frame: a poll's frames arrive together.
    if (changed)
      publish();
  }

  void streamLost(const Error& why, std::optional<std::chrono::milliseconds> retryIn) {
    board.setLink(BoardState::Link::Reconnecting, describe(why));
    publish();
    logLine("⚠️ " + describe(why) +
            (retryIn ? "; retrying in " + std::to_string(retryIn->count()) + " ms" : ""));
  }

  // Follows the stream until the server stops.
  net::awaitable<void> followStream(std::shared_ptr<Impl> self) {
    co_await follower.run();
    (void)self;  // kept alive until here
  }

  // --- browsers ---

  // Sends `message` to `browser`: at once if it is idle, else as the next
  // state once its write is done (in place of any state that waits).
  void send(const std::shared_ptr<Browser>& browser,
            const std::shared_ptr<const std::string>& message) {
    if (browser->gone || !browser->live)
      return;
    if (browser->writing) {
      browser->next = message;
      return;
    }
    browser->writing = true;
    net::co_spawn(io, writeStates(shared_from_this(), browser, message), net::detached);
  }

  // Writes `message`, then the newest state that came meanwhile, until none
  // waits; each write within the limit.
  net::awaitable<void> writeStates(std::shared_ptr<Impl> self, std::shared_ptr<Browser> browser,
                                   std::shared_ptr<const std::string> message) {
    while (!browser->gone && message) {
      const std::uint64_t write = ++browser->writes;
      browser->deadline.expires_after(options.writeLimit);
      browser->deadline.async_wait([self, weak = std::weak_ptr<Browser>(browser),
                                    write](boost::system::error_code error) {
        const std::shared_ptr<Browser> late = weak.lock();
        if (!error && late && late->writing && late->writes == write) {
          self->drop(late,
                     "not reading for " + std::to_string(self->options.writeLimit.count()) + " ms");
        }
      });
      auto [error, written] = co_await browser->ws.async_write(net::buffer(*message), kTuple);
      (void)written;
      browser->deadline.cancel();
      if (error) {
        drop(browser, "");  // gone, or dropped already
        break;
      }
      message = std::exchange(browser->next, nullptr);
    }
    browser->writing = false;
  }

  // Closes the browser's connection, which ends its read and its write.
  // `why` is logged unless empty (a browser that left).
  void drop(const std::shared_ptr<Browser>& browser, const std::string& why) {
    if (browser->gone)
      return;
    browser->gone = true;
    browser->next = nullptr;
    browsers.erase(browser);
    boost::system::error_code ignored;
    if (!why.empty()) {
      // A reset, not a close: what waits for a browser that does not read
      // would hold the system's buffers until it timed out.
      beast::get_lowest_layer(browser->ws).set_option(net::socket_base::linger(true, 0), ignored);
    }
    beast::get_lowest_layer(browser->ws).close(ignored);
    browser->deadline.cancel();
    if (!why.empty()) {
      ++dropped;
      logLine("⚠️ Dropped browser " + browser->peer + ": " + why);
    }
  }

  // Ends a browser's live feed as a server that goes away should: a close
  // frame ("going away"), then the connection closed once the browser has
  // answered it, or after kCloseTime whatever it does.
  net::awaitable<void> closeBrowser(std::shared_ptr<Impl> self, std::shared_ptr<Browser> browser) {
    net::steady_timer limit(io, kCloseTime);
    limit.async_wait([browser](boost::system::error_code expired) {
      if (!expired) {
        boost::system::error_code ignored;
        beast::get_lowest_layer(browser->ws).close(ignored);
      }
    });
    co_await browser->ws.async_close(websocket::close_code::going_away, kTuple);
    limit.cancel();
    boost::system::error_code ignored;
    beast::get_lowest_layer(browser->ws).close(ignored);
    browser->deadline.cancel();
    (void)self;
  }

  // Upgrades the connection, sends the current state at once, then every
  // change, until the browser goes.
  net::awaitable<void> serveBrowser(std::shared_ptr<Impl> self, tcp::socket socket,
                                    HttpRequest request, HttpPlace admitted) {
    auto browser = std::make_shared<Browser>(std::move(socket));
    browser->admitted = std::move(admitted);
    boost::system::error_code ignored;
    browser->peer = addressText(browser->ws.next_layer().remote_endpoint(ignored));
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kRequestTime;
    timeout.idle_timeout = kBrowserIdle;
    timeout.keep_alive_pings = true;
    browser->ws.set_option(timeout);
    browser->ws.set_option(
        websocket::stream_base::decorator([](websocket::response_type& response) {
          response.set(http::field::server, "seatcast-web");
        }));
    browser->ws.read_message_max(kBrowserMessageLimit);
    browser->ws.text(true);
    // Each state goes as one frame, straight from the shared message: no
    // fragmenting, and so no write buffer of 4 KiB in every browser.
    browser->ws.auto_fragment(false);
    browser->ws.write_buffer_bytes(256);
    // Among the browsers from the start, so that a stop during the upgrade
    // ends it too.
    browsers.insert(browser);
    auto [error] = co_await browser->ws.async_accept(request, kTuple);
    request = {};  // its fields are not needed again
    if (error || browser->gone) {
      drop(browser, "");
      co_return;
    }
    browser->live = true;
    send(browser, current);
    beast::flat_buffer buffer;
    for (;;) {
      auto [readError, n] = co_await browser->ws.async_read(buffer, kTuple);
      if (readError)
        break;
      buffer.consume(n);
    }
    drop(browser, "");
    (void)self;
  }

  // --- HTTP ---

  // The figures of /metrics, in the Prometheus text format.
  std::string metrics() const {
    std::string text;
    const auto figure = [&text](const char* name, const char* type, const char* help,
                                const std::string& value) {
      text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
              name + " " + value + "\n";
    };
    const bool up = board.link() == BoardState::Link::Connected;
    figure("seatcast_web_stream_up", "gauge",
           "Whether the stream is being followed (1) or not (0).", up ? "1" : "0");
    figure("seatcast_web_browsers", "gauge", "Browsers with the live feed open.",
           std::to_string(browsers.size()));
    figure("seatcast_web_frames_total", "counter", "Frames read from the stream.",
           std::to_string(framesRead));
    figure("seatcast_web_stream_reconnects_total", "counter",
           "Times the stream was lost and connected again.", std::to_string(reconnects));
    figure("seatcast_web_browsers_dropped_total", "counter",
           "Browsers dropped for not reading their updates.", std::to_string(dropped));
    if (lastDocumentAt) {
      const double age =
          std::chrono::duration<double>(BoardState::Clock::now() - *lastDocumentAt).count();
      figure("seatcast_web_last_document_age_seconds", "gauge",
             "Seconds since the last document came from the stream.", std::to_string(age));
    }
    return text;
  }

  // The route of a request (the session has checked its caps, Host and
  // Origin): GET and HEAD alone, without a body.
  std::variant<HttpRoute, HttpResponse> route(const HttpHead& head) {
    const http::verb method = head.request.method();
    if (method != http::verb::get && method != http::verb::head)
      return refusal(http::status::method_not_allowed, "Only GET and HEAD are served");
    if (head.bodyFollows)
      return refusal(http::status::bad_request, "A GET request has no body");
    return HttpRoute{0, [this](HttpRequest& request) { return answer(request); }};
  }

  // The answer to GET (or HEAD) of the request's target: its one place.
  HttpAnswer answer(HttpRequest& request) {
    const std::string_view path = targetPath(request.target());
    if (websocket::is_upgrade(request)) {
      if (path != "/live")
        return refusal(http::status::not_found, "Not found");
      return HttpUpgrade{
          [self = shared_from_this()](tcp::socket socket, HttpRequest upgrade, HttpPlace place) {
            // A task of its own, so that the session's buffers and timers go now.
            net::co_spawn(
                self->io,
                self->serveBrowser(self, std::move(socket), std::move(upgrade), std::move(place)),
                net::detached);
          }};
    }
    if (path == "/state")
      return httpResponse(kServerName, http::status::ok, "application/json; charset=utf-8",
                          *current);
    if (path == "/healthz") {
      // Alive while it follows a live stream: a load balancer or a service
      // monitor takes a board that lost its stream out.
      const bool up = board.link() == BoardState::Link::Connected;
      return httpResponse(kServerName, up ? http::status::ok : http::status::service_unavailable,
                          "text/plain; charset=utf-8", up ? "ok\n" : "the stream is lost\n");
    }
    if (path == "/metrics")
      return httpResponse(kServerName, http::status::ok, "text/plain; version=0.0.4", metrics());
    if (std::optional<Response> asset = assetResponse(kServerName, pageAssets(), request.target()))
      return std::move(*asset);
    return refusal(http::status::not_found, "Not found");
  }

  // Forgets, now and then, the seats the stream has not mentioned for
  // options.forgetAfter: those of an earlier meeting.
  net::awaitable<void> forgetSeats(std::shared_ptr<Impl> self) {
    while (!stopped) {
      forgetting.expires_after(kForgetEvery);
      auto [cancelled] = co_await forgetting.async_wait(kTuple);
      if (cancelled || stopped)
        break;
      if (board.forget(BoardState::Clock::now() - options.forgetAfter))
        publish();
    }
    (void)self;
  }
};

WebServer::WebServer(net::io_context& io, WebOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {}

WebServer::~WebServer() = default;

Result<tcp::endpoint> WebServer::start() {
  Impl& impl = *impl_;
  const Result<tcp::endpoint> bound =
      impl.http.start([self = impl_](const HttpHead& head) { return self->route(head); });
  if (!bound)
    return bound;
  net::co_spawn(impl.io, impl.followStream(impl_), net::detached);
  if (impl.options.forgetAfter.count() > 0)
    net::co_spawn(impl.io, impl.forgetSeats(impl_), net::detached);
  return bound;
}

void WebServer::setNames(Names names) {
  impl_->board.setNames(std::move(names));
  impl_->publish();
}

void WebServer::stop() {
  Impl& impl = *impl_;
  impl.stopped = true;
  impl.http.stop();
  impl.follower.stop();
  impl.forgetting.cancel();
  for (const auto& browser : std::exchange(impl.browsers, {})) {
    browser->gone = true;
    browser->next = nullptr;
    net::co_spawn(impl.io, impl.closeBrowser(impl_, browser), net::detached);
  }
}
