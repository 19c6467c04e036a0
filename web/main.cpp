// seatcast-web: follows a seatcast stream and serves the board, the overlay
// and the state to browsers. A thin main over web_server.h.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "cli.h"
#include "input_fault.h"
#include "log.h"
#include "names.h"
#include "net.h"
#include "platform.h"
#include "serve_options.h"
#include "service.h"
#include "visible.h"
#include "web_server.h"

namespace {

constexpr const char* kDescription =
    R"(Connects to a seatcast server (default localhost 20000; IPv4 and IPv6
hosts), keeps the state of its stream (each seat's name and microphone, who
is speaking), and serves it over HTTP:

  /          the board: every seat, who is speaking, the stream's status
             (?view=speakers: only who is speaking, for a hall)
  /overlay   a lower third for video: the name of whoever speaks, on a
             transparent background (?show=all: every speaker, not only
             the last to start)
  /state     the state as JSON
  /live      a WebSocket that sends the state at once, then at each change
  /healthz   200 while it follows a live stream (its text says whether the
             speaker source is failing), 503 otherwise
  /metrics   its figures, in the Prometheus text format
  /report    the meeting's record since it started following (who spoke,
             when, for how long), as seatcast-report --format html writes
             it; /report.json, as JSON

When the stream is not there or goes away, it retries after 0.5 s, then 1,
2, 4, 8 and 10 s, back to 0.5 s once a frame has come, each pause drawn at
random from the top half of its step. A stream whose path
is cut is noticed within 30 s (TCP keep-alive). --names FILE.json gives the
names people read, by seat ({"3539": {"name": "Ada Byron", "role":
"Rapporteur"}}); the file is read again when it changes.

--log FILE writes the log there instead of standard output. On Windows,
--install-service installs it as a service with the options given (checked
as a start would), started at boot; --uninstall-service removes it.

Exit status: 0 after Ctrl+C, SIGTERM or the service's stop; 1 when it cannot
listen; 64 for a usage error; 65 when the names file is not valid (the
message names the place and the fault); 66 when it cannot be read; 74 when
the log file cannot be opened. --install-service and --uninstall-service: 0
when done, 77 when not run as an administrator, 73 when the service is
installed already, 69 when there is none to remove, 1 when the service
manager refuses.)";

// The Windows service, and its log's name.
const ServiceIdentity kService{"seatcast-web", "seatcast-web (the board for browsers)",
                               "Serves the board, the overlay and the state of a seatcast "
                               "stream to browsers"};

// How long the log's last lines may take to go out once the program stops.
constexpr std::chrono::seconds kLastLinesWait{3};
constexpr int kExitCannotListen = 1;
constexpr int kExitBadNames = 65;
constexpr int kExitNoNames = 66;

struct Options {
  std::string http = "127.0.0.1:8080";
  WebOptions web;
  std::string names;  // the names file, if any
  int forgetAfterMinutes = 60;
};

