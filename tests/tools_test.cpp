// The command-line tools as their users meet them: options checked, usage
// errors named and given status 64, --help and --version.
#include <gtest/gtest.h>

#include "child_process.h"
#include "seatcast_version.h"
#include "test_support.h"

namespace {

struct Outcome {
  // An empty status equals no number, so a tool without an exit status fails the comparisons
  // below.
  std::optional<int> status;
  std::string output;  // standard output and error
};

// The output is read to its end before the exit is waited for, since a child whose output nobody
// reads can block while writing and never exit.
Outcome run(std::vector<std::string> command) {
  ChildProcess tool(command, ChildProcess::Output::StandardAndError);
  Outcome outcome;
  // The 10 s hold for each line, not for the whole run. The line break added here lets a test
  // match a complete line, as AnUnknownOptionPrintsTheUsage does with the error.
  while (auto line = tool.readLine(10s))
    outcome.output += *line + "\n";
  outcome.status = tool.waitExit(10s);
  return outcome;
}

// A usage error: what the message must mention, for these arguments.
struct UsageError {
  // Without the program's own name, which expectUsageErrors() puts in front. An empty list runs
  // the tool with no arguments at all, as the first case of PlayOptions does.
  std::vector<std::string> arguments;
  std::string named;
};

// Each case exits 64 with a message naming what was wrong and pointing to
// --help.
void expectUsageErrors(const std::string& tool, const std::vector<UsageError>& cases) {
  for (const UsageError& c : cases) {
    std::vector<std::string> command{tool};
    command.insert(command.end(), c.arguments.begin(), c.arguments.end());
    const Outcome outcome = run(command);
    // Shows what the tool printed beside any failure in this round of the loop. The checks are
    // EXPECT and not ASSERT, so one wrong case does not keep the later ones from running.
    SCOPED_TRACE(outcome.output);
    EXPECT_EQ(outcome.status, 64);
    EXPECT_NE(outcome.output.find(c.named), std::string::npos);
    EXPECT_NE(outcome.output.find("--help"), std::string::npos) << "no pointer to the help";
  }
}

}  // namespace

TEST(BenchOptions, EveryArgumentIsCheckedAndAUsageErrorExits64NamingIt) {
  // The ports lie outside 1 to 65535 or are no number, and "5x" must not pass as 5. The process id
  // 999999999 is well formed but above the 4194304 that Linux allows, so the message is searched
  // for the value itself.
  expectUsageErrors(SEATCAST_BENCH_EXE, {
                                            {{"--port", "99999"}, "--port"},
                                            {{"--port", "abc"}, "--port"},
                                            {{"--port", "0"}, "--port"},
                                            {{"--clients", "5x"}, "--clients"},
                                            {{"--clients", "0"}, "--clients"},
                                            {{"--events", "-1"}, "--events"},
                                            {{"--pid", "999999999"}, "999999999"},
                                            {{"--pid", "self"}, "--pid"},
                                            {{"--clients"}, "--clients"},
                                            {{"--bogus"}, "--bogus"},
                                        });
}

TEST(ListenOptions, AMissingValueIsNamedAsSuchAndBadValuesExit64) {
  // 65536 is the first number above the port range. As the port is given by position, the message
  // must call it PORT, and a third positional argument is named by its own text.
  expectUsageErrors(SEATCAST_LISTEN_EXE, {
                                             {{"--count"}, "--count"},
                                             {{"--count", "0"}, "--count"},
                                             {{"localhost", "65536"}, "PORT"},
                                             {{"--raw", "--json"}, "--raw"},
                                             {{"a", "1", "extra"}, "extra"},
                                         });
  // The one that prompted it: the value's absence is what is reported.
  EXPECT_NE(run({SEATCAST_LISTEN_EXE, "--count"}).output.find("missing"), std::string::npos);
}

