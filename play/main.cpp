// seatcast-play: a seatcast server for testing client software. It serves a
// recording of a real stream byte for byte, or a scripted meeting through
// the same monitoring loop, change detection and documents as seatcast.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "cli.h"
#include "control_api.h"
#include "files.h"
#include "judge.h"
#include "log.h"
#include "net.h"
#include "platform.h"
#include "player.h"
#include "sleep.h"
#include "stage.h"
#include "status_pages.h"
#include "transport.h"
#include "visible.h"

namespace {

constexpr const char* kDescription =
    R"(Serves FILE to every client that connects, as seatcast serves its
stream, on every local address (IPv4 and IPv6):

  FILE.jsonl  a recording made with seatcast-listen --record: its frames,
              byte for byte, at their recorded spacing (divided by --speed);
  FILE.json   a scenario, a scripted meeting (docs/scenario.md): polled once
              a second like seatcast's speaker source, so clients get
              exactly the frames seatcast would send for it.

The log lines are seatcast's, and a line for what each transport fault of a
scenario does. It ends once everything has been sent, closing every
connection, unless --loop is given. --print-steps FILE prints each step of a
scenario with its whole speaker list, as the player takes it, and exits.

--control ADDR:PORT serves seatcast's control API and page over the
scenario (FILE is then optional): change the seats by hand, fail the source,
show the transport faults, and save what was done as a scenario that plays
back to the same frames. It then plays on after the end until it is ended.

--status ADDR:PORT (or PORT, on localhost) serves /healthz, /metrics and
/clients, as seatcast does, with where the play stands; with --control they
are on its port too.

--judge plays the scenario FILE to one client under test (--wait-clients 1
is implied) and watches its connections from the server's side; at the end
it prints a verdict for each fault: whether the client did what a sound
client does (docs/scenario.md), and what it did. A client that ends every
connection at its first frame is told so first, and the checks it could not
pass say so, failed. --report FILE.json writes the same verdicts for CI.

Exit status: 0 when everything was sent (under --judge: and every check
passed); 1 when the port cannot be opened (also again, after a restart
fault), or under --judge when a check failed;
64 for a usage error; 65 when FILE is not a valid recording or scenario (the
message names the line or the value and the fault); 66 when FILE cannot be
read; 73 when the --report file cannot be written.)";

constexpr int kExitListen = 1;
constexpr int kExitBadInput = 65;
constexpr int kExitNoInput = 66;
constexpr int kExitCannotCreate = 73;
constexpr int kExitJudgedFailed = 1;

struct Options {
  std::string file;
  int port = 20000;
  int waitClients = 0;
  bool loop = false;
  double speed = 1;
  bool printSteps = false;
  bool recording = false;   // FILE is a recording, not a scenario
  ControlSettings control;  // its address empty: no control API
  std::string status;       // empty: no status pages of their own
  bool judge = false;
  std::string report;  // under judge: the verdicts as JSON, when set
  JudgeLimits limits;
};

using Input = std::variant<std::vector<RecordedFrame>, Scenario>;

// Whether `text` ends with `end` (lower case), in any case: "seat.JSON" is a
// scenario too.
bool endsWith(const std::string& text, const std::string& end) {
  // Without this, a text shorter than `end` would put the start of the comparison before the
  // text's first character.
  if (text.size() < end.size())
    return false;
  // Only `c` is lowered, hence the rule that `end` is lower case. The cast matters for bytes above
  // 127: tolower() is undefined for a negative char.
  return std::equal(
      end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
      [](char lower, char c) { return lower == std::tolower(static_cast<unsigned char>(c)); });
}

// Messages name the file and places in it, keys and names among them: what
// a terminal would obey in them (an escape sequence, a bell) or what would
// reorder the line (a right-to-left override) is shown as escapes instead.
void note(const std::string& message) {
  std::cerr << "seatcast-play: " << visibleText(message, Layout::Escape) << std::endl;
}

// A usage error beyond what the option parser checks: named, with the
// pointer to --help.
int usageError(const std::string& message) {
  note(message);
  std::cerr << "Run with --help for more information.\n";
  return kExitUsage;
}

