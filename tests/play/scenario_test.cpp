#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "input_fault.h"
#include "platform.h"
#include "scenario.h"

namespace {

// A scenario of one step with one speaker whose JSON is `speaker`.
std::string withSpeaker(const std::string& speaker) {
  return R"({"steps": [{"at": 0, "speakers": [)" + speaker + "]}]}";
}

const std::string kSpeaker =
    R"({"id": 3539, "name": "Ada", "seatName": "A05", "prio": false, "prioOn": true, "participantId": -1, "micOn": true})";

}  // namespace

TEST(Scenario, ReadsStepsSpeakersFailuresAndTheEnd) {
  const auto scenario = parseScenario(R"({"description": "two steps", "steps": [
      {"at": 0, "speakers": [)" + kSpeaker +
                                          R"(]},
      {"at": 6.5, "error": "conference unit not reachable"},
      {"at": 9, "speakers": []}]})",
                                      "s.json");
  ASSERT_TRUE(scenario) << describe(scenario.error());
  ASSERT_EQ(scenario->steps.size(), 3u);
  EXPECT_EQ(scenario->steps[0].speakers,
            (std::vector<Speaker>{{3539, "Ada", "A05", false, true, -1, true}}));
  EXPECT_FALSE(scenario->steps[0].error);
  EXPECT_EQ(scenario->steps[1].at, 6.5);
  EXPECT_EQ(scenario->steps[1].error, "conference unit not reachable");
  EXPECT_TRUE(scenario->steps[2].speakers.empty());
  EXPECT_EQ(scenario->end, 11) << "the last step plus 2 s unless given";

  const auto ending =
      parseScenario(R"({"steps": [{"at": 1, "speakers": []}], "end": 30})", "s.json");
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->end, 30);
}

TEST(Scenario, EachFaultNamesTheValueByItsPointer) {
  struct Case {
    std::string text;
    std::string where;
    std::error_code fault;
  };
  const Case cases[] = {
      {R"({"steps": [}")", "s.json: column 12", InputFault::Malformed},
      {"{\"steps\": [\n  {\"at\": 0,, \"speakers\": []}]}", "s.json: line 2, column 12",
       InputFault::Malformed},
      {R"({"steps": [{"at": 0, "speakers": [)", "s.json", InputFault::Truncated},
      {R"({"steps": [], "speed": 2})", "s.json: /speed", InputFault::UnknownKey},
      {R"({"end": 3})", "s.json: /steps", InputFault::MissingKey},
      {R"({"steps": {}})", "s.json: /steps", InputFault::NotAList},
      {R"({"steps": [{"speakers": []}]})", "s.json: /steps/0/at", InputFault::MissingKey},
      {R"({"steps": [{"at": "0", "speakers": []}]})", "s.json: /steps/0/at",
       InputFault::NotANumber},
      {R"({"steps": [{"at": 0}]})", "s.json: /steps/0", ScenarioFault::EitherSpeakersOrError},
      {R"({"steps": [{"at": 0, "speakers": [], "error": "x"}]})", "s.json: /steps/0",
       ScenarioFault::EitherSpeakersOrError},
      {R"({"steps": [{"at": 0, "error": 5}]})", "s.json: /steps/0/error", InputFault::NotAString},
      {R"({"steps": [{"at": 2, "speakers": []}, {"at": 1, "speakers": []}]})",
       "s.json: /steps/1/at", InputFault::OutOfOrder},
      {R"({"steps": [{"at": 2, "speakers": []}], "end": 2})", "s.json: /end",
       InputFault::OutOfRange},
      {R"({"steps": [{"at": -1, "speakers": []}]})", "s.json: /steps/0/at", InputFault::OutOfRange},
      {withSpeaker(
           R"({"id": 1, "name": "A", "seatName": "A", "prio": false, "prioOn": false, "participantId": 0})"),
       "s.json: /steps/0/speakers/0/micOn", InputFault::MissingKey},
      {withSpeaker(
           R"({"id": 1, "name": "A", "seat": "A", "seatName": "A", "prio": false, "prioOn": false, "participantId": 0, "micOn": true})"),
       "s.json: /steps/0/speakers/0/seat", InputFault::UnknownKey},
      {withSpeaker(
           R"({"id": 1, "name": "A", "seatName": "A", "prio": false, "prioOn": false, "participantId": 0, "micOn": "yes"})"),
       "s.json: /steps/0/speakers/0/micOn", InputFault::NotABoolean},
      {withSpeaker(
           R"({"id": 1.5, "name": "A", "seatName": "A", "prio": false, "prioOn": false, "participantId": 0, "micOn": true})"),
       "s.json: /steps/0/speakers/0/id", InputFault::NotAWholeNumber},
      {withSpeaker(
           R"({"id": 1, "name": null, "seatName": "A", "prio": false, "prioOn": false, "participantId": 0, "micOn": true})"),
       "s.json: /steps/0/speakers/0/name", InputFault::NotAString},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto scenario = parseScenario(c.text, "s.json");
    ASSERT_FALSE(scenario);
    EXPECT_EQ(scenario.error().operation, c.where);
    EXPECT_EQ(scenario.error().code, c.fault);
  }
}

TEST(Scenario, ThePollGivesTheLastStepReachedAndItsFailureAsItsOwnText) {
  const auto scenario = parseScenario(R"({"steps": [
      {"at": 1, "speakers": [)" + kSpeaker +
                                          R"(]},
      {"at": 3, "error": "conference unit not reachable"},
      {"at": 5, "speakers": []}]})",
                                      "s.json");
  ASSERT_TRUE(scenario);
  EXPECT_EQ(*pollScenario(*scenario, 0.5), std::vector<Speaker>{}) << "before the first step";
  EXPECT_EQ(pollScenario(*scenario, 1)->size(), 1u) << "a step counts from its own time";
  EXPECT_EQ(pollScenario(*scenario, 2.9)->size(), 1u);
  const SpeakersResult failed = pollScenario(*scenario, 3.2);
  ASSERT_FALSE(failed);
  EXPECT_EQ(describe(failed.error()), "conference unit not reachable");
  EXPECT_EQ(*pollScenario(*scenario, 99), std::vector<Speaker>{});
}

TEST(Scenario, TheExamplesShippedWithTheProgramAreValid) {
  std::size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SEATCAST_SCENARIOS)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto scenario = parseScenario(text.str(), entry.path().filename().string());
    EXPECT_TRUE(scenario) << describe(scenario.error());
    ++found;
  }
  EXPECT_EQ(found, 4u);
}