TEST(ListenOptions, StateExcludesTheOtherFormatsAndAnUnwritableRecordingExits73) {
  // The last case gives --overwrite alone and expects the message to name --record, the option it
  // depends on.
  expectUsageErrors(SEATCAST_LISTEN_EXE, {
                                             {{"--state", "--json"}, "--state"},
                                             {{"--record"}, "--record"},
                                             {{"--overwrite"}, "--record"},
                                         });
  // The directory does not exist, so creating the file fails whatever rights the test runs with.
  // The expected text stops at the colon and leaves the system's reason open.
  const Outcome unwritable = run({SEATCAST_LISTEN_EXE, "--record", "/nonexistent/dir/rec.jsonl"});
  EXPECT_EQ(unwritable.status, 73);
  EXPECT_NE(unwritable.output.find("cannot write /nonexistent/dir/rec.jsonl: "), std::string::npos)
      << unwritable.output;
}

TEST(PlayOptions, EveryArgumentIsCheckedAndAMissingFileExits66) {
  // A scenario that is there to be read, so that a refusal comes from the options beside it and
  // not from the file.
  const std::string scenario = std::string(SEATCAST_SCENARIOS) + "/source-failure.json";
  // What may be combined depends on the kind of file: --speed 2 is refused with the .json
  // scenario, --control and --judge with a .jsonl recording, and meeting.txt is neither. The test
  // creates no rec.jsonl, yet these cases expect 64 and not the 66 of a missing file, so the
  // options must be judged before the file is opened.
  expectUsageErrors(SEATCAST_PLAY_EXE,
                    {
                        {{}, "FILE"},
                        {{"--port", "65536", scenario}, "--port"},
                        {{"--wait-clients", "-1", scenario}, "--wait-clients"},
                        {{"--speed", "0", "rec.jsonl"}, "--speed"},
                        {{"--speed", "2", scenario}, "--speed"},
                        {{"meeting.txt"}, "meeting.txt"},
                        {{"--bogus", scenario}, "--bogus"},
                        {{"--token-file", "t", scenario}, "--control"},
                        {{"--control", "127.0.0.1:0", "rec.jsonl"}, "--control"},
                        {{"--judge", "rec.jsonl"}, "--judge"},
                        {{"--judge", "--loop", scenario}, "--loop"},
                        {{"--report", "v.json", scenario}, "--judge"},
                        {{"--judge", "--drop-within", "0", scenario}, "--drop-within"},
                        {{"--allow-host", "a", scenario}, "--allow-host"},
                    });
  const Outcome missing = run({SEATCAST_PLAY_EXE, "/nonexistent/meeting.json"});
  EXPECT_EQ(missing.status, 66);
  EXPECT_NE(missing.output.find("cannot read /nonexistent/meeting.json: "), std::string::npos)
      << missing.output;
}

