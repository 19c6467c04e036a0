// The one HTTP session, through each server that serves with it (the
// control API, seatcast-web's board): one table of cases over real
// connections, run for each. What only one server answers (its routes, its
// token, its upgrade) is tested with that server.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <memory>
#include <thread>

#include "control_api.h"
#include "live_source.h"
#include "platform.h"
#include "test_support.h"
#include "web_client.h"
#include "web_server.h"

namespace {

namespace beast = web_test::beast;
using web_test::kTuple;
using web_test::RawReply;
using web_test::within;
namespace http = web_test::http;
using tcp = net::ip::tcp;

constexpr const char* kToken = "t0ken-for-tests";

// A server on a free loopback port, run by a thread of its own until the
// destructor stops it and the thread ends, which it does once every
// connection the server holds is closed.
class Served {
 public:
  virtual ~Served() = default;
  tcp::endpoint at;

 protected:
  // Runs `stop` on the server's thread, then waits for the thread.
  void end(const std::function<void()>& stop) {
    if (!thread_.joinable())
      return;
    net::post(io_, stop);
    thread_.join();
  }
  void run() {
    thread_ = std::thread([this] { io_.run(); });
  }
  net::io_context io_{1};

 private:
  std::thread thread_;
};

class ControlServed : public Served {
 public:
  explicit ControlServed(ConnectionCaps caps) {
    source_.set({{Speaker{3539, "Ada", "A05", false, false, 17, true}}, std::nullopt},
                nlohmann::ordered_json::object());
    api_.emplace(io_, source_,
                 ControlOptions{{net::ip::make_address("127.0.0.1"), 0}, kToken, {}, caps});
    const Result<tcp::endpoint> bound = api_->start();
    if (!bound)
      throw std::runtime_error(describe(bound.error()));
    at = *bound;
    run();
  }
  ~ControlServed() override {
    end([this] { api_->stop(); });
  }

 private:
  Wakeup wake_;
  LiveSource source_{wake_, LiveSource::Clock::now()};
  std::optional<ControlApi> api_;
};

class BoardServed : public Served {
 public:
  explicit BoardServed(ConnectionCaps caps) {
    WebOptions options;
    options.http = tcp::endpoint(net::ip::make_address("127.0.0.1"), 0);
    options.stream.host = "127.0.0.1";
    options.stream.port = freePort();  // nothing listens: the board waits for its stream
    options.stream.firstRetry = std::chrono::hours(1);
    options.maxConnections = caps.all;
    options.maxConnectionsPerAddress = caps.perAddress;
    server_.emplace(io_, options);
    const Result<tcp::endpoint> bound = server_->start();
    if (!bound)
      throw std::runtime_error(describe(bound.error()));
    at = *bound;
    run();
  }
  ~BoardServed() override {
    end([this] { server_->stop(); });
  }

