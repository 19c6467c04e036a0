// Scenarios: scripted meetings for seatcast-play. A scenario says what the
// speaker source returns from when on; the monitoring loop polls it once a
// second, as it polls the simulated seat in seatcast. The file format is
// described in docs/scenario.md:
//   {"steps": [{"at": 0, "speakers": [{"id": 3539, "name": "Ada Byron", ...}]},
//              {"at": 6, "error": "conference unit not reachable"},
//              {"at": 9, "speakers": []}],
//    "end": 12}
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "result.h"
#include "speaker.h"

// What makes a scenario unplayable beyond the faults of any of our files
// (input_fault.h): an Error of this category names the file and the step.
enum class ScenarioFault {
  EitherSpeakersOrError = 1,  // a step needs exactly one of them
};
std::error_code make_error_code(ScenarioFault fault);
template <>
struct std::is_error_code_enum<ScenarioFault> : std::true_type {};

struct ScenarioStep {
  double at = 0;  // seconds from the start
  std::vector<Speaker> speakers;
  std::optional<std::string> error;  // when set, the source fails with this text
};

struct Scenario {
  std::vector<ScenarioStep> steps;  // `at` never decreases
  double end = 0;                   // seconds from the start
};

// The scenario in `text`. A fault names `name`, the value's JSON pointer (or
// the line and column of text that is not JSON) and what is wrong, as
// "meeting.json: /steps/2/at: earlier than the one before".
Result<Scenario> parseScenario(std::string_view text, const std::string& name);

// What the source returns `elapsed` seconds after the start: the speakers of
// the last step whose `at` has been reached, or its failure; an empty list
// before the first step.
SpeakersResult pollScenario(const Scenario& scenario, double elapsed);
