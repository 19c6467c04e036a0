/*
 * Turns the command line into an Options value, or into an exit status when the run should not
 * start. Each option is bound by reference to a field of one local Options, whose initial values
 * serve as the defaults, and carries its own range or dependency checks. Parsing then fills the
 * fields, and one last check covers a combination that depends on an option's value. The help text
 * describes the whole tool, exit statuses included, so it has to change along with them.
 */
#include "options.h"

#include <filesystem>
#include <iostream>
#include <map>

#include "cli.h"

namespace {

constexpr const char* kDescription =
    R"(Opens N client connections to a seatcast server, in batches, then waits for
K broadcast frames sent after the last client connected, and reports for each
frame how many clients received it whole, the delivery latency from the
document's own TimeStamp to the moment each client had the whole frame (p50,
p99, max), and the spread from the first client to the last. Also reports how
long connecting took and, with --pid, the server's resident memory and
threads before and while the clients are connected, and its CPU time per
delivered frame. The tool's own cost of handling N receipts is measured and
printed, so that it can be told apart from the server's share of a latency.
Progress goes to standard error; --json prints one JSON object instead of
the table.

With --control HOST:PORT it measures a live source instead of the simulated
seat: seatcast runs with --source http, and this tool switches seat 3539's
microphone through the control API (with the token of --token-file) every
--interval milliseconds, each latency then running from the moment the
change was sent to the moment a client had its frame. With --list-seats N as
well, one interval in it sets a list of N seats (seat 3539 among them, every
microphone on), and the K changes come from one interval after it, each
measured by its seat notification alone: how long a change waits behind a
large list.

With --mode redis or --mode mqtt it measures the same fan-out through a
broker instead: N subscribers (Redis SUBSCRIBE, or MQTT at QoS 0) on one
topic, and one publisher, this tool, that publishes K messages, one every
--interval milliseconds, each the size of a seat notification and carrying
the time it was published in the same TimeStamp form, so that latency is
measured exactly as for seatcast.

Exit status: 0 when every client received every frame; 1 when the server
cannot be reached or went away; 2 when the run ended before every client had
every frame; 64 for a usage error.)";

}  // namespace

// The words must stay those of the --mode map below, since the report prints them as its mode.
const char* Options::modeName() const {
  return mode == Mode::Redis ? "redis" : mode == Mode::MQTT ? "mqtt" : "seatcast";
}

std::variant<Options, int> parseOptions(int argc, char** argv) {
  Options options;
  CLI::App app(kDescription, "seatcast-bench");
  addCommonOptions(app);
  // Maps the word to its enum value, ignoring case, and refuses other words. The default is
  // spelled out by hand because the bound field is an enum, not the word the help should show.
  app.add_option("--mode", options.mode, "What to measure: seatcast, or a broker: redis, mqtt")
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, Mode>{
              {"seatcast", Mode::Seatcast}, {"redis", Mode::Redis}, {"mqtt", Mode::MQTT}},
          CLI::ignore_case))
      ->default_str("seatcast");
  app.add_option("--clients", options.clients, "Client connections to hold")
      ->check(CLI::Range(1, 1'000'000))
      ->capture_default_str();
  // Counts frames, not changes. With --control alone a change makes two frames, so 4 events take 2
  // changes and 5 take 3; with --list-seats each event is one change.
  app.add_option("--events", options.events, "Frames to wait for")
      ->check(CLI::Range(1, 100'000))
      ->capture_default_str();
  app.add_option("--host", options.host, "Server name or address")->capture_default_str();
  app.add_option("--port", options.port, "Server port")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--interval", options.intervalMs,
                 "Milliseconds between a broker's messages (redis and mqtt modes), or the "
                 "changes of --control")
      ->check(CLI::Range(10, 60'000))
      ->capture_default_str();
  // The validator passes by returning an empty string. The /proc lookup alone would also accept a
  // name such as "self", which PositiveNumber refuses. Left out, pid stays 0 and the report has no
  // server figures.
  app.add_option("--pid", options.pid, "The server's process, for its memory, threads and CPU")
      ->check(CLI::Validator(
          [](const std::string& text) -> std::string {
            return std::filesystem::exists("/proc/" + text) ? "" : "no process " + text;
          },
          "PID"))
      ->check(CLI::PositiveNumber);
  app.add_flag("--json", options.json, "Print one JSON object instead of the table");
  // Only the presence of a value is settled here; changeFeed splits it into host and port later.
  // The pointer is kept for the dependencies declared below.
  auto* control = app.add_option("--control", options.control,
                                 "seatcast's control API (seatcast --source http): make the "
                                 "changes through it and measure from each one sent")
                      ->type_name("HOST:PORT");
  app.add_option("--token-file", options.tokenFile, "The control API's token, in FILE's first line")
      ->type_name("FILE")
      ->check(CLI::ExistingFile)
      ->needs(control);
  // Makes the dependency mutual, so neither option is accepted alone. It looks the other option up
  // by name, so it must come after --token-file has been added.
  control->needs("--token-file");
  // The range starts at 1, which leaves 0 to mean that no list was asked for. The count includes
  // seat 3539 itself.
  app.add_option("--list-seats", options.listSeats,
                 "With --control: set a list of N seats one interval in, and measure the changes "
                 "that follow it")
      ->check(CLI::Range(1, 100'000))
      ->needs(control);
  if (const std::optional<int> status = parseCommandLine(app, argc, argv))
    return *status;
  // Checked by hand after parsing because it depends on which mode was chosen, not on whether
  // --mode was given: --control with an explicit --mode seatcast is fine.
  if (!options.control.empty() && options.broker()) {
    std::cerr << "seatcast-bench: --control goes with --mode seatcast\n"
              << "Run with --help for more information.\n";
    return kExitUsage;
  }
  return options;
}
