/*
 * Turns live figures, reached through the functions and pointers in StatusSubject, into three
 * read-only pages. StatusPages::route() matches the path, refuses unsuited requests and otherwise
 * returns a handler, which gathers the figures only when it is called. Two front ends use that one
 * method: morePagesOf() lends the pages to another server, and StatusServer runs an HttpServer of
 * its own and adds a plain index at "/". Both keep a shared pointer to the pages, because the
 * returned handlers refer to them without owning them. startStatus() resolves the address, builds
 * the StatusServer and logs the outcome.
 */
#include "status_pages.h"

#include <algorithm>
#include <array>
#include <boost/beast/http.hpp>
#include <charconv>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "accept.h"
#include "log.h"
#include "platform.h"
#include "responses.h"
#include "seatcast_version.h"
#include "time_stamp.h"

namespace http = boost::beast::http;

namespace {

using Clock = std::chrono::steady_clock;

// The pages, and what answers each.
enum class Page { Health, Metrics, Clients };
struct PageRoute {
  std::string_view path;
  Page page;
};
// Both route() and morePagesOf() read this table, so a path added here is offered by either front
// end; its Page also needs a case in route()'s switch, or it is answered with the health page.
constexpr std::array<PageRoute, 3> kPages{{
    {"/healthz", Page::Health},
    {"/metrics", Page::Metrics},
    {"/clients", Page::Clients},
}};

// The label of each CloseReason, in its order.
constexpr std::array<std::string_view, kCloseReasons> kReasons{
    "peer_closed", "peer_reset",  "peer_lost", "write_failed",
    "timed_out",   "buffer_full", "held_back", "by_server"};
// The label of each FrameKind, in its order.
constexpr std::array<std::string_view, kFrameKinds> kKinds{"discussion", "seat", "other"};

double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

std::string wholeSeconds(Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + " s";
}

// How the status pages write an instant: the documents' form, in UTC (no
// time zone to read, on a thread that did not stamp the documents).
std::string utcText(std::chrono::system_clock::time_point when) {
  return formatTimeStamp(when, std::chrono::seconds(0));
}

// The registry's histogram in the format's form: cumulative buckets, +Inf,
// the sum in seconds and the count.
void histogram(MetricsText& out, std::string_view name, std::string_view help,
               const DurationHistogram& histogram) {
  out.family(name, "histogram", help);
  const std::string bucket = std::string(name) + "_bucket";
  // The registry counts each bucket by itself while the format wants each to include the smaller
  // ones, so this sum runs along. With two bounds and counts 3, 2, 1 the buckets read 3, 5 and,
  // for +Inf, 6.
  std::uint64_t below = 0;
  for (std::size_t i = 0; i < DurationHistogram::kBounds.size(); ++i) {
    below += histogram.counts()[i];
    const std::string bound =
        boundText(std::chrono::duration<double>(DurationHistogram::kBounds[i]).count());
    out.sample(bucket, {{"le", bound}}, below);
  }
  // counts() has one entry past the bounds, for durations above the last of them. Adding it makes
  // the total, which serves as both +Inf and _count, so those two agree.
  below += histogram.counts().back();
  out.sample(bucket, {{"le", "+Inf"}}, below);
  out.sample(std::string(name) + "_sum", {},
             std::chrono::duration<double>(histogram.sum()).count());
  out.sample(std::string(name) + "_count", {}, below);
}

}  // namespace

std::optional<std::variant<HttpRoute, HttpResponse>> StatusPages::route(
    const HttpHead& head) const {
  const std::string_view path = targetPath(head.request.target());
  for (const PageRoute& route : kPages) {
    // The path is tested before the method, so a POST to an unknown path yields nothing here and
    // is left to the caller, while a POST to /metrics gets the 405.
    if (route.path != path)
      continue;
    const http::verb method = head.request.method();
    if (method != http::verb::get && method != http::verb::head)
      return httpRefusal(subject_.program, HttpStatus::method_not_allowed, "Only read here",
                         "GET, HEAD");
    if (head.bodyFollows)
      return httpRefusal(subject_.program, HttpStatus::bad_request, "A GET request has no body");
    // The handler captures the page by value but the object by bare pointer: whoever holds the
    // route must keep the StatusPages alive until it has run. clients() is passed the whole target
    // because it reads the query itself.
    return HttpRoute{0, [this, page = route.page](HttpRequest& request) -> HttpAnswer {
                       switch (page) {
                         case Page::Health:
                           return health();
                         case Page::Metrics:
                           return metrics();
                         case Page::Clients:
                           return clients(request.target());
                       }
                       return health();
                     }};
  }
  return std::nullopt;
}

