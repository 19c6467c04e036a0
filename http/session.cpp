#include "session.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "accept.h"
#include "host_check.h"
#include "log.h"
#include "platform.h"

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// A connection over the caps gets this long to send its request before its
// 503: it holds a descriptor meanwhile, and idle ones must not pile up. It
// is not answered at once, since a request that came after the close would
// make the client's system reset the connection, and drop the 503 unread.
constexpr auto kRefusalTime = std::chrono::seconds(1);
// The descriptors a program needs beside its HTTP connections: the
// listener, the stream, the log, and connections over the caps waiting for
// their 503 (kMostWaiting).
constexpr std::uint64_t kOtherDescriptors = 32;
// Connections over the caps that may wait kRefusalTime for their 503 at
// once; one more is answered at once, so that a flood of them holds no
// more descriptors than this.
constexpr std::size_t kMostWaiting = 16;
// What a connection that closes reads and drops of what its client still
// sends, at most, and for how long: enough for a body over any route's
// limit to arrive whole, so that its sender reads the refusal.
constexpr std::size_t kDrainBytes = 8u << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);

// What a failed read means for the connection.
enum class ReadFault {
  kGone,            // closed, reset, too slow or stopped: closed without an answer
  kMalformed,       // 400
  kHeaderTooLarge,  // 431
  kBodyTooLarge,    // 413
};

ReadFault sortReadError(const boost::system::error_code& error) {
  if (error == http::error::header_limit || error == http::error::buffer_overflow)
    return ReadFault::kHeaderTooLarge;
  if (error == http::error::body_limit)
    return ReadFault::kBodyTooLarge;
  if (error.category() != http::make_error_code(http::error::header_limit).category() ||
      error == http::error::end_of_stream || error == http::error::partial_message)
    return ReadFault::kGone;
  return ReadFault::kMalformed;
}

}  // namespace

ConnectionCaps fitToOpenFiles(ConnectionCaps caps, const std::string& noun, unsigned share) {
  const std::optional<std::uint64_t> limit = openFileLimit();
  share = std::max(share, 1u);
  if (!limit)
    return caps;
  const std::uint64_t left = *limit > kOtherDescriptors * 2 ? *limit - kOtherDescriptors : 32;
  const std::uint64_t most = std::max<std::uint64_t>(left / share, 1);
  if (caps.all <= most)
    return caps;
  caps.all = static_cast<std::size_t>(most);
  caps.perAddress = std::min(caps.perAddress, caps.all);
  logLine("⚠️ At most " + std::to_string(caps.all) + " " + noun + ": the open-file limit is " +
          std::to_string(*limit) +
          (share > 1 ? ", and they may take 1/" + std::to_string(share) + " of it" : "") +
          " (ulimit -n, or LimitNOFILE for a service)");
  return caps;
}

struct HttpServer::State : std::enable_shared_from_this<State> {
  State(net::io_context& context, HttpServerOptions serverOptions)
      : io(context), options(std::move(serverOptions)), hosts(options.allowHosts) {}

  net::io_context& io;
  HttpServerOptions options;
  HostCheck hosts;
  std::shared_ptr<Listener> listener;
  // The connections being served, which a stop closes.
  std::unordered_set<beast::tcp_stream*> connections;
  // Connections open now, in all and by address, taken over ones among
  // them; closed ones leave.
  std::size_t open = 0;
  std::unordered_map<std::string, std::size_t> openFrom;
  // Connections over the caps waiting for their 503.
  std::size_t waiting = 0;

  HttpResponse refusal(HttpStatus status, std::string_view text) const {
    return httpRefusal(options.name, status, text);
  }

  // A place among the open connections for one from `address`; empty when
  // the caps are full.
  HttpPlace admit(const std::string& address) {
    std::size_t& fromThere = openFrom[address];
    if (open >= options.caps.all || fromThere >= options.caps.perAddress) {
      if (fromThere == 0)
        openFrom.erase(address);
      return nullptr;
    }
    ++open;
    ++fromThere;
    struct Place {
      Place(std::shared_ptr<State> owner, std::string from)
          : state(std::move(owner)), address(std::move(from)) {}
      Place(const Place&) = delete;
      Place& operator=(const Place&) = delete;
      ~Place() {
        --state->open;
        if (--state->openFrom[address] == 0)
          state->openFrom.erase(address);
      }
      std::shared_ptr<State> state;
      std::string address;
    };
    return std::make_shared<Place>(shared_from_this(), address);
  }

