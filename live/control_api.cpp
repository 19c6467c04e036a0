#include "control_api.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <random>
#include <unordered_set>
#include <utility>

#include "accept.h"
#include "assets.h"
#include "feed.h"
#include "files.h"
#include "host_check.h"
#include "log.h"
#include "platform.h"
#include "responses.h"

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr std::string_view kServerName = "seatcast";
constexpr std::string_view kJson = "application/json; charset=utf-8";
// A request's header may be this large; a larger one gets 431.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// How long a client may take to send a request, and to read the answer.
constexpr auto kRequestTime = std::chrono::seconds(10);

using Request = http::request<http::string_body>;

HttpResponse json(HttpStatus status, const nlohmann::ordered_json& body) {
  // Names are valid UTF-8 (checked on the way in); replace, never throw,
  // all the same.
  return httpResponse(kServerName, status, kJson,
                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Compares in time that does not depend on where the two differ, so that
// the answer's timing gives nothing of the token away.
bool sameToken(std::string_view given, std::string_view token) {
  if (given.size() != token.size())
    return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < token.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ token[i]);
  return difference == 0 && !token.empty();
}

// The methods each path serves, for 405's Allow.
struct Route {
  std::string_view path;
  std::string_view allow;
};
constexpr Route kRoutes[] = {{"/speakers", "GET, PUT"}, {"/changes", "POST"},
                             {"/error", "PUT, DELETE"}, {"/state", "GET"},
                             {"/scenario", "GET"},      {"/faults", "GET, POST"}};

// Whether `method` is one of `allow`'s.
bool listed(std::string_view allow, std::string_view method) {
  while (!allow.empty()) {
    const std::size_t comma = allow.find(", ");
    if (allow.substr(0, comma) == method)
      return true;
    allow = comma == std::string_view::npos ? std::string_view() : allow.substr(comma + 2);
  }
  return false;
}

}  // namespace

