// The command-line tools as their users meet them: options checked, usage
// errors named and given status 64, --help and --version.
#include <gtest/gtest.h>

#include "child_process.h"
#include "test_support.h"

namespace {

struct Outcome {
  std::optional<int> status;
  std::string output;  // standard output and error
};

Outcome run(std::vector<std::string> command) {
  ChildProcess tool(command, ChildProcess::Output::StandardAndError);
  Outcome outcome;
  while (auto line = tool.readLine(10s))
    outcome.output += *line + "\n";
  outcome.status = tool.waitExit(10s);
  return outcome;
}

// A usage error: what the message must mention, for these arguments.
struct UsageError {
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
    SCOPED_TRACE(outcome.output);
    EXPECT_EQ(outcome.status, 64);
    EXPECT_NE(outcome.output.find(c.named), std::string::npos);
    EXPECT_NE(outcome.output.find("--help"), std::string::npos) << "no pointer to the help";
  }
}

}  // namespace

TEST(BenchOptions, EveryArgumentIsCheckedAndAUsageErrorExits64NamingIt) {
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

TEST(ToolOptions, HelpDocumentsTheExitStatusesAndVersionPrintsTheVersion) {
  for (const std::string tool : {SEATCAST_BENCH_EXE, SEATCAST_LISTEN_EXE}) {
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
