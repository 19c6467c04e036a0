// The board's HTTP routes, every one here (the HTTP session, http/session.h,
// has checked a request's caps, Host and Origin before it comes here). GET
// and HEAD alone, on any path (405, "Allow: GET, HEAD"), and never with a
// body (400):
//   /live     the WebSocket upgrade: the connection goes to the browsers
//   /state    the board's state as JSON (board_state.h)
//   /healthz  200 while the stream is followed, its text saying whether the
//             speaker source is failing; 503 while the stream is lost
//   /metrics  the figures, in the Prometheus text format
//   /report, /report.json
//             the meeting's record since seatcast-web started following
//             (report/output.h): the HTML report, under its own policy,
//             and the JSON; 503 before the first document
//   the page's files (pageAssets())
// Any other path is 404, and so is an upgrade to any but /live.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net.h"
#include "output.h"
#include "session.h"

// What /healthz and /metrics tell: the board as it stands at the request.
struct BoardFigures {
  bool streamUp = false;       // connected to the stream
  bool sourceFailing = false;  // the speaker source, as last known
  std::size_t browsers = 0;
  std::uint64_t framesRead = 0;
  std::uint64_t reconnects = 0;
  std::uint64_t browsersDropped = 0;
  // Since the last document came; nothing before the first.
  std::optional<std::chrono::duration<double>> lastDocumentAge;
};

// What the routes serve, each asked on the I/O thread when a request comes.
struct BoardSite {
  // The state /state answers, as the live feed last sent it.
  std::function<std::shared_ptr<const std::string>()> state;
  std::function<BoardFigures()> figures;
  // The meeting's record as of the request (or as written within the last
  // second, when nothing has changed since), in `format`; null before the
  // first document.
  std::function<std::shared_ptr<const std::string>(ReportFormat format)> report;
  // Takes over the connection of an upgrade to /live (HttpUpgrade's take).
  std::function<void(net::ip::tcp::socket socket, HttpRequest upgrade, HttpPlace place)> live;
};

// The handler of the board's HTTP server (HttpServer::start), which keeps
// `site` for as long as it serves.
HttpHandler boardRoutes(BoardSite site);