struct ControlApi::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::io_context& context, LiveSource& live, ControlOptions controlOptions,
       FaultStarter faultStarter)
      : io(context),
        source(live),
        options(std::move(controlOptions)),
        faults(std::move(faultStarter)),
        hosts(options.allowedHosts) {}

  net::io_context& io;
  LiveSource& source;
  ControlOptions options;
  FaultStarter faults;
  HostCheck hosts;
  DocumentSizes sizes;
  std::shared_ptr<Listener> listener;
  std::unordered_set<beast::tcp_stream*> connections;  // closed by stop()

  // The state of the source as every change answers it.
  nlohmann::ordered_json sourceJson() const {
    const std::optional<std::string> failure = source.failure();
    return {{"speakers", speakersJson(source.speakers())},
            {"error", failure ? nlohmann::ordered_json(*failure) : nullptr}};
  }

  nlohmann::ordered_json lastSentJson() const {
    const LastSent sent = source.lastSent();
    nlohmann::ordered_json microphones = nlohmann::ordered_json::object();
    for (const auto& [id, on] : sent.microphones)
      microphones[std::to_string(id)] = on;
    const std::optional<std::string> failure = source.failure();
    return {{"speakers", sent.speakers ? speakersJson(*sent.speakers) : nullptr},
            {"microphones", microphones},
            {"source_failing", sent.sourceFailing},
            {"error", failure ? nlohmann::ordered_json(*failure) : nullptr}};
  }

  // The body as JSON, or the 400 that names why it is not.
  std::variant<nlohmann::json, HttpResponse> body(const Request& request,
                                                  const std::string& where) const {
    Result<nlohmann::json> parsed = parseJson(request.body(), where);
    if (!parsed)
      return httpRefusal(kServerName, HttpStatus::bad_request, describe(parsed.error()));
    return std::move(*parsed);
  }

  // Answers a request that changes the source: `input` reads the body into
  // what the source is to be from now on.
  HttpResponse change(const Request& request, const std::string& who,
                      const std::function<Result<SourceInput>(const JsonField&)>& input,
                      const char* kind) {
    const std::string where =
        std::string(request.method_string()) + " " + std::string(targetPath(request.target()));
    auto parsed = body(request, where);
    if (auto* refused = std::get_if<HttpResponse>(&parsed))
      return std::move(*refused);
    const nlohmann::json& value = std::get<nlohmann::json>(parsed);
    const JsonField field{value, where, ""};
    Result<SourceInput> read = input(field);
    if (!read)
      return httpRefusal(kServerName, HttpStatus::bad_request, describe(read.error()));
    nlohmann::ordered_json asWritten =
        kind == nullptr ? nlohmann::ordered_json(value)
                        : nlohmann::ordered_json{{kind, nlohmann::ordered_json(value)}};
    if (auto fault = applyInput(field, std::move(*read), std::move(asWritten), source, sizes, who))
      return httpRefusal(kServerName, HttpStatus::bad_request, describe(*fault));
    return json(HttpStatus::ok, sourceJson());
  }

  // The answer to one request from `who`.
  HttpResponse answer(const Request& request, const std::string& who) {
    const std::string_view host = request[http::field::host];
    if (!hosts.allows(host))
      return httpRefusal(kServerName, HttpStatus::forbidden, "Not a name of this server");
    const std::string_view origin = request[http::field::origin];
    if (!origin.empty() && !hosts.sameSite(origin, host))
      return httpRefusal(kServerName, HttpStatus::forbidden, "Another site's page");
    const std::string_view path = targetPath(request.target());
    const http::verb method = request.method();
    if (method == http::verb::get) {
      if (path == "/speakers")
        return json(HttpStatus::ok, speakersJson(source.speakers()));
      if (path == "/state")
        return json(HttpStatus::ok, lastSentJson());
      if (path == "/faults" && faults)
        return json(HttpStatus::ok, {{"faults", "POST a scenario's fault step, without \"at\""}});
      if (path == "/scenario") {
        HttpResponse response = json(HttpStatus::ok, source.scenario());
        response.set(http::field::content_disposition, "attachment; filename=\"session.json\"");
        return response;
      }
      if (std::optional<HttpResponse> asset =
              assetResponse(kServerName, controlAssets(), request.target())) {
        return std::move(*asset);
      }
    }
    const Route* route = nullptr;
    for (const Route& known : kRoutes) {
      if (known.path == path && (known.path != "/faults" || faults))
        route = &known;
    }
    if (route == nullptr)
      return httpRefusal(kServerName, HttpStatus::not_found, "Not found");
    if (!listed(route->allow, request.method_string()))
      return httpRefusal(kServerName, HttpStatus::method_not_allowed, "Not served", route->allow);
    if (std::optional<HttpResponse> refused = authorize(request))
      return std::move(*refused);

    if (path == "/speakers") {
      return change(
          request, who,
          [](const JsonField& field) -> Result<SourceInput> {
            Result<std::vector<Speaker>> speakers = readSpeakers(field);
            if (!speakers)
              return speakers.error();
            return SourceInput{std::move(*speakers), std::nullopt};
          },
          "speakers");
    }
    if (path == "/changes") {
      return change(
          request, who,
          [this](const JsonField& field) -> Result<SourceInput> {
            SourceInput input{source.speakers(), std::nullopt};
            if (auto fault = applyChanges(field, input.speakers))
              return *fault;
            return input;
          },
          "changes");
    }
    if (path == "/error" && method == http::verb::put) {
      return change(
          request, who,
          [](const JsonField& field) -> Result<SourceInput> {
            if (auto fault = field.checkObject({"error"}, {"error"}))
              return *fault;
            Result<std::string> error = readFailure(field.member("error"));
            if (!error)
              return error.error();
            return SourceInput{{}, std::move(*error)};
          },
          nullptr);
    }
    if (path == "/error") {
      if (source.heal())
        logLine("🎛️ " + who + " healed the source");
      return json(HttpStatus::ok, sourceJson());
    }
    // POST /faults
    const std::string where = "POST /faults";
    auto parsed = body(request, where);
    if (auto* refused = std::get_if<HttpResponse>(&parsed))
      return std::move(*refused);
    const nlohmann::json& value = std::get<nlohmann::json>(parsed);
    if (auto fault = faults(JsonField{value, where, ""}))
      return httpRefusal(kServerName, HttpStatus::bad_request, describe(*fault));
    source.note(nlohmann::ordered_json(value));
    logLine("🎛️ " + who + " started the fault " + value.value("fault", std::string()));
    return json(HttpStatus::ok, sourceJson());
  }

  // Nothing for a request with the right token; else the 401 that says
  // what is wrong.
  std::optional<HttpResponse> authorize(const Request& request) const {
    const std::string_view given = request[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    std::optional<HttpResponse> refused;
    if (given.substr(0, kBearer.size()) != kBearer) {
      refused = httpRefusal(kServerName, HttpStatus::unauthorized,
                            "A change needs the token: Authorization: Bearer TOKEN");
    } else if (!sameToken(given.substr(kBearer.size()), options.token)) {
      refused = httpRefusal(kServerName, HttpStatus::unauthorized, "Wrong token");
    }
    if (refused)
      refused->set(http::field::www_authenticate, "Bearer realm=\"seatcast\"");
    return refused;
  }

  // Serves one connection: requests one after another, until the client
  // closes, a request is refused, or it is too slow.
  net::awaitable<void> serve(std::shared_ptr<Impl> self, tcp::socket socket) {
    boost::system::error_code ignored;
    const std::string who = addressText(socket.remote_endpoint(ignored));
    beast::tcp_stream connection(std::move(socket));
    connections.insert(&connection);
    struct Leave {
      std::unordered_set<beast::tcp_stream*>& all;
      beast::tcp_stream* mine;
      ~Leave() { all.erase(mine); }
    } leave{connections, &connection};
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(kControlBodyLimit);
      connection.expires_after(kRequestTime);
      auto [readError, n] = co_await http::async_read(connection, buffer, parser, kTuple);
      (void)n;
      std::optional<HttpResponse> response;
      if (readError == http::error::body_limit) {
        response = httpRefusal(kServerName, HttpStatus::payload_too_large,
                               "The body is over " + std::to_string(kControlBodyLimit) + " bytes");
      } else if (readError == http::error::header_limit ||
                 readError == http::error::buffer_overflow) {
        response = httpRefusal(kServerName, HttpStatus::request_header_fields_too_large,
                               "Request too large");
      } else if (readError && readError.category() ==
                                  http::make_error_code(http::error::header_limit).category()) {
        if (readError == http::error::end_of_stream || readError == http::error::partial_message)
          break;
        response = httpRefusal(kServerName, HttpStatus::bad_request, "Bad request");
      } else if (readError) {
        break;  // gone, or too slow
      } else {
        response = answer(parser.get(), who);
        if (response->result() == HttpStatus::ok)
          response->keep_alive(parser.get().keep_alive());
      }
      connection.expires_after(kRequestTime);
      auto [writeError, written] = co_await http::async_write(connection, *response, kTuple);
      (void)written;
      if (writeError || !response->keep_alive())
        break;
    }
    connection.socket().shutdown(tcp::socket::shutdown_send, ignored);
    connection.close();
    (void)self;
  }
};

