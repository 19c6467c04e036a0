// seatcast-play --judge over scenarios/judge.json, against a client with one
// fault each (tests/judge/test_client.cpp): each fails its own checks and
// passes those it should, and the sound client passes every one. A client
// that ends each connection at its first frame is blamed for that alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "child_process.h"
#include "test_support.h"

namespace {

struct JudgeCase {
  const char* fault;
  // With "first-frame", the one check it is blamed for: every other check
  // it fails depends on that one.
  std::set<std::string> fails;
  // The checks it must pass. Those after a failure that leaves it without
  // a connection, or with a grown back-off, are left out.
  std::set<std::string> passes;
};

const std::set<std::string> kEveryCheck{"connect",   "split",   "pack",   "unknown-type",
                                        "quiet",     "close",   "no-bom", "odd-length",
                                        "oversized", "restart", "reading"};

// Names a case by its fault in test output.
void PrintTo(const JudgeCase& judged, std::ostream* out) {
  *out << judged.fault;
}

std::set<std::string> everyCheckBut(const std::set<std::string>& but) {
  std::set<std::string> rest;
  for (const std::string& check : kEveryCheck) {
    if (but.count(check) == 0)
      rest.insert(check);
  }
  return rest;
}

std::string nameOf(const testing::TestParamInfo<JudgeCase>& info) {
  std::string name;
  for (const char c : std::string(info.param.fault))
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

class Judged : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judged, FailsItsOwnChecksAndPassesThoseItShould) {
  const JudgeCase& expected = GetParam();
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / ("seatcast-judge-" + std::string(expected.fault) +
                                                "-" + std::to_string(::getpid()) + ".json");
  PlayProcess play(SEATCAST_PLAY_EXE, {"--judge", "--report", report.string(),
                                       std::string(SEATCAST_SCENARIOS) + "/judge.json"});
  ChildProcess client({SEATCAST_TEST_CLIENT_EXE, "--fault", expected.fault, "--for", "90",
                       "127.0.0.1", std::to_string(play.port())});
  // The scenario lasts 54 s once the client is in.
  const std::optional<int> status = play.process().waitExit(std::chrono::seconds(150));
  ASSERT_TRUE(status.has_value()) << "the judged play did not end";
  EXPECT_EQ(*status, expected.fails.empty() ? 0 : 1);

