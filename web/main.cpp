// seatcast-web: follows a seatcast stream and serves the board, the overlay
// and the state to browsers. A thin main over web_server.h.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>
#include <charconv>
#include <csignal>
#include <optional>
#include <string>

#include "cli.h"
#include "log_writer.h"
#include "web_process.h"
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

// "ADDRESS:PORT" with an IP address (IPv6 in brackets) and a port from 0
// (any free one) to 65535; nothing when `text` is not that.
std::optional<boost::asio::ip::tcp::endpoint> parseListenAddress(const std::string& text) {
  // The last colon is the one before the port, since an IPv6 host has colons of its own. A colon
  // at 0 means that there is no host, and front() and back() below need one.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return std::nullopt;
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  // A lone "[" fails the back() check, so at least two characters are there when the brackets are
  // cut off. "[]" leaves an empty host, which the colon check refuses.
  if (host.front() == '[') {
    if (host.back() != ']')
      return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string::npos)
      return std::nullopt;  // brackets are for IPv6
  } else if (host.find(':') != std::string::npos) {
    return std::nullopt;  // IPv6 without brackets: where would the port start?
  }
  // from_chars takes no sign or leading space for an unsigned, and `rest` must reach the end, so
  // "+80" and "80a" are refused. 65536 parses but fails the range check; a number too big for
  // unsigned sets `error`.
  unsigned port = 0;
  const auto [rest, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || rest != portText.data() + portText.size() ||
      port > 65535) {
    return std::nullopt;
  }
  // With an error_code a host name such as "localhost" comes back as a refusal instead of an
  // exception; no name is looked up.
  boost::system::error_code notAddress;
  const auto address = boost::asio::ip::make_address(host, notAddress);
  if (notAddress)
    return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// Puts an IPv6 address back in brackets, so that its colons stay apart from the one before the
// port.
std::string urlOf(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return "http://" + host + ":" + std::to_string(endpoint.port()) + "/";
}

}  // namespace

int main(int argc, char** argv) {
  const WebProcess process;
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
  std::optional<boost::asio::ip::tcp::endpoint> listen;
  // The address check throws inside the same try as the parser, so a bad --http leaves by
  // exitForParseError like other usage errors.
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

  // Declared before the server and so destroyed after it: the server's callback refers to `log`.
  // On both returns below, its destructor still writes the lines that wait.
  LogWriter log;
  boost::asio::io_context io(1);
  WebOptions options;
  options.http = *listen;
  options.streamHost = host;
  // The cast loses nothing: the default fits, and the Range check has held a given port to 1 to
  // 65535.
  options.streamPort = static_cast<std::uint16_t>(port);
  WebServer server(io, options, [&log](std::string line) { log.add(std::move(line)); });
  // The endpoint returned is the one in use: with port 0 asked for, it holds the port the system
  // chose, which is why the start line is built from it and not from *listen.
  const Result<boost::asio::ip::tcp::endpoint> bound = server.start();
  if (!bound) {
    log.add("❌ Cannot serve HTTP: " + webDescribe(bound.error()));
    return 1;
  }
  log.add("🌐 Board at " + urlOf(*bound) + " (overlay: /overlay, state: /state) for " +
          hostPort(host, port));
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // `error` is set when the wait itself ends, as by cancellation, and not by a signal. io.stop()
  // makes run() return even if work is still pending, and main then ends with 0.
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error)
      return;
    server.stop();
    io.stop();
  });
  io.run();
  return 0;
}