 private:
  static std::uint16_t freePort() {
    net::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
  }
  std::optional<WebServer> server_;
};

// A server that serves through the session, and what it answers where the
// cases need a route of its own.
struct User {
  std::string name;
  std::function<std::unique_ptr<Served>(ConnectionCaps caps)> start;
  std::vector<std::string> pages;  // GET targets answered 200
  std::string allowOfState;        // the Allow of 405 to POST /state
  // The head of a request whose route takes a body of at most bodyLimit
  // bytes, its Content-Length left out; empty where no route takes one.
  std::string bodyRoute;
  std::size_t bodyLimit = 0;
};

const std::string kBearer = std::string("Authorization: Bearer ") + kToken + "\r\n";

const User kUsers[] = {
    {"ControlApi",
     [](ConnectionCaps caps) { return std::make_unique<ControlServed>(caps); },
     {"/", "/state", "/speakers", "/control.js", "/scenario"},
     "GET",
     "PUT /speakers HTTP/1.1\r\nHost: localhost\r\n" + kBearer,
     kControlBodyLimit},
    {"Board",
     [](ConnectionCaps caps) { return std::make_unique<BoardServed>(caps); },
     {"/", "/state", "/board.js"},
     "GET, HEAD",
     "",
     0},
};

// Reads one response from `socket`, and whether the server then closed the
// connection (or sent nothing more for a second). What comes meanwhile
// stays in `buffer`, for the next.
net::awaitable<RawReply> readReply(tcp::socket& socket, beast::flat_buffer& buffer) {
  RawReply out;
  http::response_parser<http::string_body> parser;
  auto [error, n] = co_await http::async_read(socket, buffer, parser, kTuple);
  if (error)
    throw std::runtime_error("read response: " + error.message());
  out.reply.message = parser.release();
  out.reply.status = out.reply.message.result_int();
  out.reply.body = out.reply.message.body();
  net::steady_timer wait(socket.get_executor(), 1s);
  wait.async_wait([&socket](boost::system::error_code expired) {
    if (!expired)
      socket.cancel();
  });
  if (buffer.size() == 0) {
    auto [end, more] = co_await socket.async_read_some(buffer.prepare(4096), kTuple);
    buffer.commit(more);
    out.closed = end == net::error::eof || end == net::error::connection_reset;
  }
  wait.cancel();
  co_return out;
}

// What the server sends back to `sent` before it closes the connection,
// once the client has said it sends no more.
net::awaitable<std::string> answerToHalf(tcp::endpoint server, std::string sent) {
  tcp::socket socket = co_await web_test::connect(server);
  co_await net::async_write(socket, net::buffer(sent), net::use_awaitable);
  socket.shutdown(tcp::socket::shutdown_send);
  std::string received;
  char bytes[1024];
  for (int i = 0; i < 100; ++i) {  // bounded: the server ends it long before
    auto [error, n] = co_await socket.async_read_some(net::buffer(bytes), kTuple);
    received.append(bytes, n);
    if (error)
      break;
  }
  co_return received;
}

void PrintTo(const User& user, std::ostream* out) {
  *out << user.name;
}

class HttpSession : public ::testing::TestWithParam<User> {
 protected:
  void SetUp() override { served_ = GetParam().start({}); }

  RawReply send(const std::string& raw) {
    return within(io_, web_test::rawRequest(served_->at, raw));
  }
  std::string get(const std::string& target, const std::string& headers = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
  }

