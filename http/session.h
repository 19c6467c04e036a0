// The one HTTP session of our servers (seatcast-web, the control API): a
// listener's connections, each served by one task that reads requests one
// after another and writes their answers, and that alone does the I/O. What a
// request is answered is the server's handler (HttpHandler), kept apart from
// the session: the session owns what every server must get right the same
// way, the handler only maps a request to its answer.
//
// The session, for every request, in this order:
// - reads its head and its body within the request's deadline, at most
//   8 KiB of head counted over the bytes read (431); a connection that
//   closes or is too slow is closed without an answer, one that sends what
//   is not HTTP, or two Host fields, gets 400;
// - answers 503 when the connection is over the caps (below), within a
//   second even if nothing came, and at once when more than a few wait
//   for theirs;
// - refuses a Host that is not this server's and another site's Origin
//   (host_check.h) with 403;
// - asks the handler for the request's route, which may refuse it before
//   its body is read (404, 405, 401, ...);
// - answers "100 Continue" to a client that waits for it, then reads the
//   body, at most the route's limit (413);
// - writes the answer within the write's deadline, a streamed one a piece
//   at a time; to HEAD, the headers alone (the handler answers HEAD as GET,
//   Content-Length included);
// - keeps the connection for the next request when the answer and the
//   request allow it; every refusal closes it. A connection that closes
//   after its answer reads and drops what the client still sends (a few
//   MiB, a few seconds at most) before it does, so that a client that
//   sends all before it reads gets the answer rather than a reset.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net.h"
#include "responses.h"
#include "result.h"

// A request's head (its request line and fields) may be this large.
inline constexpr std::size_t kHttpHeaderLimit = 8 * 1024;

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// A connection's place among those open: given back when the last copy
// goes, whether the connection stayed HTTP or was taken over (an upgrade).
using HttpPlace = std::shared_ptr<void>;

// An answer that takes the connection over, as a WebSocket upgrade does:
// `take` gets the socket, the request and the connection's place, and
// starts whatever serves it from then on. The session ends there.
struct HttpUpgrade {
  std::function<void(net::ip::tcp::socket socket, HttpRequest request, HttpPlace place)> take;
};

// An answer whose body is written a piece at a time, as `next` hands the
// pieces out (nothing after the last): a large answer made of what the
// server keeps anyway, so that it is never copied whole and each piece is
// all the work a write does at a time. `head` holds the status and
// headers, its Content-Length set to the pieces' sum.
struct HttpStreamed {
  HttpResponse head;
  // Each view stays valid until the next call.
  std::function<std::optional<std::string_view>()> next;
};

// What a route makes of a request read whole.
using HttpAnswer = std::variant<HttpResponse, HttpUpgrade, HttpStreamed>;

// A request's head as the handler sees it, before its body is read.
struct HttpHead {
  const HttpRequest& request;  // its body still empty
  bool bodyFollows;            // a Content-Length over 0, or chunked
  const std::string& peer;     // the client, as addressText() writes it
};

// Where a request goes: the largest body it may bring (0: none; a larger
// one gets 413 unread), and what answers it once the body is read.
struct HttpRoute {
  std::size_t bodyLimit = 0;
  std::function<HttpAnswer(HttpRequest& request)> answer;
};

// The handler of a server: a request's route, or the answer that refuses it
// before its body is read. Called on the I/O thread; it must not block.
using HttpHandler = std::function<std::variant<HttpRoute, HttpResponse>(const HttpHead& head)>;

// Pages a server serves beside its own routes (the status pages on the
// control API's port): their paths, and the route of a head for one of them.
struct HttpMorePages {
  std::vector<std::string> paths;
  HttpHandler route;
};

// How many connections may be open at once, in all and from one address;
// one more gets 503 and is closed.
struct ConnectionCaps {
  std::size_t all = 512;
  std::size_t perAddress = 64;
};

// `caps` lowered to fit the open-file limit, with room for the program's
// other descriptors: connections beyond it would fail at accept, refused
// before their 503 and together with legitimate ones. `share` is the part
// of what is left that they may take: 1 for a program that serves nothing
// else, 8 (an eighth) for the control API beside seatcast's stream, whose
// clients need the descriptors more. Logs the caps it lowers ("⚠️ At most
// 96 connections: the open-file limit is 128 ..."), `noun` naming the
// connections.
ConnectionCaps fitToOpenFiles(ConnectionCaps caps, const std::string& noun, unsigned share = 1);

struct HttpServerOptions {
  net::ip::tcp::endpoint listen;  // port 0 picks a free one
  std::string name;               // the Server header of the session's refusals
  // Who connects, for the log: "a browser's" ("⚠️ Cannot accept a
  // browser's connection: ...").
  std::string clients;
  // What the caps are called in the log: "connections".
  std::string noun = "connections";
  // Names a request's Host may give beside localhost, this machine's name
  // and any address.
  std::vector<std::string> allowHosts;
  ConnectionCaps caps;
  // The part of the open-file limit the caps may take (fitToOpenFiles()).
  unsigned openFileShare = 1;
  // How long a client may take to send a request whole, and to read its
  // answer (a streamed one: each piece).
  std::chrono::milliseconds requestTime{10000};
  std::chrono::milliseconds writeTime{10000};
};

// A listener and the sessions of its connections. On the I/O thread, as
// every call here.
class HttpServer {
 public:
  HttpServer(net::io_context& io, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Fits the caps to the open-file limit, listens and serves each
  // connection through `handler`, which the accept loop and the sessions
  // keep until they end. Returns the address listened on, or what failed
  // ("listen tcp 127.0.0.1:8080: bind"). Before the I/O thread runs, or on
  // it.
  Result<net::ip::tcp::endpoint> start(HttpHandler handler);

  // Closes the listener and every connection a session serves, so that the
  // I/O context runs out of this work; connections taken over are the
  // taker's to close.
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};