// The judge's options: --judge, its report, and the limits a client is held
// to (the protocol's by default), which only --judge takes.
void addJudgeOptions(CLI::App& app, Options& options) {
  auto* judge = app.add_flag("--judge", options.judge,
                             "Judge the client under test: play the scenario FILE to it and say, "
                             "for each fault, whether it did what a sound client does");
  app.add_option("--report", options.report, "Under --judge, also write the verdicts as JSON")
      ->type_name("FILE.json")
      ->needs(judge);
  const auto limit = [&](const char* name, double& value, const char* what) {
    app.add_option(name, value, what)
        ->type_name("SECONDS")
        ->check(CLI::Range(0.001, 3600.0))
        ->capture_default_str()
        ->needs(judge);
  };
  JudgeLimits& limits = options.limits;
  limit("--connect-within", limits.connectWithin,
        "Under --judge: the first connect, from the start");
  limit("--backoff-ceiling", limits.backoffCeiling,
        "Under --judge: a reconnect, from when the player lets the client in again");
  limit("--min-reconnect-gap", limits.minReconnectGap,
        "Under --judge: the shortest pause from a connection's end to the next attempt");
  limit("--drop-within", limits.dropWithin,
        "Under --judge: dropping the connection after a malformed frame");
  limit("--write-limit", limits.writeLimit,
        "Under --judge: how long a write may wait for the client to read");
}

// Parses the command line into `options`; an exit status when the program
// should end here (--help, --version, a usage error).
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
  CLI::App app(kDescription, "seatcast-play");
  addCommonOptions(app);
  auto* file = app.add_option("FILE", options.file, "A recording (.jsonl) or a scenario (.json)");
  app.add_option("--port", options.port,
                 "Port to listen on (0: any free one, named in the start line)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--wait-clients", options.waitClients,
                 "Start the clock once N clients are registered (0: at once)")
      ->check(CLI::Range(0, 1000000))
      ->capture_default_str();
  app.add_flag("--loop", options.loop,
               "Start again from the beginning after the end, for ever; a scenario's loop keeps "
               "what it sent, so a repeat sends only what changed");
  auto* speed = app.add_option("--speed", options.speed,
                               "Play a recording F times as fast (0.5: half as fast)")
                    ->check(CLI::Range(0.01, 1000.0));
  app.add_flag("--print-steps", options.printSteps,
               "Print each step of the scenario FILE with its whole speaker list (changes "
               "applied), its failure or its fault, and exit without serving");
  auto* control = app.add_option("--control", options.control.address,
                                 "Serve the control API and page on ADDR:PORT (a host name or an "
                                 "address, IPv6 in brackets), over the scenario")
                      ->type_name("ADDR:PORT");
  auto* tokenFile = app.add_option("--token-file", options.control.tokenFile,
                                   "Read the control API's token from FILE's first line, instead "
                                   "of making one at start")
                        ->type_name("FILE")
                        ->needs(control);
  auto* allowHost = app.add_option("--allow-host", options.control.allowHosts,
                                   "A name requests may give as their Host, beside localhost and "
                                   "the --control or --status address (may be repeated)")
                        ->type_name("NAME");
  auto* status = app.add_option("--status", options.status,
                                "Serve /healthz, /metrics and /clients on ADDR:PORT, or on PORT "
                                "of localhost (read-only, no token)")
                     ->type_name("ADDR:PORT");
  (void)tokenFile;
  addJudgeOptions(app, options);
  if (const std::optional<int> exit = parseCommandLine(app, argc, argv))
    return exit;
  if (allowHost->count() > 0 && control->count() == 0 && status->count() == 0)
    return usageError("--allow-host goes with --control or --status");
  if (options.judge) {
    if (file->count() == 0)
      return usageError("--judge needs a scenario FILE to play");
    if (control->count() > 0 || options.loop)
      return usageError("--judge plays a scenario once, without --control or --loop");
    options.waitClients = std::max(options.waitClients, 1);
  }
  if (file->count() == 0 && control->count() == 0)
    return usageError("FILE is required (a recording or a scenario), unless --control is given");
  if (file->count() == 0)
    return std::nullopt;  // an empty scenario, under control
  options.recording = endsWith(options.file, ".jsonl");
  if (!options.recording && !endsWith(options.file, ".json"))
    return usageError("FILE must be a recording (.jsonl) or a scenario (.json): " + options.file);
  if (options.recording && options.printSteps)
    return usageError("--print-steps applies to scenarios only; a recording has no steps");
  if (!options.recording && speed->count() > 0)
    return usageError("--speed applies to recordings only; a scenario plays in real time");
  if (options.recording && control->count() > 0)
    return usageError("--control applies to scenarios only; a recording is served as it is");
  if (options.recording && options.judge)
    return usageError("--judge applies to scenarios only; a recording has no faults to judge");
  return std::nullopt;
}

