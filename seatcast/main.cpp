// seatcast: pushes seat and speaker notifications to every connected client.
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "cli.h"
#include "platform.h"
#include "program.h"

namespace {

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

Exit status: 1 when the port or the control API cannot be opened; 64 for a
usage error. Otherwise it runs until it is ended (Ctrl+C, SIGTERM).)";

// Parses the command line into `options`; an exit status when the program
// should end here (--help, --version, a usage error).
std::optional<int> parseOptions(int argc, char** argv, ProgramOptions& options) {
  CLI::App app(kDescription, "seatcast");
  addCommonOptions(app);
  int port = options.port;
  app.add_option("--port", port, "Port to listen on (0: any free one, named in the start line)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  const std::map<std::string, SourceKind> sources = {
      {"sim", SourceKind::Simulated}, {"stdin", SourceKind::Stdin}, {"http", SourceKind::Http}};
  std::string source = "sim";
  app.add_option("--source", source, "Where the speakers come from: sim, stdin or http")
      ->check(CLI::IsMember({"sim", "stdin", "http"}))
      ->type_name("SOURCE")
      ->capture_default_str();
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
  if (const std::optional<int> status = parseCommandLine(app, argc, argv))
    return status;
  options.port = static_cast<std::uint16_t>(port);
  options.source = sources.at(source);
  if (options.source != SourceKind::Http) {
    for (const CLI::Option* option : {control, tokenFile, allowHost}) {
      if (option->count() > 0) {
        std::cerr << "seatcast: " << option->get_name() << " goes with --source http\n"
                  << "Run with --help for more information.\n";
        return kExitUsage;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const ProcessSetup process;
  ProgramOptions options;
  if (const std::optional<int> status = parseOptions(argc, argv, options))
    return *status;
  return runServer(options);
}
