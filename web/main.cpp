// seatcast-web: follows a seatcast stream and serves the board, the overlay
// and the state to browsers. A thin main over web_server.h.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "cli.h"
#include "log.h"
#include "net.h"
#include "platform.h"
#include "web_server.h"

namespace {

constexpr const char* kDescription =
    R"(Connects to a seatcast server (default localhost 20000; IPv4 and IPv6
hosts), keeps the state of its stream (each seat's name and microphone, who
is speaking), and serves it over HTTP:

  /          the board: every seat, who is speaking, the stream's status
  /overlay   a lower third for video: the name of whoever speaks, on a
             transparent background (?show=all: every speaker, not only
             the last to start)
  /state     the state as JSON
  /live      a WebSocket that sends the state at once, then at each change

When the stream is not there or goes away, it retries after 0.5 s, then 1,
2, 4, 8 and 10 s, back to 0.5 s once a frame has come.

Exit status: 0 after Ctrl+C or SIGTERM; 1 when it cannot listen; 64 for a
usage error.)";

// How long the log's last lines may take to go out once the program stops.
constexpr std::chrono::seconds kLastLinesWait{3};

// "ADDRESS:PORT" with an IP address (IPv6 in brackets) and a port from 0
// (any free one) to 65535; nothing when `text` is not that.
std::optional<net::ip::tcp::endpoint> parseListenAddress(const std::string& text) {
  const std::optional<HostPort> parsed = parseHostPort(text);
  if (!parsed)
    return std::nullopt;
  boost::system::error_code notAddress;
  const net::ip::address address = net::ip::make_address(parsed->host, notAddress);
  if (notAddress)
    return std::nullopt;
  return net::ip::tcp::endpoint(address, parsed->port);
}

std::string urlOf(const net::ip::tcp::endpoint& endpoint) {
  return "http://" + addressText(endpoint) + "/";
}

}  // namespace

int main(int argc, char** argv) {
  const ProcessSetup process;
  std::string http = "127.0.0.1:8080";
  std::string host = "localhost";
  int port = 20000;
  CLI::App app(kDescription, "seatcast-web");
  addCommonOptions(app);
  app.add_option("--http", http,
                 "Where to serve HTTP: ADDRESS:PORT, IPv6 in brackets ([::1]:8080); "
                 "0.0.0.0 or [::] for every address. The page shows every name, so "
                 "only loopback unless asked")
      ->type_name("ADDR:PORT")
      ->capture_default_str();
  app.add_option("HOST", host, "seatcast server name or address")->capture_default_str();
  app.add_option("PORT", port, "seatcast server port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  std::optional<net::ip::tcp::endpoint> listen;
  try {
    app.parse(argc, argv);
    listen = parseListenAddress(http);
    if (!listen) {
      throw CLI::ValidationError("--http", "'" + http +
                                               "' is not ADDRESS:PORT with an IP address "
                                               "(IPv6 in brackets) and a port from 0 to 65535");
    }
  } catch (const CLI::ParseError& error) {
    return exitForParseError(app, error);
  }

  LogWriter logWriter;
  net::io_context io(1);
  WebOptions options;
  options.http = *listen;
  options.streamHost = host;
  options.streamPort = static_cast<std::uint16_t>(port);
  WebServer server(io, options);
  const Result<net::ip::tcp::endpoint> bound = server.start();
  if (!bound) {
    logLine("❌ Cannot serve HTTP: " + describe(bound.error()));
    return 1;
  }
  logLine("🌐 Board at " + urlOf(*bound) + " (overlay: /overlay, state: /state) for " +
          hostPort(host, port));
  // Asked to end (Ctrl+C, SIGTERM), it closes every browser's connection
  // with a close frame and ends once they are closed.
  const EndRequest ending(io, EndRequest::Stop{}, [&server] { server.stop(); });
  runIOContext(io);
  // A reader of the log that stopped reading must not hold the end up.
  if (!logWriter.flush(kLastLinesWait))
    std::_Exit(0);
  return 0;
}