// Reads and checks FILE; an exit status when it cannot be played. Messages
// about the file (its warnings included) go to standard error, so that the
// log's first line stays the start line.
std::variant<Input, int> readInput(const Options& options) {
  if (options.file.empty()) {
    // Nothing scripted: the control API does it all.
    Scenario none;
    none.end = 2;
    return Input(std::move(none));
  }
  const Result<std::string> text =
      readFile(options.file, {options.recording ? kMaxRecordingBytes : kMaxScenarioBytes});
  if (!text) {
    note("cannot " + describe(text.error()));
    return kExitNoInput;
  }
  if (options.recording) {
    Result<std::vector<RecordedFrame>> frames = parseRecording(*text, options.file);
    if (!frames) {
      note(describe(frames.error()));
      return kExitBadInput;
    }
    return Input(std::move(*frames));
  }
  Result<Scenario> scenario = parseScenario(*text, options.file);
  if (!scenario) {
    note(describe(scenario.error()));
    return kExitBadInput;
  }
  for (const std::string& warning : scenario->warnings)
    std::cerr << "⚠️ " << visibleText(warning, Layout::Escape) << std::endl;
  return Input(std::move(*scenario));
}

// Prints the judge's verdicts on the play that ended at `played`, and writes
// them to the report if asked; the exit status.
int giveVerdicts(const Judge& judge, Judge::Clock::time_point played, const Options& options) {
  const std::vector<Verdict> verdicts = judge.verdicts(played);
  std::size_t failed = 0;
  std::size_t unjudged = 0;  // failed too: they could not be passed
  for (const Verdict& verdict : verdicts) {
    logLine(verdictLine(verdict));
    failed += verdict.passed ? 0 : 1;
    unjudged += verdict.dependsOn.empty() ? 0 : 1;
  }
  logLine("⚖️ " + std::to_string(verdicts.size() - failed) + " of " +
          std::to_string(verdicts.size()) + " checks passed" +
          (unjudged > 0 ? ", " + std::to_string(unjudged) + " not judged" : ""));
  if (!options.report.empty()) {
    std::ofstream report(options.report, std::ios::binary | std::ios::trunc);
    report << verdictsJson(verdicts, options.file);
    report.close();
    if (!report) {
      note("cannot write " + options.report);
      return kExitCannotCreate;
    }
  }
  return failed == 0 ? 0 : kExitJudgedFailed;
}

// Once the play is over: no wait for a request to end any more, and
// nothing served, so that the I/O context runs out of work. On the I/O
// thread.
net::awaitable<void> endPlay(EndRequest& ending, Stage& stage,
                             std::optional<StatusServer>& status) {
  ending.cancel();
  if (status)
    status->stop();
  co_await stage.stopServing();
}

