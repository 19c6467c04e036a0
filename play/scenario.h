// Scenarios: scripted meetings for seatcast-play. A scenario says what the
// speaker source returns from when on, and which faults of the transport the
// player shows its clients on the way; the monitoring loop polls it once a
// second, as it polls the simulated seat in seatcast. The file format is
// described in docs/scenario.md:
//   {"steps": [{"at": 0, "speakers": [{"id": 3539, "name": "Ada Byron", ...}]},
//              {"at": 3, "changes": [{"id": 3539, "micOn": false}]},
//              {"at": 4, "fault": "split", "frames": 2},
//              {"at": 6, "error": "conference unit not reachable"},
//              {"at": 9, "speakers": []}],
//    "end": 12}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_fields.h"
#include "result.h"
#include "speaker.h"

// What makes a scenario unplayable beyond the faults of any of our files
// (input_fault.h): an Error of this category names the file and the step.
// The faults of a step's speaker list are speaker_list.h's.
enum class ScenarioFault {
  OneKindOfStep = 1,  // a step needs exactly one of speakers, changes, error, fault
  EndNotAfterLastAt,
  UnknownFault,      // "fault" names no fault the player knows
  UnknownMalformed,  // "kind" names no malformed frame the player knows
  NoFrames,          // split or pack of 0 frames
  NoTime,            // quiet or restart for 0 s
  DuringFault,       // a fault while a quiet or a restart still holds
  BeyondTheEnd,      // a quiet or restart that would outlast the scenario
  UnknownTiming,     // "timing" is neither "poll" nor "live"
};
std::error_code make_error_code(ScenarioFault fault);
template <>
struct std::is_error_code_enum<ScenarioFault> : std::true_type {};

// A fault of the transport, acting on every connected client.
struct TransportFault {
  enum class Kind { Split, Pack, Close, Quiet, Restart, Malformed };
  enum class Frame { OddLength, NoByteOrderMark, Oversized, UnknownType };

  Kind kind = Kind::Split;
  int frames = 0;                      // Split, Pack: how many of the next frames
  bool midFrame = false;               // Close: half-way through the next frame
  double seconds = 0;                  // Quiet, Restart: for how long
  Frame malformed = Frame::OddLength;  // Malformed
  // UnknownType: its payload's size in bytes, even; 0 for the
  // source-failure document. A large one shows whether a client reads.
  std::uint32_t bytes = 0;
};

struct ScenarioStep {
  double at = 0;  // seconds from the start
  // The whole list the source returns, also for a step written as changes.
  std::vector<Speaker> speakers;
  std::optional<std::string> error;     // when set, the source fails with this text
  std::optional<TransportFault> fault;  // when set, the source is left as it was
};

struct Scenario {
  std::vector<ScenarioStep> steps;  // `at` never decreases
  double end = 0;                   // seconds from the start
  // "timing": "live": each step goes out at its time, as a live source's
  // change does, rather than at the first poll after it (once a second).
  bool live = false;
  // Lines for the author that do not stop the play, each naming the step,
  // such as a seat listed twice in one step.
  std::vector<std::string> warnings;
};

// The most a scenario file may hold: far more than any meeting, twice the
// largest session the control API keeps.
inline constexpr std::size_t kMaxScenarioBytes = 64u << 20;

// The scenario in `text`. A fault names `name`, the value's JSON pointer (or
// the line and column of text that is not JSON) and what is wrong, as
// "meeting.json: /steps/2/at: earlier than the one before". A step's
// `changes` are applied to the speakers of the last step before it that has
// speakers (none before the first), so every step holds its whole list.
Result<Scenario> parseScenario(std::string_view text, const std::string& name);

// A transport fault as the control API takes it: a scenario's fault step
// without its "at", {"fault": "split", "frames": 3}.
Result<TransportFault> readTransportFault(const JsonField& field);

// The fault as a scenario writes it, without its "at".
nlohmann::ordered_json faultJson(const TransportFault& fault);

// What the source returns `elapsed` seconds after the start: the speakers of
// the last step with speakers or an error whose `at` has been reached, or its
// failure; an empty list before the first. Fault steps are not the source's.
SpeakersResult pollScenario(const Scenario& scenario, double elapsed);

// A time in seconds as a scenario writes it, and as the player's log and
// verdicts give it: "12", "2.5".
std::string secondsText(double seconds);

// The steps as the player takes them, one or more lines each: the pointer of
// the step, its time, and its whole speaker list (one speaker a line, as
// JSON), its failure or its fault; then the end.
std::string stepsText(const Scenario& scenario);
