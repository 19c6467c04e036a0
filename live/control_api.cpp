#include "control_api.h"

#include <algorithm>
#include <array>
#include <boost/beast/http.hpp>
#include <deque>
#include <random>
#include <utility>

#include "accept.h"
#include "assets.h"
#include "feed.h"
#include "files.h"
#include "log.h"
#include "platform.h"
#include "responses.h"

namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kServerName = "seatcast";
constexpr std::string_view kJson = "application/json; charset=utf-8";
// How long a client may take to send a request, and to read the answer.
constexpr auto kRequestTime = std::chrono::seconds(10);
// How long the page's one-time code in the log may wait for its use.
constexpr auto kCodeLife = std::chrono::minutes(1);
// The browsers' sessions kept at once; a new one beyond pushes out the
// oldest, whose page then asks for the token again.
constexpr std::size_t kMostSessions = 32;

using Request = HttpRequest;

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

// The value of `name` in a request's query ("/?code=X&y" gives "X" for
// "code"), or nothing.
std::optional<std::string_view> queryValue(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos)
    return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (amp == std::string_view::npos)
      break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// The value of the cookie `name` in a Cookie header ("a=1; b=2"), or nothing.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t semicolon = header.find(';');
    std::string_view pair = header.substr(0, semicolon);
    while (!pair.empty() && pair.front() == ' ')
      pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.substr(0, name.size()) == name &&
        pair[name.size()] == '=')
      return pair.substr(name.size() + 1);
    if (semicolon == std::string_view::npos)
      break;
    header.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

}  // namespace

struct ControlApi::Impl {
  Impl(net::io_context& context, LiveSource& live, ControlOptions controlOptions,
       FaultStarter faultStarter, HttpMorePages pages)
      : source(live),
        options(std::move(controlOptions)),
        faults(std::move(faultStarter)),
        morePages(std::move(pages)),
        http(context, {.listen = options.listen,
                       .name = std::string(kServerName),
                       .clients = "a control",
                       .noun = "control API connections",
                       .allowHosts = options.allowedHosts,
                       .caps = options.caps,
                       .openFileShare = 8,
                       .requestTime = kRequestTime,
                       .writeTime = kRequestTime}) {}

  LiveSource& source;
  ControlOptions options;
  FaultStarter faults;
  HttpMorePages morePages;
  DocumentSizes sizes;
  HttpServer http;
  // Where the API serves, once it does: the page's link and the name of
  // its session's cookie come from it.
  net::ip::tcp::endpoint bound;

  // --- the page's way in: a one-time code, exchanged for a session ---

  // The code the log named last, while it may still be used: once, within
  // kCodeLife.
  struct Code {
    std::string text;
    std::chrono::steady_clock::time_point until;
  };
  std::optional<Code> code;
  // The browsers' sessions, the newest last: what their cookie holds.
  std::deque<std::string> sessions;

  // Cookies are kept by host, whatever the port: each API has a name of
  // its own, so that two on one machine keep their sessions apart.
  std::string cookieName() const { return "seatcast-session-" + std::to_string(bound.port()); }

  // Logs a link to the page that holds a new one-time code, unless the last
  // one may still be used: however often the page is asked for, the log
  // gets a line a minute at most, and the last code stands.
  void offerCode() {
    const auto now = std::chrono::steady_clock::now();
    if (code && now < code->until)
      return;
    code = Code{makeToken().substr(0, 32), now + kCodeLife};
    logLine("🎛️ Open the control page at http://" + addressText(bound) +
            "/?code=" + code->text + " (the code works once, within a minute)");
  }

  // Whether `given` is the code the log named, still to be used; it is
  // used up when it is.
  bool useCode(std::string_view given) {
    if (!code || std::chrono::steady_clock::now() >= code->until || !sameToken(given, code->text))
      return false;
    code.reset();
    return true;
  }

  bool inSession(const Request& request) const {
    const std::optional<std::string_view> given =
        cookieValue(request[http::field::cookie], cookieName());
    if (!given)
      return false;
    // Each compared whole, so that the time taken says nothing of any.
    bool found = false;
    for (const std::string& session : sessions)
      found = sameToken(*given, session) || found;
    return found;
  }