// The server's options: none by default, each one checked, and what goes
// with the control API only with it. None of these reaches port 20000.
TEST(ServerOptions, EveryArgumentIsCheckedAndAUsageErrorExits64NamingIt) {
  // Some options are refused for what is absent and some for their value, and the texts keep the
  // two apart. --log-max-bytes 100000 without --log must say what it "goes" with, while 9 is
  // refused although --log is given. Likewise --session-bytes fails at 1MiB without a source, and
  // at 33MiB with the http source.
  expectUsageErrors(SEATCAST_EXE,
                    {
                        {{"--port", "65536"}, "--port"},
                        {{"--port", "x"}, "--port"},
                        {{"--source", "file"}, "--source"},
                        {{"--source"}, "--source"},
                        {{"--bogus"}, "--bogus"},
                        {{"stray"}, "stray"},
                        {{"--token-file", "t"}, "--token-file"},
                        {{"--control", "127.0.0.1:1"}, "--control"},
                        {{"--source", "stdin", "--allow-host", "a"}, "--allow-host"},
                        {{"--log-max-bytes", "100000"}, "--log-max-bytes goes"},
                        {{"--log-keep", "2"}, "--log-keep goes with --log"},
                        {{"--log", "x", "--log-max-bytes", "9"}, "--log-max-bytes"},
                        {{"--log", "x", "--log-keep", "101"}, "--log-keep"},
                        {{"--uninstall-service", "--port", "1"}, "--port"},
                        // Windows' own; here the systemd unit.
                        {{"--install-service"}, "is for Windows"},
                        {{"--uninstall-service"}, "is for Windows"},
                        {{"--status"}, "--status"},
                        {{"--session-bytes", "1MiB"}, "--session-bytes"},
                        {{"--source", "http", "--session-bytes", "33MiB"}, "--session-bytes"},
                        {{"--source", "http", "--session-bytes", "many"}, "--session-bytes"},
                    });
  // The command line is well formed here and only opening the file fails, hence 74 and not 64.
  const Outcome log = run({SEATCAST_EXE, "--log", "/nonexistent/seatcast.log"});
  EXPECT_EQ(log.status, 74) << log.output;
  EXPECT_NE(log.output.find("--log: open /nonexistent/seatcast.log: No such file or directory"),
            std::string::npos)
      << log.output;
  // A malformed address passes the parsing of options and fails when the control API is to be
  // served, so the status is 1. Port 0 lets the system choose the stream's port, which keeps the
  // run clear of any server already there.
  const Outcome control =
      run({SEATCAST_EXE, "--port", "0", "--source", "http", "--control", "nowhere"});
  EXPECT_EQ(control.status, 1) << control.output;
  EXPECT_NE(control.output.find("❌ Cannot serve the control API: --control nowhere: not "
                                "ADDR:PORT"),
            std::string::npos)
      << control.output;
  // Text without a colon is reported as no ADDR:PORT, but digits alone are taken for a port: 99999
  // is therefore refused for its range, which here includes 0.
  for (const auto& [address, fault] : std::vector<std::pair<std::string, std::string>>{
           {"nowhere", "--status nowhere: not ADDR:PORT"},
           {"99999", "--status 99999: not a port (0 to 65535)"}}) {
    const Outcome status = run({SEATCAST_EXE, "--port", "0", "--status", address});
    EXPECT_EQ(status.status, 1) << status.output;
    EXPECT_NE(status.output.find("❌ Cannot serve the status pages: " + fault), std::string::npos)
        << status.output;
  }
}

TEST(ToolOptions, HelpDocumentsTheExitStatusesAndVersionPrintsTheVersion) {
  for (const std::string tool :
       {SEATCAST_EXE, SEATCAST_BENCH_EXE, SEATCAST_LISTEN_EXE, SEATCAST_PLAY_EXE}) {
    // The four tools share these checks, so a failure has to say which one it came from.
    SCOPED_TRACE(tool);
    const Outcome help = run({tool, "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("Exit status"), std::string::npos);
    EXPECT_NE(help.output.find("64"), std::string::npos);
    const Outcome version = run({tool, "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.output.find(SEATCAST_VERSION), std::string::npos) << version.output;
  }
}

// An unknown option prints what the tool takes, its usage line and every
// option, after the error: each tool parses its command line the one way.
TEST(ToolOptions, AnUnknownOptionPrintsTheUsage) {
  for (const std::string tool :
       {SEATCAST_EXE, SEATCAST_BENCH_EXE, SEATCAST_LISTEN_EXE, SEATCAST_PLAY_EXE}) {
    SCOPED_TRACE(tool);
    const Outcome outcome = run({tool, "--bogus"});
    EXPECT_EQ(outcome.status, 64);
    // The name the tool prints is the last part of its path: "/build/seatcast" gives "seatcast".
    // Without a slash, rfind() returns npos, and adding 1 wraps to 0, which keeps the whole text.
    const std::string name = tool.substr(tool.rfind('/') + 1);
    // A match at position 0 means that the error is the very first line, with nothing printed
    // before it and the usage after it.
    EXPECT_EQ(
        outcome.output.rfind(name + ": The following argument was not expected: --bogus\n", 0), 0u)
        << outcome.output;
    EXPECT_NE(outcome.output.find("Usage: " + name), std::string::npos) << outcome.output;
    // The spaces around the option match its entry in the list of options rather than a mention
    // within a sentence.
    EXPECT_NE(outcome.output.find("  --version "), std::string::npos) << "every option";
  }
  // This option is looked for in the server's usage alone, together with SIZE, the name shown for
  // its value.
  const Outcome server = run({SEATCAST_EXE, "--bogus"});
  EXPECT_NE(server.output.find("  --session-bytes SIZE"), std::string::npos) << server.output;
}