// Parses the command line into `options`; an exit status when the program
// should end here (--help, --version, a usage error).
std::optional<int> parseOptions(int argc, char** argv, Options& options, ServeOptions& serve) {
  CLI::App app(kDescription, "seatcast-web");
  addCommonOptions(app);
  app.add_option("--http", options.http,
                 "Where to serve HTTP: ADDR:PORT, a host name or an address, IPv6 in brackets "
                 "([::1]:8080); 0.0.0.0 or [::] for every address. The page shows every name, "
                 "so only loopback unless asked")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  app.add_option("--allow-host", options.web.allowHosts,
                 "A name requests may give as their Host, beside any address, localhost "
                 "and this machine's name: the name the displays use (may be repeated)")
      ->type_name("NAME");
  CLI::Option* names =
      app.add_option("--names", options.names,
                     "The names people read, by seat: a JSON file, read again when it changes")
          ->type_name("FILE.json");
  app.add_option("--forget-after", options.forgetAfterMinutes,
                 "Minutes after which a seat the stream has not mentioned leaves the board "
                 "(0: never)")
      ->check(CLI::Range(0, 60 * 24 * 365))
      ->capture_default_str();
  app.add_option("--max-connections", options.web.maxConnections,
                 "Connections open at once, pages and live feeds (503 beyond)")
      ->check(CLI::Range(1, 1'000'000))
      ->capture_default_str();
  app.add_option("--max-connections-per-address", options.web.maxConnectionsPerAddress,
                 "The same from one address (raise it behind a proxy, where every browser "
                 "comes from one)")
      ->check(CLI::Range(1, 1'000'000))
      ->capture_default_str();
  int port = options.web.stream.port;
  app.add_option("HOST", options.web.stream.host, "seatcast server name or address")
      ->capture_default_str();
  app.add_option("PORT", port, "seatcast server port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  addServeOptions(app, serve, {names});
  if (const std::optional<int> status = parseCommandLine(app, argc, argv))
    return status;
  if (!parseHostPort(options.http)) {
    std::cerr << "seatcast-web: --http: '" << options.http
              << "' is not ADDR:PORT with a host name or an IP address (IPv6 in brackets) and "
                 "a port from 0 to 65535\nRun with --help for more information.\n";
    return kExitUsage;
  }
  options.web.stream.port = static_cast<std::uint16_t>(port);
  options.web.forgetAfter = std::chrono::minutes(options.forgetAfterMinutes);
  return std::nullopt;
}

// Where --http says to listen: an address, or a name looked up once.
Result<net::ip::tcp::endpoint> listenAddress(net::io_context& io, const std::string& text) {
  const HostPort at = *parseHostPort(text);
  boost::system::error_code error;
  const net::ip::address address = net::ip::make_address(at.host, error);
  if (!error)
    return net::ip::tcp::endpoint(address, at.port);
  net::ip::tcp::resolver resolver(io);
  const auto found = resolver.resolve(at.host, std::to_string(at.port), error);
  if (error || found.empty())
    return Error{"lookup " + at.host, error};
  return found.begin()->endpoint();
}

// What is wrong with the names file, to print: the fault names the place by
// the file's own keys, which may hold what a terminal obeys.
std::string namesFault(const Error& error) {
  return visibleText(describe(error), Layout::Escape);
}

std::string urlOf(const net::ip::tcp::endpoint& endpoint) {
  return "http://" + addressText(endpoint) + "/";
}

// All of main but the process's set-up, run as a service or not.
int run(int argc, char** argv) {
  Options options;
  ServeOptions serve;
  if (const std::optional<int> status = parseOptions(argc, argv, options, serve))
    return *status;
  if (!options.names.empty()) {
    Result<Names> names = readNames(options.names);
    if (!names) {
      std::cerr << "seatcast-web: " << namesFault(names.error()) << "\n";
      return names.error().code.category() == make_error_code(InputFault{}).category()
                 ? kExitBadNames
                 : kExitNoNames;
    }
    options.web.names = std::move(*names);
  }
  if (const std::optional<int> status = applyServeOptions(kService, serve))
    return *status;

  LogWriter logWriter;
  net::io_context io(1);
  const Result<net::ip::tcp::endpoint> at = listenAddress(io, options.http);
  if (!at) {
    logLine("❌ Cannot serve HTTP: " + describe(at.error()));
    return kExitCannotListen;
  }
  options.web.http = *at;
  const std::string stream = hostPort(options.web.stream.host, options.web.stream.port);
  WebServer server(io, options.web);
  const Result<net::ip::tcp::endpoint> bound = server.start();
  if (!bound) {
    logLine("❌ Cannot serve HTTP: " + describe(bound.error()));
    return kExitCannotListen;
  }
  logLine("🌐 Board at " + urlOf(*bound) + " (overlay: /overlay, state: /state) for " + stream);
  // The names file is read again when it changes; a bad one is reported and
  // the names stay as they were.
  std::optional<NamesWatcher> watcher;
  if (!options.names.empty()) {
    logLine("📇 Names of " + std::to_string(options.web.names.size()) + " seats from " +
            options.names);
    watcher.emplace(options.names, [&io, &server, file = options.names](Result<Names> names) {
      if (!names) {
        logLine("⚠️ " + namesFault(names.error()) + "; the names stay as they were");
        return;
      }
      logLine("📇 Names of " + std::to_string(names->size()) + " seats from " + file);
      net::post(
          io, [&server, read = std::move(*names)]() mutable { server.setNames(std::move(read)); });
    });
  }
  // Asked to end (Ctrl+C, SIGTERM), it closes every browser's connection
  // with a close frame and ends once they are closed.
  const EndRequest ending(io, EndRequest::Stop{}, [&server, &watcher] {
    watcher.reset();
    server.stop();
  });
  reportRunning();  // a service is RUNNING: it serves, and a stop takes the way above
  runIOContext(io);
  // A reader of the log that stopped reading must not hold the end up.
  if (!logWriter.flush(kLastLinesWait))
    std::_Exit(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const ProcessSetup process;
  return runProgram(kService, [argc, argv] { return run(argc, argv); });
}