// Serves `input` until it has been played, then stops serving; the exit
// status.
int serve(const Options& options, const Input& input) {
  LogWriter logWriter;
  net::io_context io(1);
  std::optional<Judge> judge;  // outlives the stage, which tells it
  Stage stage(io, static_cast<std::uint16_t>(options.port));
  if (options.judge) {
    judge.emplace(options.limits, Judge::Clock::now());
    stage.watchConnections(*judge);
    stage.limitWrites(std::chrono::milliseconds(
        static_cast<std::int64_t>(std::lround(options.limits.writeLimit * 1000))));
  }
  if (!stage.serve())
    return kExitListen;
  const auto waitUntil =
      judge ? Judge::Clock::now() + std::chrono::duration_cast<Judge::Clock::duration>(
                                        std::chrono::duration<double>(options.limits.connectWithin))
            : Judge::Clock::time_point::max();
  Judge::Clock::time_point played{};

  // A scenario's frames and faults go out through the transport, on the I/O
  // thread; under control, the API's changes go to the player through the
  // live source, and its faults straight to the transport.
  const Scenario* scenario = std::get_if<Scenario>(&input);
  std::optional<FaultyTransport> transport;
  if (scenario != nullptr)
    transport.emplace(stage, judge ? &*judge : nullptr);
  Wakeup wake;
  LiveSource live(wake, LiveSource::Clock::now());
  std::optional<ControlApi> control;
  const FaultStarter startFault = [&transport](const JsonField& body) -> std::optional<Error> {
    Result<TransportFault> fault = readTransportFault(body);
    if (!fault)
      return fault.error();
    transport->start(*fault);
    return std::nullopt;
  };
  // What the status pages read: the stage's registry and listener, and the
  // play's own figures.
  PlayFigures figures;
  const auto pages = std::make_shared<const StatusPages>(StatusSubject{
      .program = "seatcast-play",
      .registry = [&stage]() -> const Server& { return stage.registry(); },
      .listening = [&stage] { return stage.listening(); },
      .monitor = scenario != nullptr ? &figures.polls : nullptr,
      .more = [&figures](MetricsText& out) { writeProgress(figures.progress, out); }});
  ControlSettings controlSettings = options.control;
  controlSettings.morePages = morePagesOf(pages);
  if (!options.control.address.empty() &&
      !startControl(control, io, live, controlSettings, startFault)) {
    return kExitListen;
  }
  std::optional<StatusServer> status;
  if (!options.status.empty() &&
      !startStatus(status, io, options.status, options.control.allowHosts, pages))
    return kExitListen;

  // Asked to end, it writes what the log still holds first, as seatcast does.
  EndRequest ending(io, [&logWriter] { logWriter.flush(std::chrono::seconds(3)); });
  bool stillListening = true;  // false once a restart could not listen again
  // The I/O context runs while the player does, also while nothing listens
  // and nobody is connected (a restart), which would otherwise end its run.
  net::executor_work_guard<net::io_context::executor_type> playing(io.get_executor());
  std::jthread player([&](std::stop_token stop) {
    if (waitForClients(stage, static_cast<std::size_t>(options.waitClients), stop, waitUntil)) {
      const std::string name = options.file.empty() ? "what the control API does" : options.file;
      logLine("▶️ Playing " + name);
      if (const auto* frames = std::get_if<std::vector<RecordedFrame>>(&input)) {
        playRecording(stage, *frames, options.speed, options.loop, stop, &figures);
      } else {
        stillListening = playScenario(*transport, *scenario, options.loop, stop,
                                      control ? &live : nullptr, &figures);
      }
      figures.progress.ended();
      logLine("⏹️ Played " + name);
    }
    if (transport)
      transport->finish();  // also when nothing was played: its task ends
    played = Judge::Clock::now();
    // Once nothing is left to do, the I/O context runs out of work and the
    // program ends.
    stage.perform(endPlay(ending, stage, status));
    playing.reset();
  });
  runIOContext(io);  // until the player has closed every connection
  player.join();
  if (!stillListening)
    return kExitListen;
  return judge ? giveVerdicts(*judge, played, options) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const ProcessSetup process;
  Options options;
  if (const std::optional<int> status = parseOptions(argc, argv, options))
    return *status;
  std::variant<Input, int> input = readInput(options);
  if (const int* status = std::get_if<int>(&input))
    return *status;
  if (options.printSteps) {
    std::cout << stepsText(std::get<Scenario>(std::get<Input>(input))) << std::flush;
    return 0;
  }
  return serve(options, std::get<Input>(input));
}