  LogCapture log_;  // the board's stream, which never comes, is logged here
  std::unique_ptr<Served> served_;
  net::io_context io_;  // the test's side
};

TEST_P(HttpSession, RefusesWhatNoServerServesAndCloses) {
  const User& user = GetParam();
  const std::string big(9000, 'a');
  std::string manySmallFields;
  for (int i = 0; i < 400; ++i)
    manySmallFields += "X-Field-" + std::to_string(i) + ": some value\r\n";
  struct Case {
    std::string what;
    std::string request;
    unsigned status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"unknown path", get("/nope"), 404, "Not found\n"},
      {"another method", "POST /state HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n",
       405, ""},
      {"oversized header", get("/state", "X-Big: " + big + "\r\n"), 431, "Request too large\n"},
      {"oversized target", get("/" + big), 431, "Request too large\n"},
      {"header of many small fields", get("/state", manySmallFields), 431, "Request too large\n"},

      {"another name (rebinding)", "GET /state HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403,
       "Not a name of this server\n"},
      {"no Host", "GET /state HTTP/1.1\r\n\r\n", 403, "Not a name of this server\n"},
      {"another site's page", get("/state", "Origin: http://attacker.example\r\n"), 403,
       "Another site's page\n"},
      {"a page of another port", get("/state", "Origin: http://localhost:1\r\n"), 403,
       "Another site's page\n"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, "Bad request\n"},
      {"two Hosts", "GET /state HTTP/1.1\r\nHost: localhost\r\nHost: attacker.example\r\n\r\n", 400,
       "Bad request: more than one Host\n"},
      {"a bad field", "GET /state HTTP/1.1\r\nHost: localhost\r\nBad Field: x\r\n\r\n", 400,
       "Bad request\n"},
  };
  if (!user.bodyRoute.empty()) {
    // Refused on its length, before it is read; a chunked one as it comes.
    cases.push_back(
        {"a body over the route's limit",
         user.bodyRoute + "Content-Length: " + std::to_string(user.bodyLimit + 1) + "\r\n\r\n[",
         413, "The body is over " + std::to_string(user.bodyLimit) + " bytes\n"});
    cases.push_back({"a chunked body over the route's limit",
                     user.bodyRoute + "Transfer-Encoding: chunked\r\n\r\n" + "400000\r\n" +
                         std::string(0x400000, ' ') + "\r\n1\r\n",
                     413, "The body is over " + std::to_string(user.bodyLimit) + " bytes\n"});
    cases.push_back({"a bad chunk", user.bodyRoute + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
                     400, "Bad request\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RawReply out = send(c.request);
    EXPECT_EQ(out.reply.status, c.status);
    EXPECT_TRUE(out.closed);
    EXPECT_EQ(out.reply.message[http::field::connection], "close");
    EXPECT_EQ(out.reply.type, "text/plain; charset=utf-8");
    EXPECT_EQ(out.reply.message["X-Content-Type-Options"], "nosniff");
    if (!c.body.empty()) {
      EXPECT_EQ(out.reply.body, c.body);
    }
    if (c.status == 405) {
      EXPECT_EQ(out.reply.message[http::field::allow], user.allowOfState);
    }
  }
}

// The parser's own limit holds a head that comes in pieces to 8 KiB, but
// takes the request line and the fields apart when the head comes whole,
// as the next request on a kept connection does once the first has grown
// the buffer: only their sum is over the limit.
TEST_P(HttpSession, CountsTheHeadWholeOnAKeptConnection) {
  const auto twoRequests = [this]() -> net::awaitable<std::vector<RawReply>> {
    tcp::socket socket = co_await web_test::connect(served_->at);
    beast::flat_buffer buffer;
    std::vector<RawReply> replies;
    for (const std::string& request :
         {get("/state", "X-Pad: " + std::string(8000, 'p') + "\r\n"),
          get("/" + std::string(4500, 'a'), "X-Long: " + std::string(4500, 'b') + "\r\n")}) {
      co_await net::async_write(socket, net::buffer(request), net::use_awaitable);
      replies.push_back(co_await readReply(socket, buffer));
    }
    co_return replies;
  };
  const std::vector<RawReply> replies = within(io_, twoRequests());
  EXPECT_EQ(replies[0].reply.status, 200u);
  EXPECT_FALSE(replies[0].closed);
  EXPECT_EQ(replies[1].reply.status, 431u);
  EXPECT_TRUE(replies[1].closed);
}

TEST_P(HttpSession, ServesThisServersOwnNamesAndPage) {
  const std::string host = "127.0.0.1:" + std::to_string(served_->at.port());
  for (const std::string& headers :
       {"Host: " + host + "\r\n", "Host: " + host + "\r\nOrigin: http://" + host + "\r\n",
        "Host: " + host + "\r\nOrigin: https://" + host + "\r\n",
        std::string("Host: LOCALHOST\r\n"), std::string("Host: [::1]:1\r\n")}) {
    SCOPED_TRACE(headers);
    const std::string request = "GET /state HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
    EXPECT_EQ(send(request).reply.status, 200u);
  }
}

TEST_P(HttpSession, KeepsTheConnectionAsTheRequestAsks) {
  // Kept after a 200, for the next request on it.
  const RawReply kept = send(get("/state"));
  EXPECT_EQ(kept.reply.status, 200u);
  EXPECT_FALSE(kept.closed);
  // Two requests at once on one connection: both answered, in order, and
  // the connection closed after the second as it asks.
  const auto both = [this]() -> net::awaitable<std::vector<RawReply>> {
    tcp::socket socket = co_await web_test::connect(served_->at);
    const std::string requests = get("/state") + get("/nope") + get("/state");
    co_await net::async_write(socket, net::buffer(requests), net::use_awaitable);
    beast::flat_buffer buffer;
    std::vector<RawReply> replies;
    replies.push_back(co_await readReply(socket, buffer));
    replies.push_back(co_await readReply(socket, buffer));
    co_return replies;
  };
  const std::vector<RawReply> replies = within(io_, both());
  EXPECT_EQ(replies[0].reply.status, 200u);
  EXPECT_FALSE(replies[0].closed);
  EXPECT_EQ(replies[1].reply.status, 404u) << "the second request, answered after the first";
  EXPECT_TRUE(replies[1].closed) << "a refusal closes, and the third request is not answered";
  // Closed after the answer where the request says so, or is HTTP/1.0.
  for (const std::string& request :
       {get("/state", "Connection: close\r\n"),
        std::string("GET /state HTTP/1.0\r\nHost: localhost\r\n\r\n")}) {
    SCOPED_TRACE(request);
    const RawReply closed = send(request);
    EXPECT_EQ(closed.reply.status, 200u);
    EXPECT_TRUE(closed.closed);
  }
}

TEST_P(HttpSession, HeadGivesWhatGetWouldWithoutTheBody) {
  for (const std::string& target : GetParam().pages) {
    SCOPED_TRACE(target);
    const RawReply full = send(get(target, "Connection: close\r\n"));
    ASSERT_EQ(full.reply.status, 200u);
    const auto headOnly = [this, target]() -> net::awaitable<std::pair<std::string, bool>> {
      tcp::socket socket = co_await web_test::connect(served_->at);
      const std::string request = "HEAD " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
      co_await net::async_write(socket, net::buffer(request), net::use_awaitable);
      // Everything that comes before the connection is idle a second:
      // the head, and nothing after it.
      std::string received;
      char bytes[4096];
      for (int i = 0; i < 100; ++i) {
        net::steady_timer wait(socket.get_executor(), 1s);
        wait.async_wait([&socket](boost::system::error_code expired) {
          if (!expired)
            socket.cancel();
        });
        auto [error, n] = co_await socket.async_read_some(net::buffer(bytes), kTuple);
        wait.cancel();
        received.append(bytes, n);
        if (error)
          co_return std::pair(received, error != net::error::operation_aborted);
      }
      co_return std::pair(received, false);
    };
    const auto [received, closed] = within(io_, headOnly());
    const std::size_t end = received.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << received;
    EXPECT_EQ(received.size(), end + 4) << "no body after the head";
    EXPECT_FALSE(closed);
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    boost::system::error_code error;
    parser.put(net::buffer(received), error);
    ASSERT_FALSE(error) << error.message();
    const auto& head = parser.get();
    EXPECT_EQ(head.result_int(), 200u);
    for (const http::field field :
         {http::field::content_type, http::field::cache_control, http::field::server}) {
      EXPECT_EQ(head[field], full.reply.message[field]) << field;
    }
    EXPECT_EQ(head[http::field::content_length], std::to_string(full.reply.body.size()));
  }
}

// A refusal reaches a client that sends its whole request, a body of
// megabytes the server does not take among it, before it reads: what it
// sends is read and dropped, so that its system does not reset the
// connection and lose the answer.
TEST_P(HttpSession, ARefusalReachesAClientThatSendsAllBeforeItReads) {
  const User& user = GetParam();
  const std::string body(5u << 20, ' ');
  const std::string request =
      (user.bodyRoute.empty() ? "GET /state HTTP/1.1\r\nHost: localhost\r\n" : user.bodyRoute) +
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto sendAllThenRead = [&]() -> net::awaitable<RawReply> {
    tcp::socket socket = co_await web_test::connect(served_->at);
    co_await net::async_write(socket, net::buffer(request), net::use_awaitable);
    beast::flat_buffer buffer;
    co_return co_await readReply(socket, buffer);
  };
  const RawReply reply = within(io_, sendAllThenRead(), 20s);
  EXPECT_EQ(reply.reply.status, user.bodyRoute.empty() ? 400u : 413u) << reply.reply.body;
  EXPECT_TRUE(reply.closed);
}

// A client that asks to be told before it sends its body is told: "100
// Continue" where the route takes it, the refusal alone where it does not.
TEST_P(HttpSession, AnswersAClientThatWaitsToSendItsBody) {
  const User& user = GetParam();
  const auto expecting = [this](
                             std::string head,
                             std::string body) -> net::awaitable<std::pair<std::string, RawReply>> {
    tcp::socket socket = co_await web_test::connect(served_->at);
    co_await net::async_write(socket, net::buffer(head), net::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> first;
    first.skip(true);
    auto [error, n] = co_await http::async_read_header(socket, buffer, first, kTuple);
    (void)n;
    if (error)
      throw std::runtime_error("no answer to the head: " + error.message());
    const std::string status = std::to_string(first.get().result_int());
    if (first.get().result() != http::status::continue_)
      co_return std::pair(status, RawReply{});
    co_await net::async_write(socket, net::buffer(body), net::use_awaitable);
    co_return std::pair(status, co_await readReply(socket, buffer));
  };
  if (!user.bodyRoute.empty()) {
    const std::string body = R"([{"id":3539,"name":"Ada","seatName":"A05","prio":false,)"
                             R"("prioOn":false,"participantId":17,"micOn":false}])";
    const auto [first, reply] =
        within(io_, expecting(user.bodyRoute + "Expect: 100-continue\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n",
                              body));
    EXPECT_EQ(first, "100");
    EXPECT_EQ(reply.reply.status, 200u) << reply.reply.body;
  }
  // Refused on its head: the refusal, and no "100 Continue" before it.
  const auto [refused, none] =
      within(io_, expecting("POST /state HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                            "Content-Length: 10\r\n\r\n",
                            "0123456789"));
  EXPECT_EQ(refused, "405");
}

// A client that stops in the middle of its request gets no answer: the
// connection is closed.
TEST_P(HttpSession, ARequestThatStopsHalfwayIsClosedUnanswered) {
  std::vector<std::string> halves = {"GET /state HTTP/1.1\r\nHo", "GET /sta"};
  if (!GetParam().bodyRoute.empty())
    halves.push_back(GetParam().bodyRoute + "Content-Length: 10\r\n\r\n[");
  for (const std::string& half : halves) {
    SCOPED_TRACE(half);
    EXPECT_EQ(within(io_, answerToHalf(served_->at, half)), "");
  }
  EXPECT_EQ(send(get("/state")).reply.status, 200u) << "and the server goes on";
}

// The server's stop closes the connections it serves, idle ones too: its
// thread ends, and the client reads the end of the stream.
TEST_P(HttpSession, StopClosesIdleConnections) {
  tcp::socket idle(io_);
  idle.connect(served_->at);
  const RawReply kept = send(get("/state"));  // one kept open after its answer
  ASSERT_FALSE(kept.closed);
  served_.reset();  // returns once the server's thread has ended
  char byte;
  boost::system::error_code error;
  idle.read_some(net::buffer(&byte, 1), error);
  EXPECT_EQ(error, net::error::eof);
}

// Connections are capped in all and per address: one more is answered 503
// and closed, within a second even if it sends nothing, and a place comes
// free when a connection closes.
class HttpSessionCapped : public HttpSession {
 protected:
  void SetUp() override { served_ = GetParam().start({3, 2}); }

  tcp::socket from(const char* address) {
    tcp::socket socket(io_);
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(net::ip::make_address(address), 0));
    socket.connect(served_->at);
    return socket;
  }

  // The answer to a connection from `address` that sends `request`
  // (nothing when empty).
  RawReply answerFrom(const char* address, const std::string& request) {
    tcp::socket socket = from(address);
    if (!request.empty())
      net::write(socket, net::buffer(request));
    beast::flat_buffer buffer;
    return within(io_, readReply(socket, buffer), 5s);
  }
};

TEST_P(HttpSessionCapped, RefusesOneMoreInAllAndFromOneAddress) {
  std::vector<tcp::socket> idle;
  idle.push_back(from("127.0.0.1"));
  idle.push_back(from("127.0.0.1"));
  for (const std::string& request : {std::string(), get("/state")}) {
    SCOPED_TRACE(request.empty() ? "sends nothing" : "asks");
    const RawReply third = answerFrom("127.0.0.1", request);
    EXPECT_EQ(third.reply.status, 503u) << "a third from one address";
    EXPECT_EQ(third.reply.body, "Too many connections\n");
    EXPECT_TRUE(third.closed);
  }
  boost::system::error_code otherAddress;
  {
    tcp::socket probe(io_);
    probe.open(tcp::v4());
    probe.bind(tcp::endpoint(net::ip::make_address("127.0.0.2"), 0), otherAddress);
  }
  if (!otherAddress) {  // a loopback network, as Linux has; not every system does
    idle.push_back(from("127.0.0.2"));
    EXPECT_EQ(answerFrom("127.0.0.3", get("/state")).reply.status, 503u) << "a fourth in all";
  }
  idle.clear();  // closed: their places come free
  EXPECT_TRUE(waitUntil([this] {
    return answerFrom("127.0.0.1", get("/state", "Connection: close\r\n")).reply.status == 200u;
  }));
}

std::string userName(const ::testing::TestParamInfo<User>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(EachServer, HttpSession, ::testing::ValuesIn(kUsers), userName);
INSTANTIATE_TEST_SUITE_P(EachServer, HttpSessionCapped, ::testing::ValuesIn(kUsers), userName);

}  // namespace