HttpResponse StatusPages::health() const {
  constexpr std::string_view kText = "text/plain; charset=utf-8";
  // The listener is asked first, so when it is closed and the source fails too, only the listener
  // is reported. Without a monitor the listener alone decides.
  if (!subject_.listening())
    return httpResponse(subject_.program, HttpStatus::service_unavailable, kText,
                        "not listening for clients\n");
  if (subject_.monitor != nullptr) {
    const MonitorFigures::Now polls = subject_.monitor->now();
    if (polls.failingSince) {
      return httpResponse(subject_.program, HttpStatus::service_unavailable, kText,
                          "the source fails, for " +
                              wholeSeconds(Clock::now() - *polls.failingSince) + ": " +
                              polls.failure + "\n");
    }
  }
  return httpResponse(subject_.program, HttpStatus::ok, kText, "ok\n");
}

HttpResponse StatusPages::metrics() const {
  const RegistryFigures figures = subject_.registry().figures();
  MetricsText out;
  out.family("seatcast_build_info", "gauge", "The program and its version, as a label; always 1.");
  // The explicit type picks the integer overload; a plain 1 converts equally well to the double
  // one and would not compile.
  out.sample("seatcast_build_info", {{"program", subject_.program}, {"version", SEATCAST_VERSION}},
             std::uint64_t{1});
  out.gauge("seatcast_start_time_seconds", "When the program started, in seconds since 1970.",
            std::chrono::duration<double>(subject_.started.time_since_epoch()).count());
  out.gauge("seatcast_listening", "Whether the stream's listener is open (1) or not (0).",
            subject_.listening() ? 1 : 0);
  out.gauge("seatcast_clients", "Clients connected now.", static_cast<double>(figures.clients));
  out.counter("seatcast_connections_accepted_total", "Connections accepted.", figures.accepted);
  out.family("seatcast_clients_disconnected_total", "counter",
             "Clients disconnected, by why: the peer closed, reset or was lost; a write failed, "
             "timed out or found the socket buffer full; it held the others back; the server "
             "removed it.");
  // The index is the CloseReason's value, so kReasons must keep the enum's order. A reason that
  // has not occurred is still written, with 0, so its series exists before the first event.
  for (std::size_t i = 0; i < kCloseReasons; ++i)
    out.sample("seatcast_clients_disconnected_total", {{"reason", kReasons[i]}},
               figures.closedFor[i]);
  out.family("seatcast_frames_sent_total", "counter",
             "Frames written whole to a client, one for each client, by message type.");
  for (std::size_t i = 0; i < kFrameKinds; ++i)
    out.sample("seatcast_frames_sent_total", {{"type", kKinds[i]}}, figures.frames[i]);
  out.family("seatcast_sent_bytes_total", "counter",
             "Bytes of the frames written whole to a client, by message type.");
  for (std::size_t i = 0; i < kFrameKinds; ++i)
    out.sample("seatcast_sent_bytes_total", {{"type", kKinds[i]}}, figures.bytes[i]);
  out.counter("seatcast_broadcasts_total", "Frames broadcast, with clients connected or none.",
              figures.broadcasts);
  histogram(out, "seatcast_broadcast_duration_seconds",
            "How long a broadcast with clients took to reach every one of them.",
            figures.broadcastTime);
  if (subject_.monitor != nullptr) {
    const MonitorFigures::Now polls = subject_.monitor->now();
    out.counter("seatcast_polls_total", "Polls of the speaker source.", polls.polls);
    out.counter("seatcast_source_failures_total", "Polls of the speaker source that failed.",
                polls.failures);
    out.gauge("seatcast_source_up", "Whether the last poll of the source succeeded (1) or not (0).",
              polls.failingSince ? 0 : 1);
    if (polls.lastChange) {
      out.gauge("seatcast_last_change_age_seconds",
                "Seconds since the last poll that sent a change.",
                seconds(Clock::now() - *polls.lastChange));
    }
  }
  out.counter("seatcast_log_lines_dropped_total",
              "Log lines dropped while the log's output was blocked.", logLinesDropped());
  // The hook is optional, and calling an empty std::function throws.
  if (subject_.more)
    subject_.more(out);
  return httpResponse(subject_.program, HttpStatus::ok, "text/plain; version=0.0.4; charset=utf-8",
                      out.text());
}