  std::ifstream file(report);
  ASSERT_TRUE(file) << "no report at " << report;
  const nlohmann::json verdicts = nlohmann::json::parse(file, nullptr, false);
  std::filesystem::remove(report);
  ASSERT_TRUE(verdicts.is_object()) << "the report is not JSON";
  EXPECT_EQ(verdicts["passed"], expected.fails.empty());
  std::map<std::string, std::vector<bool>> outcomes;  // "close" comes twice
  std::set<std::string> blamed;                       // failed, and not for want of another check
  std::ostringstream seen;
  for (const nlohmann::json& check : verdicts["checks"]) {
    const std::string name = check["check"].get<std::string>();
    outcomes[name].push_back(check["passed"].get<bool>());
    seen << name << ": " << check["seen"].get<std::string>() << "\n";
    if (check.contains("depends_on")) {
      EXPECT_EQ(check["depends_on"], "first-frame") << name;
      EXPECT_FALSE(check["passed"].get<bool>()) << name << " passed, yet was not judged";
    } else if (!check["passed"].get<bool>()) {
      blamed.insert(name);
    }
  }
  std::set<std::string> judged;
  for (const auto& [check, passed] : outcomes)
    judged.insert(check);
  std::set<std::string> everyCheck = kEveryCheck;
  if (expected.fails.count("first-frame") > 0) {
    everyCheck.insert("first-frame");
    EXPECT_EQ(blamed, std::set<std::string>{"first-frame"}) << seen.str();
    ASSERT_GT(verdicts["checks"].size(), 1u) << seen.str();
    const nlohmann::json& first = verdicts["checks"][1];
    EXPECT_EQ(first["check"], "first-frame") << "not the first verdict after connect";
    EXPECT_NE(first["seen"].get<std::string>().find("closes each connection at its first frame"),
              std::string::npos)
        << first.dump();
    EXPECT_NE(first["sound"].get<std::string>().find("UTF-16LE"), std::string::npos)
        << first.dump();
  } else {
    EXPECT_TRUE(
        std::all_of(verdicts["checks"].begin(), verdicts["checks"].end(),
                    [](const nlohmann::json& check) { return !check.contains("depends_on"); }))
        << "a check left unjudged\n"
        << seen.str();
  }
  EXPECT_EQ(judged, everyCheck) << seen.str();
  for (const std::string& check : expected.fails) {
    const std::vector<bool>& passed = outcomes[check];
    EXPECT_TRUE(std::find(passed.begin(), passed.end(), false) != passed.end())
        << check << " passed\n"
        << seen.str();
  }
  for (const std::string& check : expected.passes) {
    const std::vector<bool>& passed = outcomes[check];
    EXPECT_TRUE(!passed.empty() && std::find(passed.begin(), passed.end(), false) == passed.end())
        << check << " failed\n"
        << seen.str();
  }
}

// A client that never comes fails the first check, and nothing else can be
// judged; a report that cannot be written is an error of its own.
TEST(Judge, NoClientFailsConnectAndAReportThatCannotBeWrittenExits73) {
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() /
      ("seatcast-judge-none-" + std::to_string(::getpid()) + ".json");
  const std::string scenario = std::string(SEATCAST_SCENARIOS) + "/judge.json";
  PlayProcess alone(SEATCAST_PLAY_EXE,
                    {"--judge", "--connect-within", "0.5", "--report", report.string(), scenario});
  ASSERT_EQ(alone.process().waitExit(std::chrono::seconds(30)), 1);
  std::ifstream file(report);
  const nlohmann::json verdicts = nlohmann::json::parse(file, nullptr, false);
  std::filesystem::remove(report);
  ASSERT_TRUE(verdicts.is_object());
  ASSERT_EQ(verdicts["checks"].size(), 1u) << verdicts.dump();
  EXPECT_EQ(verdicts["checks"][0]["check"], "connect");
  EXPECT_EQ(verdicts["checks"][0]["seen"], "no client connected within 0.50 s");

  PlayProcess unwritable(SEATCAST_PLAY_EXE, {"--judge", "--connect-within", "0.5", "--report",
                                             "/nonexistent/verdicts.json", scenario});
  EXPECT_EQ(unwritable.process().waitExit(std::chrono::seconds(30)), 73);
}

INSTANTIATE_TEST_SUITE_P(
    EachFault, Judged,
    testing::Values(
        JudgeCase{"none", {}, kEveryCheck},
        JudgeCase{"read-timeout", {"quiet"}, everyCheckBut({"quiet"})},
        JudgeCase{"no-reconnect",
                  {"close"},
                  {"connect", "split", "pack", "unknown-type", "quiet", "reading"}},
        JudgeCase{"tight-reconnect",
                  {"close", "oversized", "restart"},
                  everyCheckBut({"close", "oversized", "restart"})},
        // Frames written together reach it in one read too, so it drops
        // most connections before a whole frame, and its back-off grows:
        // where it is when a later fault comes is chance.
        JudgeCase{"one-frame-per-read", {"split", "pack"}, {"connect", "reading"}},
        JudgeCase{"reads-on", {"no-bom", "odd-length"}, everyCheckBut({"no-bom", "odd-length"})},
        JudgeCase{"stops-reading", {"reading", "unknown-type"}, {"connect", "split", "pack"}},
        // It takes every document for broken, so every connection ends at
        // its first frame: split, pack, unknown-type and quiet cannot be
        // passed; its back-off and its reading can.
        JudgeCase{"utf-8",
                  {"first-frame", "split", "pack", "unknown-type", "quiet"},
                  {"connect", "restart", "reading"}}),
    nameOf);

}  // namespace