  // Writes `streamed`: its head, then its pieces (unless `head`), each
  // within the write's deadline. The error of the write that failed.
  net::awaitable<boost::system::error_code> writeStreamed(beast::tcp_stream& connection,
                                                          HttpStreamed& streamed, bool head) {
    http::response<http::empty_body> headers{std::move(streamed.head.base())};
    connection.expires_after(options.writeTime);
    auto [error, n] = co_await http::async_write(connection, headers, kTuple);
    if (error || head)
      co_return error;
    while (const std::optional<std::string_view> piece = streamed.next()) {
      connection.expires_after(options.writeTime);
      std::tie(error, n) = co_await net::async_write(connection, net::buffer(*piece), kTuple);
      if (error)
        co_return error;
    }
    co_return error;
  }

  // Serves one connection: requests one after another, until the client
  // closes, is too slow, a request is refused, or an answer takes the
  // connection over.
  net::awaitable<void> serve(std::shared_ptr<State> self,
                             std::shared_ptr<const HttpHandler> handler, tcp::socket socket) {
    boost::system::error_code ignored;
    const tcp::endpoint remote = socket.remote_endpoint(ignored);
    const std::string peer = addressText(remote);
    beast::tcp_stream connection(std::move(socket));
    connections.insert(&connection);
    struct Leave {
      std::unordered_set<beast::tcp_stream*>& all;
      beast::tcp_stream* mine;
      ~Leave() { all.erase(mine); }
    } leave{connections, &connection};
    HttpPlace place = admit(remote.address().to_string());
    if (!place && waiting >= kMostWaiting) {
      // A flood over the caps: answered at once and closed, unread, so
      // that it holds no descriptor longer than the write.
      HttpResponse busy = refusal(HttpStatus::service_unavailable, "Too many connections");
      connection.expires_after(kRefusalTime);
      co_await http::async_write(connection, busy, kTuple);
      connection.close();
      co_return;
    }
    struct Waiting {
      std::size_t* count;
      explicit Waiting(std::size_t* counted) : count(counted) {
        if (count != nullptr)
          ++*count;
      }
      Waiting(const Waiting&) = delete;
      Waiting& operator=(const Waiting&) = delete;
      ~Waiting() {
        if (count != nullptr)
          --*count;
      }
    } waits(place ? nullptr : &waiting);
    beast::flat_buffer buffer(kHttpHeaderLimit + 1024);  // its largest size
    net::steady_timer refusalTime(io);
    bool drain = true;  // what the client still sends is read before the close
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(kHttpHeaderLimit));
      // The route's limit applies, once the head says which route it is.
      parser.body_limit(boost::none);
      // Over the caps, the 503 goes after kRefusalTime even if nothing came:
      // the read is cancelled then, not the connection closed.
      bool late = false;
      if (place) {
        connection.expires_after(options.requestTime);
      } else {
        connection.expires_never();
        refusalTime.expires_after(kRefusalTime);
        refusalTime.async_wait([&late, &connection](boost::system::error_code error) {
          if (!error) {
            late = true;
            connection.cancel();
          }
        });
      }
      auto [readError, n] = co_await http::async_read_header(connection, buffer, parser, kTuple);
      refusalTime.cancel();
      const HttpRequest& request = parser.get();
      const std::string_view host = request[http::field::host];
      const std::string_view origin = request[http::field::origin];
      const bool head = request.method() == http::verb::head;
      std::optional<HttpResponse> response;
      std::optional<HttpRoute> route;
      // The parser's own limit lets a head of many small fields run
      // somewhat over it: the bytes it took are counted here too.
      std::optional<ReadFault> fault;
      if (readError)
        fault = sortReadError(readError);
      else if (n > kHttpHeaderLimit)
        fault = ReadFault::kHeaderTooLarge;
      if (fault == ReadFault::kHeaderTooLarge) {
        response = refusal(HttpStatus::request_header_fields_too_large, "Request too large");
      } else if (!place && (!fault || late)) {
        response = refusal(HttpStatus::service_unavailable, "Too many connections");
      } else if (fault == ReadFault::kMalformed) {
        response = refusal(HttpStatus::bad_request, "Bad request");
      } else if (fault) {
        drain = false;
        break;  // gone, or too slow
      } else if (request.count(http::field::host) > 1) {
        // Two names for one request: which one a proxy took is unknown.
        response = refusal(HttpStatus::bad_request, "Bad request: more than one Host");
      } else if (!hosts.allows(host)) {
        // A page of another site whose name was made to point here.
        response = refusal(HttpStatus::forbidden, "Not a name of this server");
      } else if (!origin.empty() && !hosts.sameSite(origin, host)) {
        // Another site's page in a visitor's browser.
        response = refusal(HttpStatus::forbidden, "Another site's page");
      } else {
        auto routed = (*handler)(HttpHead{request, !parser.is_done(), peer});
        if (auto* refused = std::get_if<HttpResponse>(&routed))
          response = std::move(*refused);
        else
          route = std::move(std::get<HttpRoute>(routed));
      }
      if (route && !parser.is_done()) {
        const boost::optional<std::uint64_t> length = parser.content_length();
        std::optional<ReadFault> bodyFault;
        if (length && *length > route->bodyLimit) {
          bodyFault = ReadFault::kBodyTooLarge;  // refused on its length, unread
        } else {
          if (beast::iequals(request[http::field::expect], "100-continue") &&
              request.version() >= 11) {
            // A client that waits for this before it sends its body.
            http::response<http::empty_body> goOn{http::status::continue_, request.version()};
            auto [continueError, c] = co_await http::async_write(connection, goOn, kTuple);
            (void)c;
            if (continueError) {
              drain = false;
              break;
            }
          }
          parser.body_limit(route->bodyLimit);
          auto [bodyError, m] = co_await http::async_read(connection, buffer, parser, kTuple);
          (void)m;
          if (bodyError)
            bodyFault = sortReadError(bodyError);
        }
        if (bodyFault == ReadFault::kBodyTooLarge) {
          response = refusal(HttpStatus::payload_too_large,
                             "The body is over " + std::to_string(route->bodyLimit) + " bytes");
        } else if (bodyFault == ReadFault::kMalformed) {
          response = refusal(HttpStatus::bad_request, "Bad request");
        } else if (bodyFault) {
          drain = false;
          break;  // gone, or too slow
        }
      }
      bool keep = false;
      boost::system::error_code writeError;
      if (!response) {
        HttpAnswer answer = route->answer(parser.get());
        if (auto* upgrade = std::get_if<HttpUpgrade>(&answer)) {
          connection.expires_never();
          upgrade->take(connection.release_socket(), parser.release(), std::move(place));
          co_return;
        }
        if (auto* streamed = std::get_if<HttpStreamed>(&answer)) {
          if (!parser.get().keep_alive())
            streamed->head.keep_alive(false);
          keep = streamed->head.keep_alive();
          writeError = co_await writeStreamed(connection, *streamed, head);
        } else {
          response = std::move(std::get<HttpResponse>(answer));
          if (!parser.get().keep_alive())
            response->keep_alive(false);
        }
      }
      if (response) {
        keep = response->keep_alive();
        connection.expires_after(options.writeTime);
        if (head) {
          // The headers of the GET, its Content-Length among them, and no body.
          http::response<http::empty_body> headers{std::move(response->base())};
          std::tie(writeError, n) = co_await http::async_write(connection, headers, kTuple);
        } else {
          std::tie(writeError, n) = co_await http::async_write(connection, *response, kTuple);
        }
      }
      if (writeError) {
        drain = false;
        break;
      }
      if (!keep)
        break;
    }
    connection.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (drain) {
      // Until the client closes its side, or a few MiB or seconds have
      // passed: a close with bytes unread would reset the connection, and
      // the client's system drop the answer before it is read.
      connection.expires_after(kDrainTime);
      char sink[16 * 1024];
      for (std::size_t drained = 0; drained < kDrainBytes;) {
        auto [error, got] = co_await connection.async_read_some(net::buffer(sink), kTuple);
        if (error)
          break;
        drained += got;
      }
    }
    connection.close();
    (void)self;
  }
};

HttpServer::HttpServer(net::io_context& io, HttpServerOptions options)
    : state_(std::make_shared<State>(io, std::move(options))) {}

HttpServer::~HttpServer() = default;

Result<net::ip::tcp::endpoint> HttpServer::start(HttpHandler handler) {
  State& state = *state_;
  state.options.caps =
      fitToOpenFiles(state.options.caps, state.options.noun, state.options.openFileShare);
  auto shared = std::make_shared<const HttpHandler>(std::move(handler));
  Result<std::shared_ptr<Listener>> listener = listenHttp(
      state.io, state.options.listen, state.options.clients,
      [self = state_, shared](tcp::socket socket) {
        net::co_spawn(self->io, self->serve(self, shared, std::move(socket)), net::detached);
      });
  if (!listener)
    return listener.error();
  state.listener = std::move(*listener);
  return state.listener->acceptor.local_endpoint();
}

void HttpServer::stop() {
  State& state = *state_;
  boost::system::error_code ignored;
  if (state.listener)
    state.listener->acceptor.close(ignored);
  for (beast::tcp_stream* connection : state.connections)
    connection->close();
}
