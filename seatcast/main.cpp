// seatcast: pushes seat and speaker notifications to every connected client.
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "cli.h"
#include "control_api.h"
#include "platform.h"
#include "program.h"
#include "serve_options.h"
#include "service.h"

namespace {

// Shown by --help. The defaults and exit statuses are spelled out by hand, so a change to
// ProgramOptions or to a status has to be made here too.
constexpr const char* kDescription =
    R"(Pushes the seat and speaker notifications of a conference discussion
system to every client that connects, on every local address (IPv4 and
IPv6). With no option: port 20000, and the simulated seat 3539 "A05", whose
microphone flips every five seconds.

--source stdin takes the speakers from standard input instead: one JSON
object a line, {"speakers": [...]}, {"changes": [...]} or {"error": "TEXT"},
in the words of a scenario (docs/scenario.md). --source http takes them from
a control API and its page on --control (docs/control.md); every request
that changes something needs the token, which the log says where to find.
A change from either goes out at once.

--status ADDR:PORT (or PORT, on localhost) serves what an operator asks of
the running server, read-only: /healthz, /metrics (the Prometheus text
format) and /clients (JSON). With --source http they are on --control too.

--log FILE writes the log there instead of standard output. On Windows,
--install-service installs it as a service with the options given (checked
as a start would), started at boot; --uninstall-service removes it.

Exit status: 1 when the port, the control API or the status pages cannot be
opened; 64 for a usage error; 74 when the log file cannot be opened. Otherwise it runs until
it is ended (Ctrl+C, SIGTERM, the service's stop). --install-service and
--uninstall-service: 0 when done, 77 when not run as an administrator, 73
when the service is installed already, 69 when there is none to remove, 66
when the token file cannot be read, 1 when the service manager refuses.)";

// The Windows service, and its log's name.
const ServiceIdentity kService{
    "seatcast", "seatcast (seat and speaker notifications)",
    "Pushes the seat and speaker notifications of the conference system to its TCP clients"};
// Returned by the check made at service installation, and promised as 66 in the help text above.
constexpr int kExitNoTokenFile = 66;

// What a start would refuse in the options a service is installed with,
// refused now; the exit status then.
std::optional<int> checkForService(const ProgramOptions& options) {
  // Prints the reason and hands the status back, so each check below is a single return and the
  // first one that fails decides the exit status.
  const auto refuse = [](const std::string& why, int status) {
    std::cerr << "seatcast: " << why << "\n";
    return status;
  };
  if (options.source == SourceKind::Stdin)
    return refuse("--source stdin: a service has no standard input (sim or http)", kExitUsage);
  // Looked at for the http source alone, as runServer opens the control API for no other.
  if (options.source == SourceKind::Http && !parseHostPort(options.control))
    return refuse("--control: '" + options.control +
                      "' is not ADDR:PORT with a host name or an IP address (IPv6 in brackets)",
                  kExitUsage);
  // Digits alone mean a port of localhost and skip the address parser: "8080" passes here, while
  // "localhost:8080" has other characters and must parse as a host and port.
  if (!options.status.empty() &&
      options.status.find_first_not_of("0123456789") != std::string::npos &&
      !parseHostPort(options.status))
    return refuse("--status: '" + options.status +
                      "' is not ADDR:PORT with a host name or an IP address (IPv6 in brackets), "
                      "or a PORT",
                  kExitUsage);
  if (!options.tokenFile.empty()) {
    // The token is read just to learn whether it can be; its value is dropped.
    if (const Result<std::string> token = readTokenFile(options.tokenFile); !token)
      return refuse("--token-file: " + describe(token.error()), kExitNoTokenFile);
  }
  return std::nullopt;
}

// Parses the command line into `options`; an exit status when the program
// should end here (--help, --version, a usage error).
std::optional<int> parseOptions(int argc, char** argv, ProgramOptions& options,
                                ServeOptions& serve) {
  CLI::App app(kDescription, "seatcast");
  addCommonOptions(app);
  // Parsed as an int and held to 0 to 65535 by the range check, so the narrowing to 16 bits after
  // parsing cannot change the number.
  int port = options.port;
  app.add_option("--port", port, "Port to listen on (0: any free one, named in the start line)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  // These keys and the names in the IsMember check must stay the same: a name accepted there but
  // missing here would make sources.at() throw.
  const std::map<std::string, SourceKind> sources = {
      {"sim", SourceKind::Simulated}, {"stdin", SourceKind::Stdin}, {"http", SourceKind::Http}};
  std::string source = "sim";
  app.add_option("--source", source, "Where the speakers come from: sim, stdin or http")
      ->check(CLI::IsMember({"sim", "stdin", "http"}))
      ->type_name("SOURCE")
      ->capture_default_str();
  // The pointers to this option and the next ones are kept to ask, once parsing is done, whether
  // each was given.
  auto* control = app.add_option("--control", options.control,
                                 "Where the control API listens (--source http): ADDR:PORT, a "
                                 "host name or an address, IPv6 in brackets")
                      ->type_name("ADDR:PORT")
                      ->capture_default_str();
  auto* tokenFile = app.add_option("--token-file", options.tokenFile,
                                   "Read the control API's token from FILE's first line, instead "
                                   "of making one at start")
                        ->type_name("FILE");
  auto* allowHost = app.add_option("--allow-host", options.allowHosts,
                                   "A name requests may give as their Host, beside any address, "
                                   "localhost and this machine's name (may be repeated)")
                        ->type_name("NAME");
  auto* statusOption =
      app.add_option("--status", options.status,
                     "Serve /healthz, /metrics and /clients on ADDR:PORT, or on PORT "
                     "of localhost (read-only, no token)")
          ->type_name("ADDR:PORT");
  // The transform runs before the range check, so "1KiB" is already 1024 when compared with the
  // limit. The default string is text for the help; the value in force without the option is the
  // one in ProgramOptions, and the two must agree.
  auto* sessionBytes =
      app.add_option("--session-bytes", options.sessionBytes,
                     "The most of the session the control API keeps for GET /scenario, the "
                     "oldest steps dropped first (a number, or with KiB or MiB)")
          ->transform(CLI::AsSizeValue(false).description(""))
          ->check(CLI::Range(std::size_t{0}, kMostSessionBytes).description("at most 32MiB"))
          ->type_name("SIZE")
          ->default_str("16MiB");
  addServeOptions(app, serve, {tokenFile});
  // `port` and `source` are bound by reference and filled during this call, so they are copied
  // into `options` only after it.
  if (const std::optional<int> status = parseCommandLine(app, argc, argv))
    return status;
  options.port = static_cast<std::uint16_t>(port);
  options.source = sources.at(source);
  if (options.source != SourceKind::Http) {
    // count() tells whether an option was typed, even with its default value, which comparing
    // values could not. --allow-host is let through when --status is given, because the status
    // pages use it too: alone with the sim source it is refused, with --status 8080 it passes.
    // --control is refused in both cases.
    for (const CLI::Option* option : {control, tokenFile, allowHost, sessionBytes}) {
      if (option->count() > 0 && (option != allowHost || statusOption->count() == 0)) {
        std::cerr << "seatcast: " << option->get_name() << " goes with --source http"
                  << (option == allowHost ? " or --status" : "") << "\n"
                  << "Run with --help for more information.\n";
        return kExitUsage;
      }
    }
  }
  // A plain start skips these checks and meets the same problems in runServer, where they end it.
  return serve.install ? checkForService(options) : std::nullopt;
}

}  // namespace

// Runs three steps in order: parse, act on the service and log options, serve. A status from
// either of the first two ends the program before a server is made. `process` is built first and
// outlives the whole run.
int main(int argc, char** argv) {
  const ProcessSetup process;
  return runProgram(kService, [argc, argv] {
    ProgramOptions options;
    ServeOptions serve;
    if (const std::optional<int> status = parseOptions(argc, argv, options, serve))
      return *status;
    // Has to follow parseOptions, which refuses an installation whose options fail
    // checkForService; acting on `serve` earlier would install a service that cannot start.
    if (const std::optional<int> status = applyServeOptions(kService, serve))
      return *status;
    return runServer(options);
  });
}