  // `response` with a new session's cookie: kept by the browser until it
  // ends, sent by it to this server alone and only from this server's
  // pages, and out of reach of every script (HttpOnly).
  HttpResponse withNewSession(HttpResponse response) {
    sessions.push_back(makeToken());
    if (sessions.size() > kMostSessions)
      sessions.pop_front();
    response.set(http::field::set_cookie,
                 cookieName() + "=" + sessions.back() + "; Path=/; HttpOnly; SameSite=Strict");
    return response;
  }

  // --- what the routes answer ---

  // The state of the source as every change answers it.
  nlohmann::ordered_json sourceJson() const {
    const std::optional<std::string> failure = source.failure();
    return {{"speakers", speakersJson(source.speakers())},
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

  HttpAnswer speakers(const Request&, const std::string&) {
    return json(HttpStatus::ok, speakersJson(source.speakers()));
  }

  HttpAnswer setSpeakers(const Request& request, const std::string& who) {
    return change(
        request, who,
        [](const JsonField& field) -> Result<SourceInput> {
          Result<std::vector<Speaker>> speakers = readSpeakers(field, Repeats::Refused);
          if (!speakers)
            return speakers.error();
          return SourceInput{std::move(*speakers), std::nullopt};
        },
        "speakers");
  }

  HttpAnswer changeSpeakers(const Request& request, const std::string& who) {
    return change(
        request, who,
        [this](const JsonField& field) -> Result<SourceInput> {
          SourceInput input{source.speakers(), std::nullopt};
          if (auto fault = applyChanges(field, input.speakers, Repeats::Refused))
            return *fault;
          return input;
        },
        "changes");
  }

  HttpAnswer fail(const Request& request, const std::string& who) {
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

  HttpAnswer heal(const Request&, const std::string& who) {
    if (source.heal())
      logLine("🎛️ " + who + " healed the source");
    return json(HttpStatus::ok, sourceJson());
  }

  HttpAnswer lastSent(const Request&, const std::string&) {
    const LastSent sent = source.lastSent();
    nlohmann::ordered_json microphones = nlohmann::ordered_json::object();
    for (const auto& [id, on] : sent.microphones)
      microphones[std::to_string(id)] = on;
    const std::optional<std::string> failure = source.failure();
    return json(HttpStatus::ok,
                {{"speakers", sent.speakers ? speakersJson(*sent.speakers) : nullptr},
                 {"microphones", microphones},
                 {"source_failing", sent.sourceFailing},
                 {"error", failure ? nlohmann::ordered_json(*failure) : nullptr}});
  }

  // The session as it is kept, a block at a time: however large, its cost
  // on this thread is one block at a time, and no copy of it is made.
  HttpAnswer scenario(const Request&, const std::string&) {
    auto text = std::make_shared<SessionText>(source.session());
    HttpResponse head = httpResponse(kServerName, HttpStatus::ok, kJson, "");
    head.set(http::field::content_disposition, "attachment; filename=\"session.json\"");
    head.content_length(text->size());
    return HttpStreamed{std::move(head), [text] { return text->next(); }};
  }

  // What this API serves, so that its page asks for nothing else: every
  // route (method, path, whether it needs the token) and the pages beside
  // them.
  HttpAnswer served(const Request&, const std::string&) {
    nlohmann::ordered_json routes = nlohmann::ordered_json::array();
    const auto list = [&routes](const auto& table) {
      for (const Route& route : table) {
        routes.push_back({{"method", std::string(http::to_string(route.method))},
                          {"path", route.path},
                          {"token", route.access == Access::kToken}});
      }
    };
    list(kRoutes);
    if (faults)
      list(kFaultRoutes);
    return json(HttpStatus::ok, {{"routes", routes}, {"pages", morePages.paths}});
  }

  HttpAnswer faultHelp(const Request&, const std::string&) {
    return json(HttpStatus::ok, {{"faults", "POST a scenario's fault step, without \"at\""}});
  }

  HttpAnswer startFault(const Request& request, const std::string& who) {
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

  HttpAnswer page(const Request& request, const std::string& who) {
    if (targetPath(request.target()) == "/") {
      // The link of the log: its code for a session, and the page again at
      // an address that holds no code.
      if (const std::optional<std::string_view> given = queryValue(request.target(), "code")) {
        if (!useCode(*given)) {
          offerCode();
          return httpRefusal(kServerName, HttpStatus::forbidden,
                             "This link's code was used already, or is over a minute old: the "
                             "log names a new one");
        }
        logLine("🎛️ " + who + " opened the control page with the log's code");
        HttpResponse moved = httpResponse(kServerName, HttpStatus::see_other,
                                          "text/plain; charset=utf-8", "See /\n");
        moved.set(http::field::location, "/");
        return withNewSession(std::move(moved));
      }
      if (!inSession(request))
        offerCode();
    }
    // The route exists only for a file of the page.
    return *assetResponse(kServerName, controlAssets(), request.target());
  }

  // Whether the browser has a session; the page asks for the token when not.
  HttpAnswer session(const Request& request, const std::string&) {
    return json(HttpStatus::ok, {{"session", inSession(request)}});
  }

  // The token, typed into the page, for a session: the page keeps the
  // cookie, never the token.
  HttpAnswer startSession(const Request&, const std::string&) {
    return withNewSession(json(HttpStatus::ok, {{"session", true}}));
  }

  // --- the routes ---

  // What answers a request, given who sent it.
  using Handler = HttpAnswer (Impl::*)(const Request& request, const std::string& who);
  enum class Access { kAnyone, kToken };
  struct Route {
    http::verb method;  // GET answers HEAD too, with the headers alone
    std::string_view path;
    Access access;  // kToken: "Authorization: Bearer TOKEN" or 401
    Handler handle;
  };
  // The API: every route of it, written here alone (docs/control.md tells
  // them). A path's methods, in this order, are its 405's Allow; a path
  // that is not here (nor a file of the page) gets 404.
  static constexpr std::array<Route, 10> kRoutes{{
      {http::verb::get, "/speakers", Access::kAnyone, &Impl::speakers},
      {http::verb::put, "/speakers", Access::kToken, &Impl::setSpeakers},
      {http::verb::post, "/changes", Access::kToken, &Impl::changeSpeakers},
      {http::verb::put, "/error", Access::kToken, &Impl::fail},
      {http::verb::delete_, "/error", Access::kToken, &Impl::heal},
      {http::verb::get, "/state", Access::kAnyone, &Impl::lastSent},
      {http::verb::get, "/scenario", Access::kAnyone, &Impl::scenario},
      {http::verb::get, "/api", Access::kAnyone, &Impl::served},
      {http::verb::get, "/session", Access::kAnyone, &Impl::session},
      {http::verb::post, "/session", Access::kToken, &Impl::startSession},
  }};
  // seatcast-play's, served when it gives a FaultStarter.
  static constexpr std::array<Route, 2> kFaultRoutes{{
      {http::verb::get, "/faults", Access::kAnyone, &Impl::faultHelp},
      {http::verb::post, "/faults", Access::kToken, &Impl::startFault},
  }};
  // Each file of the control page is a GET route too (controlAssets()).

  // The route of a request's head, or its refusal: 404, 405 with the
  // methods its path has, or 401.
  std::variant<HttpRoute, HttpResponse> route(const HttpHead& head) {
    const Request& request = head.request;
    const std::string_view path = targetPath(request.target());
    const http::verb method =
        request.method() == http::verb::head ? http::verb::get : request.method();
    std::string allow;
    std::optional<Route> found;
    const auto consider = [&](const Route& route) {
      if (route.path != path)
        return;
      if (route.method == method)
        found = route;
      allow += (allow.empty() ? "" : ", ") + std::string(http::to_string(route.method));
    };
    for (const Route& route : kRoutes)
      consider(route);
    if (faults) {
      for (const Route& route : kFaultRoutes)
        consider(route);
    }
    for (const Asset& asset : controlAssets())
      consider({http::verb::get, asset.path, Access::kAnyone, &Impl::page});
    if (allow.empty()) {
      for (const std::string& page : morePages.paths) {
        if (page == path)
          return morePages.route(head);
      }
      return httpRefusal(kServerName, HttpStatus::not_found, "Not found");
    }
    if (!found)
      return httpRefusal(kServerName, HttpStatus::method_not_allowed, "Not served", allow);
    if (found->access == Access::kToken) {
      if (std::optional<HttpResponse> refused = authorize(request))
        return std::move(*refused);
    }
    return HttpRoute{kControlBodyLimit,
                     [this, handle = found->handle, who = head.peer](Request& whole) -> HttpAnswer {
                       return (this->*handle)(whole, who);
                     }};
  }

  // Nothing for a request with the right token, or from a page in a
  // session; else the 401 that says what is wrong. A session's cookie comes
  // only with requests from this server's own pages (SameSite=Strict), and
  // the session has refused another site's Origin already.
  std::optional<HttpResponse> authorize(const Request& request) const {
    const std::string_view given = request[http::field::authorization];
    constexpr std::string_view kBearer = "Bearer ";
    std::optional<HttpResponse> refused;
    if (given.empty() && inSession(request))
      return std::nullopt;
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
};

ControlApi::ControlApi(net::io_context& io, LiveSource& source, ControlOptions options,
                       FaultStarter faults, HttpMorePages morePages)
    : impl_(std::make_shared<Impl>(io, source, std::move(options), std::move(faults),
                                   std::move(morePages))) {}

ControlApi::~ControlApi() = default;

Result<net::ip::tcp::endpoint> ControlApi::start() {
  Result<net::ip::tcp::endpoint> bound =
      impl_->http.start([self = impl_](const HttpHead& head) { return self->route(head); });
  if (bound)
    impl_->bound = *bound;
  return bound;
}

void ControlApi::offerPageCode() {
  impl_->offerCode();
}

void ControlApi::stop() {
  impl_->http.stop();
}

Result<std::string> readTokenFile(const std::string& tokenFile) {
  Result<std::string> text = readFile(tokenFile, {kMaxTokenFileBytes, true});
  if (!text)
    return text.error();
  std::string token = text->substr(0, text->find('\n'));
  while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
    token.pop_back();
  if (token.empty())
    return Error{tokenFile + ": no token in its first line", {}};
  if (!std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 0x7F; }))
    return Error{tokenFile + ": the token holds what is not a visible ASCII character", {}};
  if (token.size() < kShortestToken) {
    return Error{tokenFile + ": the token is " + std::to_string(token.size()) +
                     " characters long; a token needs " + std::to_string(kShortestToken) +
                     " at least (seatcast makes one of 64 without --token-file)",
                 {}};
  }
  return token;
}

namespace {

// The file of this API's token when seatcast makes it: named by the address
// that the API holds, so that every instance has its own and none writes
// over another's while it runs.
std::string tokenFileName(const net::ip::tcp::endpoint& bound) {
  std::string name = "control-token-" + addressText(bound);
  std::replace(name.begin(), name.end(), ':', '_');  // not in a Windows file name
  return name;
}

}  // namespace

bool startControl(std::optional<ControlApi>& control, net::io_context& io, LiveSource& live,
                  const ControlSettings& options, FaultStarter faults) {
  const auto fail = [](const Error& error) {
    logLine("❌ Cannot serve the control API: " + describe(error));
    return false;
  };
  Result<net::ip::tcp::endpoint> at = listenAddress(io, options.address, "--control");
  if (!at)
    return fail(at.error());
  Result<std::string> token =
      options.tokenFile.empty() ? makeToken() : readTokenFile(options.tokenFile);
  if (!token)
    return fail(token.error());
  control.emplace(io, live, ControlOptions{*at, *token, options.allowHosts}, std::move(faults),
                  options.morePages);
  Result<net::ip::tcp::endpoint> bound = control->start();
  if (!bound)
    return fail(bound.error());
  // Written once the address is ours: an instance that cannot listen there
  // leaves the file of the one that does alone.
  std::string where = options.tokenFile;
  if (where.empty()) {
    Result<std::string> path = writePrivateFile(tokenFileName(*bound), *token + "\n");
    if (!path) {
      control->stop();
      return fail(path.error());
    }
    where = *path;
  }
  // The token itself is never logged: the file it is in is.
  logLine("🎛️ Control API and page at http://" + addressText(*bound) + "/ (the token is in " +
          where + ")");
  control->offerPageCode();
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