ControlApi::ControlApi(net::io_context& io, LiveSource& source, ControlOptions options,
                       FaultStarter faults)
    : impl_(std::make_shared<Impl>(io, source, std::move(options), std::move(faults))) {}

ControlApi::~ControlApi() = default;

Result<net::ip::tcp::endpoint> ControlApi::start() {
  Impl& impl = *impl_;
  Result<std::shared_ptr<Listener>> listener =
      listenHttp(impl.io, impl.options.listen, "a control", [self = impl_](tcp::socket socket) {
        net::co_spawn(self->io, self->serve(self, std::move(socket)), net::detached);
      });
  if (!listener)
    return listener.error();
  impl.listener = std::move(*listener);
  const tcp::endpoint bound = impl.listener->acceptor.local_endpoint();
  return bound;
}

void ControlApi::stop() {
  Impl& impl = *impl_;
  boost::system::error_code ignored;
  if (impl.listener)
    impl.listener->acceptor.close(ignored);
  for (beast::tcp_stream* connection : impl.connections)
    connection->close();
}

namespace {

// The control API's address: a host name is looked up, and its first
// address taken.
Result<net::ip::tcp::endpoint> controlAddress(net::io_context& io, const std::string& text) {
  const std::optional<HostPort> parsed = parseHostPort(text);
  if (!parsed)
    return Error{"--control " + text + ": not ADDR:PORT", {}};
  boost::system::error_code error;
  const net::ip::address address = net::ip::make_address(parsed->host, error);
  if (!error)
    return net::ip::tcp::endpoint(address, parsed->port);
  net::ip::tcp::resolver resolver(io);
  const auto found = resolver.resolve(parsed->host, std::to_string(parsed->port), error);
  if (error || found.empty())
    return Error{"lookup " + parsed->host, error};
  return found.begin()->endpoint();
}

// The control API's token, and where it is kept: read from the file given,
// or made now and written to a file only this user may read.
Result<std::pair<std::string, std::string>> controlToken(const std::string& tokenFile) {
  if (tokenFile.empty()) {
    const std::string token = makeToken();
    Result<std::string> path = writePrivateFile("control-token", token + "\n");
    if (!path)
      return path.error();
    return std::pair(token, *path);
  }
  Result<std::string> text = readFile(tokenFile);
  if (!text)
    return text.error();
  std::string token = text->substr(0, text->find('\n'));
  while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
    token.pop_back();
  if (token.empty())
    return Error{tokenFile + ": no token in its first line", {}};
  return std::pair(token, tokenFile);
}

}  // namespace

bool startControl(std::optional<ControlApi>& control, net::io_context& io, LiveSource& live,
                  const ControlSettings& options, FaultStarter faults) {
  const auto fail = [](const Error& error) {
    logLine("❌ Cannot serve the control API: " + describe(error));
    return false;
  };
  Result<net::ip::tcp::endpoint> at = controlAddress(io, options.address);
  if (!at)
    return fail(at.error());
  Result<std::pair<std::string, std::string>> token = controlToken(options.tokenFile);
  if (!token)
    return fail(token.error());
  control.emplace(io, live, ControlOptions{*at, token->first, options.allowHosts},
                  std::move(faults));
  Result<net::ip::tcp::endpoint> bound = control->start();
  if (!bound)
    return fail(bound.error());
  // The token itself is never logged: the file it is in is.
  logLine("🎛️ Control API and page at http://" + addressText(*bound) + "/ (the token is in " +
          token->second + ")");
  return true;
}

std::string makeToken() {
  std::random_device random;
  std::string token;
  constexpr char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    const unsigned value = random();
    for (int shift = 0; shift < 32; shift += 4)
      token += kDigits[(value >> shift) & 0xF];
  }
  return token;
}