HttpResponse StatusPages::clients(std::string_view target) const {
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  const std::size_t query = target.find('?');
  // Walks the query field by field. For "a=1&limit=5" the first field is "a=1" and four characters
  // go with its '&'; the second is "limit=5", where std::min stops the cut at the end since no '&'
  // follows.
  for (std::string_view rest = query == std::string_view::npos ? "" : target.substr(query + 1);
       !rest.empty();) {
    const std::string_view field = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), field.size() + 1));
    if (field.substr(0, 6) != "limit=")
      continue;
    const std::string_view digits = field.substr(6);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars takes no sign or blank before the digits and reports overflow, and the end check
    // catches trailing text, so "", "-1" and "5x" are all refused.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
      return httpRefusal(subject_.program, HttpStatus::bad_request,
                         "limit: not a number of clients");
    limit = value;
  }
  const Server& registry = subject_.registry();
  const auto now = std::chrono::system_clock::now();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const ClientFigures& client : registry.clientFigures(limit)) {
    // A missing unacknowledged figure becomes null, which keeps it distinct from a queue of 0
    // bytes.
    list.push_back({
        {"id", client.id},
        {"address", client.address},
        {"connected_at", utcText(client.connectedAt)},
        {"connected_seconds", std::chrono::duration<double>(now - client.connectedAt).count()},
        {"frames_sent", client.frames},
        {"bytes_sent", client.bytes},
        {"pending_write_bytes", client.writePending},
        {"socket_queue_bytes", client.unacknowledged
                                   ? nlohmann::ordered_json(*client.unacknowledged)
                                   : nlohmann::ordered_json(nullptr)},
        {"held_others_back_ms", std::chrono::duration<double, std::milli>(client.behind).count()},
        {"held_others_back_frames", client.behindFrames},
        {"state", client.dropping ? "dropping" : "receiving"},
    });
  }
  // The count is the registry's total, not the length of the list: with ten clients and limit=2 it
  // is still 10.
  return httpResponse(
      subject_.program, HttpStatus::ok, "application/json; charset=utf-8",
      nlohmann::ordered_json{{"count", registry.clientCount()}, {"clients", std::move(list)}}
              .dump() +
          "\n");
}

// The route function may only be called for a path in paths: it dereferences the result of
// route(), which is empty for other paths. It owns a share of the pages, which keeps the handlers
// it returns valid while it lives.
HttpMorePages morePagesOf(std::shared_ptr<const StatusPages> pages) {
  HttpMorePages more;
  for (const PageRoute& page : kPages)
    more.paths.emplace_back(page.path);
  more.route = [pages = std::move(pages)](const HttpHead& head) {
    return *pages->route(head);  // one of its paths: it has a route
  };
  return more;
}

// pages_ is declared before http_ and so is initialised first; the name is read through it because
// the parameter has been moved from by then.
StatusServer::StatusServer(net::io_context& io, net::ip::tcp::endpoint at,
                           std::vector<std::string> allowHosts,
                           std::shared_ptr<const StatusPages> pages)
    : pages_(std::move(pages)),
      http_(io, {.listen = at,
                 .name = pages_->program(),
                 .clients = "a status page's",
                 .noun = "status connections",
                 .allowHosts = std::move(allowHosts),
                 .caps = {64, 16}}) {}

Result<net::ip::tcp::endpoint> StatusServer::start() {
  // The lambda holds its own share of the pages, so name, which the index handler captures by
  // reference, stays valid as long as the lambda does.
  return http_.start([pages =
                          pages_](const HttpHead& head) -> std::variant<HttpRoute, HttpResponse> {
    if (auto routed = pages->route(head))
      return std::move(*routed);
    const std::string& name = pages->program();
    if (targetPath(head.request.target()) != "/")
      return httpRefusal(name, HttpStatus::not_found, "Not found: see /");
    // What a newcomer who opens the address reads.
    return HttpRoute{0, [&name](HttpRequest&) -> HttpAnswer {
                       return httpResponse(name, HttpStatus::ok, "text/plain; charset=utf-8",
                                           "/healthz  200 while serving, 503 and why while not\n"
                                           "/metrics  the figures, in the Prometheus text format\n"
                                           "/clients  the clients connected, as JSON\n");
                     }};
  });
}

void StatusServer::stop() {
  http_.stop();
}

// The optional is filled before start() is tried, so after a failed start it still holds a server;
// the returned value, not status, tells whether the pages are served.
bool startStatus(std::optional<StatusServer>& status, net::io_context& io,
                 const std::string& address, const std::vector<std::string>& allowHosts,
                 std::shared_ptr<const StatusPages> pages) {
  const auto fail = [](const Error& error) {
    logLine("❌ Cannot serve the status pages: " + describe(error));
    return false;
  };
  // A bare port is one of this machine's own.
  const bool portOnly =
      !address.empty() && address.find_first_not_of("0123456789") == std::string::npos;
  Result<net::ip::tcp::endpoint> at =
      listenAddress(io, portOnly ? "127.0.0.1:" + address : address, "--status");
  // An all-digit text can still be out of range, such as 99999. This message quotes what was
  // given, without the prefix added above.
  if (!at && portOnly)
    return fail(Error{"--status " + address + ": not a port (0 to 65535)", {}});
  if (!at)
    return fail(at.error());
  status.emplace(io, *at, allowHosts, std::move(pages));
  Result<net::ip::tcp::endpoint> bound = status->start();
  if (!bound)
    return fail(bound.error());
  // Logs the address start() returned, since port 0 is replaced by a real one only when the
  // listener opens.
  logLine("📈 Status at http://" + addressText(*bound) + "/: /healthz, /metrics, /clients");
  return true;
}
