#include "board_routes.h"

#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <string_view>
#include <utility>

#include "assets.h"
#include "responses.h"

namespace http = boost::beast::http;

namespace {

// The name every answer gives in its Server header.
constexpr std::string_view kServerName = "seatcast-web";

// An answer to a request that is not served; the connection closes after it.
HttpResponse refusal(http::status status, std::string_view text) {
  return httpRefusal(kServerName, status, text,
                     status == http::status::method_not_allowed ? "GET, HEAD" : "");
}

// The text of /metrics.
std::string metricsText(const BoardFigures& figures) {
  std::string text;
  const auto figure = [&text](const char* name, const char* type, const char* help,
                              const std::string& value) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
            name + " " + value + "\n";
  };
  figure("seatcast_web_stream_up", "gauge", "Whether the stream is being followed (1) or not (0).",
         figures.streamUp ? "1" : "0");
  figure("seatcast_web_source_failing", "gauge",
         "Whether the speaker source is failing (1), as the stream last said, or not (0).",
         figures.sourceFailing ? "1" : "0");
  figure("seatcast_web_browsers", "gauge", "Browsers with the live feed open.",
         std::to_string(figures.browsers));
  figure("seatcast_web_frames_total", "counter", "Frames read from the stream.",
         std::to_string(figures.framesRead));
  figure("seatcast_web_stream_reconnects_total", "counter",
         "Times the stream was lost and connected again.", std::to_string(figures.reconnects));
  figure("seatcast_web_browsers_dropped_total", "counter",
         "Browsers dropped for not reading their updates.",
         std::to_string(figures.browsersDropped));
  if (figures.lastDocumentAge) {
    figure("seatcast_web_last_document_age_seconds", "gauge",
           "Seconds since the last document came from the stream.",
           std::to_string(figures.lastDocumentAge->count()));
  }
  return text;
}

// The answer to GET (or HEAD) of the request's target.
HttpAnswer answer(const BoardSite& site, HttpRequest& request) {
  const std::string_view path = targetPath(request.target());
  if (boost::beast::websocket::is_upgrade(request)) {
    if (path != "/live")
      return refusal(http::status::not_found, "Not found");
    return HttpUpgrade{site.live};
  }
  if (path == "/state") {
    return httpResponse(kServerName, http::status::ok, "application/json; charset=utf-8",
                        *site.state());
  }
  if (path == "/healthz") {
    // Alive while it follows a live stream: a load balancer or a service
    // monitor takes a board that lost its stream out. A failing speaker
    // source is not the board's fault, and the board is the one that says
    // so to the room: still alive, with the failure in its text.
    const BoardFigures figures = site.figures();
    if (!figures.streamUp) {
      return httpResponse(kServerName, http::status::service_unavailable,
                          "text/plain; charset=utf-8", "the stream is lost\n");
    }
    return httpResponse(kServerName, http::status::ok, "text/plain; charset=utf-8",
                        figures.sourceFailing ? "ok; the speaker source is failing\n" : "ok\n");
  }
  if (path == "/metrics") {
    return httpResponse(kServerName, http::status::ok, "text/plain; version=0.0.4",
                        metricsText(site.figures()));
  }
  if (path == "/report" || path == "/report.json") {
    const bool json = path == "/report.json";
    const std::shared_ptr<const std::string> report =
        site.report(json ? ReportFormat::Json : ReportFormat::Html);
    if (!report) {
      return httpResponse(kServerName, http::status::service_unavailable,
                          "text/plain; charset=utf-8",
                          "No document has come from the stream yet: there is nothing to report\n");
    }
    // A copy: the report written stays for whoever asks next.
    HttpResponse response = httpResponse(
        kServerName, http::status::ok,
        json ? "application/json; charset=utf-8" : "text/html; charset=utf-8", *report);
    // The report is one file with its styles inside, as it is written to
    // disk: its own policy, which runs and fetches nothing either.
    if (!json)
      response.set("Content-Security-Policy",
                   std::string(kHtmlReportPolicy) + "; base-uri 'none'; form-action 'none'");
    return response;
  }
  if (std::optional<HttpResponse> asset =
          assetResponse(kServerName, pageAssets(), request.target()))
    return std::move(*asset);
  return refusal(http::status::not_found, "Not found");
}

}  // namespace

HttpHandler boardRoutes(BoardSite given) {
  auto site = std::make_shared<const BoardSite>(std::move(given));
  return [site](const HttpHead& head) -> std::variant<HttpRoute, HttpResponse> {
    const http::verb method = head.request.method();
    if (method != http::verb::get && method != http::verb::head)
      return refusal(http::status::method_not_allowed, "Only GET and HEAD are served");
    if (head.bodyFollows)
      return refusal(http::status::bad_request, "A GET request has no body");
    return HttpRoute{0, [site](HttpRequest& request) { return answer(*site, request); }};
  };
}
