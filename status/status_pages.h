// What an operator asks of a running server, answered over HTTP: its health
// (/healthz), its figures in the Prometheus text format (/metrics) and its
// clients as JSON (/clients). The pages only read: they need no token, and
// the session (session.h) checks every request's Host and Origin. They are
// served on an address of their own (--status), and beside the control API
// on its port.
//
// Everything here runs on the I/O thread, the registry's own, which counts
// as it goes (client_registry.h): a page reads those integers as they stand
// and costs a broadcast nothing.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client_registry.h"
#include "metrics_text.h"
#include "monitor.h"
#include "net.h"
#include "result.h"
#include "session.h"

// What a program's pages tell, and where it comes from; each function is
// called on the I/O thread.
struct StatusSubject {
  std::string program;  // "seatcast": the Server header, and seatcast_build_info's program
  std::function<const Server&()> registry;
  // Whether the stream's listener is open (not during seatcast-play's
  // restart).
  std::function<bool()> listening;
  // The monitoring loop's polls, where it counts them (it outlives the
  // pages).
  const MonitorFigures* monitor = nullptr;
  // More of the program's own figures, written after the others.
  std::function<void(MetricsText&)> more = {};
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
};

class StatusPages {
 public:
  explicit StatusPages(StatusSubject subject) : subject_(std::move(subject)) {}

  // The route of a request for /healthz, /metrics or /clients (GET, and
  // HEAD as its GET; 405 for another method); nothing for another path.
  std::optional<std::variant<HttpRoute, HttpResponse>> route(const HttpHead& head) const;

  // 200 "ok" while the listener is open and the last poll of the source
  // succeeded; else 503 with the reason in one line: "not listening for
  // clients", or "the source fails, for 12 s: TEXT".
  HttpResponse health() const;
  HttpResponse metrics() const;
  // {"count": N, "clients": [...]}: how many clients are registered, and
  // one object for each, by identifier; with "?limit=N" in `target`, only
  // the N connected last (a page that shows a few asks no more). 400 for a
  // limit that is not a number.
  HttpResponse clients(std::string_view target = "/clients") const;

  const std::string& program() const { return subject_.program; }

 private:
  StatusSubject subject_;
};

// The pages as another server serves them beside its own routes (the
// control API), on its port.
HttpMorePages morePagesOf(std::shared_ptr<const StatusPages> pages);

// The pages on an address of their own, with "/" naming them.
class StatusServer {
 public:
  // Serves `pages` at `at` (port 0 picks a free one) to requests whose Host
  // is an address, localhost, this machine's name or one of `allowHosts`.
  StatusServer(net::io_context& io, net::ip::tcp::endpoint at, std::vector<std::string> allowHosts,
               std::shared_ptr<const StatusPages> pages);
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Listens and serves; the address listened on, or what failed. Before
  // the I/O thread runs, or on it.
  Result<net::ip::tcp::endpoint> start();
  // Closes the listener and every connection. On the I/O thread.
  void stop();

 private:
  std::shared_ptr<const StatusPages> pages_;
  HttpServer http_;
};

// Starts `status` on `io` at `address` (ADDR:PORT, host names looked up, or
// a bare PORT on 127.0.0.1), serving `pages`; logs where ("📈 Status at
// http://127.0.0.1:9120/: /healthz, /metrics, /clients"). False, with "❌
// Cannot serve the status pages: ..." logged, when it cannot.
bool startStatus(std::optional<StatusServer>& status, net::io_context& io,
                 const std::string& address, const std::vector<std::string>& allowHosts,
                 std::shared_ptr<const StatusPages> pages);
