/*
 * Checks the scenario reader end to end: JSON text goes into parseScenario, and the tests look at
 * the steps, the end time, the warnings or the error that come back. The accepted scenarios are
 * then polled at chosen times, or written out with stepsText, to show what a reader of the source
 * would see. Refusals are tested by tables of inputs, first by place and error code, later by the
 * whole message that describe gives. The JSON helpers and the Speaker helper must agree on their
 * fixed fields, since expected lists are compared whole. The tests share constants and helpers but
 * no changing state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "documents.h"
#include "frame.h"
#include "input_fault.h"
#include "platform.h"
#include "scenario.h"
#include "speaker_list.h"
#include "utf16.h"

namespace {

// A scenario of one step with one speaker whose JSON is `speaker`.
std::string withSpeaker(const std::string& speaker) {
  // The speaker lands at /steps/0/speakers/0, the pointer the fault table expects. The text is
  // pasted in as it is, so a caller can pass a speaker with missing, extra or wrongly typed keys.
  return R"({"steps": [{"at": 0, "speakers": [)" + speaker + "]}]}";
}

// prio and prioOn differ on purpose of the comparison: a reader that swapped the two would fail
// the test that compares the whole Speaker. The participantId of -1 also shows that a negative
// number is accepted there.
const std::string kSpeaker =
    R"({"id": 3539, "name": "Ada", "seatName": "A05", "prio": false, "prioOn": true, "participantId": -1, "micOn": true})";

}  // namespace

// Reads one step of each of three forms, a filled list, a failure and an empty list, and compares
// what was stored. The second half covers a given end in place of the derived one.
TEST(Scenario, ReadsStepsSpeakersFailuresAndTheEnd) {
  const auto scenario = parseScenario(R"({"description": "two steps", "steps": [
      {"at": 0, "speakers": [)" + kSpeaker +
                                          R"(]},
      {"at": 6.5, "error": "conference unit not reachable"},
      {"at": 9, "speakers": []}]})",
                                      "s.json");
  // An assertion that ends the test here keeps the lines below from reading a scenario that does
  // not exist. The streamed describe is evaluated only when the check fails, which is when there
  // is an error to read.
  ASSERT_TRUE(scenario) << describe(scenario.error());
  // Guards the indexing below: steps[2] would be out of bounds on a shorter list.
  ASSERT_EQ(scenario->steps.size(), 3u);
  // The values are positional: id, name, seat name, prio, prioOn, participant, microphone.
  // Reordering Speaker's fields would change what this expects.
  EXPECT_EQ(scenario->steps[0].speakers,
            (std::vector<Speaker>{{3539, "Ada", "A05", false, true, -1, true}}));
  EXPECT_FALSE(scenario->steps[0].error);
  // Exact comparison is fine here because 6.5 has an exact binary form.
  EXPECT_EQ(scenario->steps[1].at, 6.5);
  EXPECT_EQ(scenario->steps[1].error, "conference unit not reachable");
  EXPECT_TRUE(scenario->steps[2].speakers.empty());
  // The last step is at 9, so the derived end is 9 + 2 = 11.
  EXPECT_EQ(scenario->end, 11) << "the last step plus 2 s unless given";

  // Without the key the end would be 1 + 2 = 3, so 30 can come only from the file.
  const auto ending =
      parseScenario(R"({"steps": [{"at": 1, "speakers": []}], "end": 30})", "s.json");
  ASSERT_TRUE(ending);
  EXPECT_EQ(ending->end, 30);
}

// Each row is refused for one fault, and both the place and the code must match. The place is the
// file name followed by a JSON pointer once the text parses, or by a line and column when it does
// not.
TEST(Scenario, EachFaultNamesTheValueByItsPointer) {
  struct Case {
    std::string text;
    std::string where;
    // A std::error_code lets one table hold values of both InputFault and ScenarioFault, as each
    // enum converts to it. Comparison then covers the category as well as the number.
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
      {R"({"steps": [{"at": 0}]})", "s.json: /steps/0", ScenarioFault::OneKindOfStep},
      {R"({"steps": [{"at": 0, "speakers": [], "error": "x"}]})", "s.json: /steps/0",
       ScenarioFault::OneKindOfStep},
      {R"({"steps": [{"at": 0, "error": 5}]})", "s.json: /steps/0/error", InputFault::NotAString},
      {R"({"steps": [{"at": 2, "speakers": []}, {"at": 1, "speakers": []}]})",
       "s.json: /steps/1/at", InputFault::OutOfOrder},
      {R"({"steps": [{"at": 2, "speakers": []}], "end": 2})", "s.json: /end",
       ScenarioFault::EndNotAfterLastAt},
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
  // The assertion inside the loop leaves the whole test at the first row that parses, so later
  // rows are not run then; a wrong place or code is reported and the loop goes on.
  for (const Case& c : cases) {
    // Adds the input to any failure message below, without which a failing row could not be told
    // from the others.
    SCOPED_TRACE(c.text);
    const auto scenario = parseScenario(c.text, "s.json");
    ASSERT_FALSE(scenario);
    EXPECT_EQ(scenario.error().operation, c.where);
    EXPECT_EQ(scenario.error().code, c.fault);
  }
}

// Polls one scenario at times around its steps at 1, 3 and 5. A poll depends on the scenario and
// the time passed in, so the times need no running clock.
TEST(Scenario, ThePollGivesTheLastStepReachedAndItsFailureAsItsOwnText) {
  const auto scenario = parseScenario(R"({"steps": [
      {"at": 1, "speakers": [)" + kSpeaker +
                                          R"(]},
      {"at": 3, "error": "conference unit not reachable"},
      {"at": 5, "speakers": []}]})",
                                      "s.json");
  ASSERT_TRUE(scenario);
  // Before the first step the poll succeeds with an empty list; it is not a failure.
  EXPECT_EQ(*pollScenario(*scenario, 0.5), std::vector<Speaker>{}) << "before the first step";
  EXPECT_EQ(pollScenario(*scenario, 1)->size(), 1u) << "a step counts from its own time";
  // 2.9 is still short of the step at 3, so the list from the step at 1 holds.
  EXPECT_EQ(pollScenario(*scenario, 2.9)->size(), 1u);
  // Kept in a variable because both the check and the error's text are read from the same result.
  const SpeakersResult failed = pollScenario(*scenario, 3.2);
  ASSERT_FALSE(failed);
  // The text comes back bare, without the file name or pointer that parse errors carry.
  EXPECT_EQ(describe(failed.error()), "conference unit not reachable");
  // The derived end is 5 + 2 = 7, so 99 shows that the last step still holds after the end.
  EXPECT_EQ(*pollScenario(*scenario, 99), std::vector<Speaker>{});
}

// Parses each entry of the directory that SEATCAST_SCENARIOS names. The iterator does not descend
// into subdirectories, and nothing filters by extension, so any other file placed there is parsed
// as a scenario too.
TEST(Scenario, TheExamplesShippedWithTheProgramAreValid) {
  std::size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(SEATCAST_SCENARIOS)) {
    SCOPED_TRACE(entry.path().string());
    // Binary mode hands the parser the bytes as they are on disk, with no line-end translation on
    // platforms that do it.
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const auto scenario = parseScenario(text.str(), entry.path().filename().string());
    // A check that does not stop the test, so one run reports all the invalid examples.
    EXPECT_TRUE(scenario) << describe(scenario.error());
    ++found;
  }
  // An empty or wrong directory would otherwise pass, as the loop would check nothing. Adding or
  // removing an example means changing this number.
  EXPECT_EQ(found, 7u);
}

namespace {

// A speaker's JSON with its seat, participant and microphone.
std::string speakerJSON(std::int64_t id, const std::string& seat, bool micOn) {
  // The name "N", both priority flags and participant 7 are fixed and must stay equal to those in
  // speaker() below, or the list comparisons fail. The seat is pasted in without escaping, so a
  // quote or backslash in it would be read as JSON syntax.
  return R"({"id": )" + std::to_string(id) + R"(, "name": "N", "seatName": ")" + seat +
         R"(", "prio": false, "prioOn": false, "participantId": 7, "micOn": )" +
         (micOn ? "true" : "false") + "}";
}

// The expected value for what speakerJSON writes with the same three arguments.
Speaker speaker(std::int64_t id, const std::string& seat, bool micOn) {
  return Speaker{id, "N", seat, false, false, 7, micOn};
}

}  // namespace

// A step of changes is the list before it with the changes applied, in
// order; the player sees whole lists only.
TEST(Scenario, ChangesAreAppliedToTheListOfTheStepWithSpeakersBeforeThem) {
  // The starting list for each row: seat 1 "A" with its microphone on, then seat 2 "B" with it
  // off. The rows' steps are appended after it, so they must begin later than or at 0.
  const std::string first = R"({"at": 0, "speakers": [)" + speakerJSON(1, "A", true) + ", " +
                            speakerJSON(2, "B", false) + "]}";
  struct Case {
    std::string name;
    std::string steps;  // after the first
    std::vector<Speaker> last;
  };
  // Order matters in both the changes and the result. In the remove-and-add row the list goes from
  // 1, 2 to 2 and then to 2, 1, so seat 1 comes back at the end and not in its old place. In the
  // row with a failure and a fault, the change at 3 starts from the list at 0, since neither step
  // between them has a list of its own. Keys left out of a change keep their values.
  const Case cases[] = {
      {"keys of one seat",
       R"({"at": 1, "changes": [{"id": 2, "micOn": true, "seatName": "B2"}]})",
       {speaker(1, "A", true), speaker(2, "B2", true)}},
      {"a seat added at the end",
       R"({"at": 1, "changes": [{"add": )" + speakerJSON(3, "C", true) + "}]}",
       {speaker(1, "A", true), speaker(2, "B", false), speaker(3, "C", true)}},
      {"a seat removed", R"({"at": 1, "changes": [{"remove": 1}]})", {speaker(2, "B", false)}},
      {"in order: removed, then added again at the end",
       R"({"at": 1, "changes": [{"remove": 1}, {"add": )" + speakerJSON(1, "A", false) + "}]}",
       {speaker(2, "B", false), speaker(1, "A", false)}},
      {"on the list before a failure and a fault",
       R"({"at": 1, "error": "down"}, {"at": 2, "fault": "pack", "frames": 2},)"
       R"({"at": 3, "changes": [{"id": 1, "micOn": false}]})",
       {speaker(1, "A", false), speaker(2, "B", false)}},
      {"one after the other",
       R"({"at": 1, "changes": [{"id": 1, "micOn": false}]}, {"at": 2, "changes": [{"remove": 2}]})",
       {speaker(1, "A", false)}},
      {"no changes",
       R"({"at": 1, "changes": []})",
       {speaker(1, "A", true), speaker(2, "B", false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scenario = parseScenario(R"({"steps": [)" + first + ", " + c.steps + "]}", "s.json");
    ASSERT_TRUE(scenario) << describe(scenario.error());
    // Looks at the stored step first and then, below, at the same list through the poll. The
    // latest step in the table is at 3, so 99 is past them all.
    EXPECT_EQ(scenario->steps.back().speakers, c.last);
    EXPECT_EQ(*pollScenario(*scenario, 99), c.last);
  }
  // With no step before it, an add is the change that can succeed; a removal here is refused, as a
  // row of the next test shows.
  const auto fromNothing = parseScenario(
      R"({"steps": [{"at": 0, "changes": [{"add": )" + speakerJSON(5, "E", true) + "}]}]}",
      "s.json");
  ASSERT_TRUE(fromNothing) << describe(fromNothing.error());
  EXPECT_EQ(fromNothing->steps[0].speakers, std::vector<Speaker>{speaker(5, "E", true)})
      << "the first step's changes apply to an empty list";
}

// Every input that cannot be served faithfully, through the loader, with
// the whole message seatcast-play prints for it.
TEST(Scenario, InputThatCannotBeServedFaithfullyIsRefusedWithItsPlaceAndFault) {
  const std::string one = speakerJSON(1, "A", true);
  // The name goes into the JSON unescaped, so a row can pass either a JSON escape, written with a
  // doubled backslash in C++, or raw UTF-8 bytes. The two ways reach the character check by
  // different paths through the parser.
  const auto withSeatName = [](const std::string& name) {
    return R"({"steps": [{"at": 0, "speakers": [{"id": 1, "name": "N", "seatName": ")" + name +
           R"(", "prio": false, "prioOn": false, "participantId": 7, "micOn": true}]}]})";
  };
  // The id is text and not an integer because the rows need numbers that std::int64_t cannot hold.
  const auto withId = [](const std::string& id) {
    return R"({"steps": [{"at": 0, "speakers": [{"id": )" + id +
           R"(, "name": "N", "seatName": "A", "prio": false, "prioOn": false, "participantId": 7, "micOn": true}]}]})";
  };
  // A seat name whose seat document alone is over 16 MiB; and a list whose
  // discussion document is, each seat being small.
  std::string many;
  // Each seat name is 200 characters, 400 bytes in UTF-16, so the names alone come to 10,000,000
  // bytes if written once each; the rest of each seat's record takes the document over 16,777,216.
  // The ids all differ, so no seat is listed twice.
  for (int i = 0; i < 25000; ++i)
    many += (i ? ", " : "") + speakerJSON(i, std::string(200, 'S'), true);
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // The id rows step through the ways a number can miss a signed 64-bit value: 2^63 is one too
  // many, 2^64 - 1 would become -1 if merely cast, and 2^65 does not fit unsigned either. The
  // UTF-16 rows give their length because the text holds zero bytes, at which a plain literal
  // would be cut. 9 MiB of "x" doubles to 18 MiB in UTF-16. The size 16777218 is even, so it fails
  // for being over the limit and not for being odd. A restart at 0 for 3 s covers the step at 2.
  const Case cases[] = {
      // Numbers and times.
      {"a time beyond a double", R"({"steps": [{"at": 1e400, "speakers": []}]})",
       "s.json: /steps/0/at: out of range"},
      {"a time beyond a year", R"({"steps": [{"at": 0, "speakers": []}], "end": 1e10})",
       "s.json: /end: later than a year (31536000 s), the latest time a file may name"},
      {"a time just beyond a year", R"({"steps": [{"at": 31536000.5, "speakers": []}]})",
       "s.json: /steps/0/at: later than a year (31536000 s), the latest time a file may name"},
      {"an id of 2^63", withId("9223372036854775808"),
       "s.json: /steps/0/speakers/0/id: out of range"},
      {"an id of 2^64 - 1", withId("18446744073709551615"),
       "s.json: /steps/0/speakers/0/id: out of range"},
      {"an id beyond 64 bits", withId("36893488147419103232"),
       "s.json: /steps/0/speakers/0/id: out of range"},
      {"an id below -2^63", withId("-9223372036854775809"),
       "s.json: /steps/0/speakers/0/id: out of range"},
      {"a participant beyond 64 bits",
       R"({"steps": [{"at": 0, "changes": [{"add": )" + one +
           R"(}, {"id": 1, "participantId": 9223372036854775808}]}]})",
       "s.json: /steps/0/changes/1/participantId: out of range"},
      // Text XML cannot carry.
      {"U+0001", withSeatName("A\\u0001"),
       "s.json: /steps/0/speakers/0/seatName: U+0001: a character XML 1.0 cannot carry"},
      {"U+0000", withSeatName("\\u0000"),
       "s.json: /steps/0/speakers/0/seatName: U+0000: a character XML 1.0 cannot carry"},
      {"ESC", withSeatName("\\u001b[31m"),
       "s.json: /steps/0/speakers/0/seatName: U+001B: a character XML 1.0 cannot carry"},
      {"U+FFFE", withSeatName("\xEF\xBF\xBE"),
       "s.json: /steps/0/speakers/0/seatName: U+FFFE: a character XML 1.0 cannot carry"},
      {"U+FFFF in the speaker's name",
       R"({"steps": [{"at": 0, "speakers": [{"id": 1, "name": "\uffff", "seatName": "A", "prio": false, "prioOn": false, "participantId": 7, "micOn": true}]}]})",
       "s.json: /steps/0/speakers/0/name: U+FFFF: a character XML 1.0 cannot carry"},
      {"a line break in a failure", R"({"steps": [{"at": 0, "error": "down\nup"}]})",
       "s.json: /steps/0/error: U+000A: a control character, which a log line cannot carry"},
      // Sizes.
      {"a seat name of 9 MiB", withSeatName(std::string(9 << 20, 'x')),
       "s.json: /steps/0: the seat document of seat 1 would be N bytes: over 16 MiB "
       "(16777216 bytes), the most a client accepts"},
      {"25,000 speakers", R"({"steps": [{"at": 0, "speakers": [)" + many + "]}]}",
       "s.json: /steps/0: the discussion document would be N bytes: over 16 MiB "
       "(16777216 bytes), the most a client accepts"},
      // Keys and texts.
      {"a key given twice", R"({"steps": [{"at": 0, "at": 1, "speakers": []}]})",
       "s.json: /steps/0/at: given twice"},
      {"a key given twice at the top", R"({"steps": [], "steps": []})",
       "s.json: /steps: given twice"},
      {"an empty failure", R"({"steps": [{"at": 0, "error": ""}]})",
       "s.json: /steps/0/error: empty: a failure needs a text"},
      {"a step of no kind", R"({"steps": [{"at": 0}]})",
       R"(s.json: /steps/0: needs exactly one of "speakers", "changes", "error" or "fault")"},
      {"an end before the last step", R"({"steps": [{"at": 4, "speakers": []}], "end": 3})",
       R"(s.json: /end: not later than the last step's "at")"},
      {"UTF-16", std::string("\xFF\xFE{\0}\0", 6), "s.json: UTF-16 text: the file must be UTF-8"},
      {"UTF-16 without its mark", std::string("{\0}\0", 4),
       "s.json: UTF-16 text: the file must be UTF-8"},
      // Changes.
      {"a change to a seat that is not there",
       R"({"steps": [{"at": 0, "speakers": [)" + one +
           R"(]}, {"at": 1, "changes": [{"id": 2, "micOn": false}]}]})",
       "s.json: /steps/1/changes/0: seat 2: not in the list before this step"},
      {"a removal of a seat that is not there",
       R"({"steps": [{"at": 0, "changes": [{"remove": 3539}]}]})",
       "s.json: /steps/0/changes/0: seat 3539: not in the list before this step"},
      {"a change of two kinds", R"({"steps": [{"at": 0, "changes": [{"remove": 1, "id": 1}]}]})",
       R"(s.json: /steps/0/changes/0: needs exactly one of "id", "add" or "remove")"},
      {"a change of an unknown key",
       R"({"steps": [{"at": 0, "speakers": [)" + one +
           R"(]}, {"at": 1, "changes": [{"id": 1, "mic": false}]}]})",
       "s.json: /steps/1/changes/0/mic: unknown key; the keys known here: id, name, seatName, "
       "prio, prioOn, participantId, micOn"},
      {"an added speaker without a key",
       R"({"steps": [{"at": 0, "changes": [{"add": {"id": 1}}]}]})",
       "s.json: /steps/0/changes/0/add/name, /steps/0/changes/0/add/seatName, "
       "/steps/0/changes/0/add/prio, /steps/0/changes/0/add/prioOn, "
       "/steps/0/changes/0/add/participantId, /steps/0/changes/0/add/micOn: missing"},
      // Faults.
      {"an unknown fault", R"({"steps": [{"at": 0, "fault": "drop"}]})",
       "s.json: /steps/0/fault: not a fault: split, pack, close, quiet, restart or malformed"},
      {"an unknown malformed frame",
       R"({"steps": [{"at": 0, "fault": "malformed", "kind": "short"}]})",
       "s.json: /steps/0/kind: not a malformed frame: odd-length, no-bom, oversized or "
       "unknown-type"},
      {"a size for a frame that has none",
       R"({"steps": [{"at": 0, "fault": "malformed", "kind": "odd-length", "bytes": 8}]})",
       "s.json: /steps/0/bytes: unknown key"},
      {"an odd size",
       R"({"steps": [{"at": 0, "fault": "malformed", "kind": "unknown-type", )"
       R"("bytes": 7}]})",
       "s.json: /steps/0/bytes: out of range"},
      {"a size over 16 MiB",
       R"({"steps": [{"at": 0, "fault": "malformed", "kind": "unknown-type", )"
       R"("bytes": 16777218}]})",
       "s.json: /steps/0/bytes: out of range"},
      {"a split of no frames", R"({"steps": [{"at": 0, "fault": "split", "frames": 0}]})",
       "s.json: /steps/0/frames: not 1 frame or more"},
      {"a pack without its count", R"({"steps": [{"at": 0, "fault": "pack"}]})",
       "s.json: /steps/0/frames: missing"},
      {"a key of another fault",
       R"({"steps": [{"at": 0, "fault": "quiet", "seconds": 1, "frames": 2}]})",
       "s.json: /steps/0/frames: unknown key; the keys known here: at, fault, seconds"},
      {"a quiet of no time", R"({"steps": [{"at": 0, "fault": "quiet", "seconds": 0}]})",
       "s.json: /steps/0/seconds: not more than 0 s"},
      {"a fault during a restart",
       R"({"steps": [{"at": 0, "fault": "restart", "seconds": 3}, {"at": 2, "fault": "close"}]})",
       "s.json: /steps/1/at: during the quiet or the restart of a step before it"},
      {"a quiet beyond the end",
       R"({"steps": [{"at": 0, "fault": "quiet", "seconds": 5}], "end": 4})",
       "s.json: /steps/0/seconds: lasts beyond the scenario's end"},
      {"a fault and speakers in one step",
       R"({"steps": [{"at": 0, "fault": "close", "speakers": []}]})",
       R"(s.json: /steps/0: needs exactly one of "speakers", "changes", "error" or "fault")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto scenario = parseScenario(c.text, "s.json");
    ASSERT_FALSE(scenario);
    // A copy, since the size in it may be replaced before the comparison.
    std::string message = describe(scenario.error());
    // A document's size is given as "N", and must be over the limit.
    if (const auto size = message.find(" would be "); size != std::string::npos) {
      // " would be " is 10 characters long, so this is the position of the first digit; the number
      // runs to the next space.
      const std::size_t digits = size + 10;
      const std::size_t end = message.find(' ', digits);
      // 16u << 20 is 16,777,216. The bound is strict because a document of exactly that size is
      // allowed.
      EXPECT_GT(std::stoull(message.substr(digits, end - digits)), 16u << 20);
      // With the number replaced, the table does not depend on the exact length of the generated
      // XML, which changes whenever its wording does.
      message.replace(digits, end - digits, "N");
    }
    EXPECT_EQ(message, c.message);
  }
}

// The size a step's documents are checked by is the size of the payload
// the server makes of them, also for characters beyond U+FFFF, which take
// two UTF-16 code units.
TEST(Scenario, ADocumentJustOverTheLimitIsRefusedAndOneAtItIsServed) {
  // Builds the longest seat name that still fits, then adds one emoji. The seat document's size is
  // worked out here with the same seatXMLText and toUTF16LEString that the test takes as the
  // measure, and the parser must draw its line at the same place.
  const Speaker probe{1, "N", "🎤", false, false, 7, true};
  // The stamp is part of the document, so its length counts: a longer or shorter one would move
  // the computed boundary.
  const std::string stamp = "2026-12-15T11:31:00.1716651+00:00";
  // The probe's name is one emoji, which takes 8 bytes in the document; subtracting them leaves
  // the size of everything else.
  const std::size_t emptySeat = toUTF16LEString(seatXMLText(probe, false, stamp)).size() - 8;
  // Each emoji is two code units, four bytes of payload, named twice in the
  // seat document: 8 bytes per emoji.
  const std::size_t fit = (kMaxPayloadBytes - emptySeat) / 8;
  std::string name;
  for (std::size_t i = 0; i < fit; ++i)
    name += "🎤";
  Speaker largest = probe;
  largest.SeatName = name;
  // Proves the arithmetic before the parser is asked. If the seat name came to be written once or
  // three times in the document, one of these two assertions would fail and point here, not at the
  // parser.
  ASSERT_LE(toUTF16LEString(seatXMLText(largest, false, stamp)).size(), kMaxPayloadBytes);
  largest.SeatName += "🎤";
  ASSERT_GT(toUTF16LEString(seatXMLText(largest, false, stamp)).size(), kMaxPayloadBytes);
  // The other fields must equal the probe's, or the parsed speaker's document would have a
  // different size from the one measured above.
  const auto withName = [](const std::string& seatName) {
    return R"({"steps": [{"at": 0, "speakers": [{"id": 1, "name": "N", "seatName": ")" + seatName +
           R"(", "prio": false, "prioOn": false, "participantId": 7, "micOn": true}]}]})";
  };
  // The same name as measured, without the extra emoji that was added to largest afterwards.
  const auto fits = parseScenario(withName(name), "s.json");
  EXPECT_TRUE(fits) << describe(fits.error());
  const auto over = parseScenario(withName(name + "🎤"), "s.json");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, make_error_code(ListFault::TooLarge));
}

// Reads each kind of transport fault, with its own parameter, and then checks that polling passes
// over them.
TEST(Scenario, FaultStepsAreReadAndLeaveTheSourceAsItWas) {
  // The times also test the edges of the order rule. Two steps may share a time, as at 1 and at 2.
  // The quiet lasts from 3 to 5.5, before the restart at 6, and the restart ends at 8, exactly
  // when the next step begins, which is allowed.
  const auto scenario = parseScenario(R"({"steps": [
      {"at": 0, "speakers": [)" + speakerJSON(1, "A", true) +
                                          R"(]},
      {"at": 1, "fault": "split", "frames": 3},
      {"at": 1, "fault": "pack", "frames": 2},
      {"at": 2, "fault": "close", "midFrame": true},
      {"at": 2, "fault": "close"},
      {"at": 3, "fault": "quiet", "seconds": 2.5},
      {"at": 6, "fault": "restart", "seconds": 2},
      {"at": 8, "fault": "malformed", "kind": "no-bom"}]})",
                                      "s.json");
  ASSERT_TRUE(scenario) << describe(scenario.error());
  using Kind = TransportFault::Kind;
  // The number is whichever parameter the kind has: frames for Split and Pack, midFrame as 1 or 0
  // for Close, seconds for the others. Malformed has no duration, so its seconds stay 0.
  const std::vector<std::pair<Kind, double>> kinds{
      {Kind::Split, 3},   {Kind::Pack, 2},    {Kind::Close, 1},    {Kind::Close, 0},
      {Kind::Quiet, 2.5}, {Kind::Restart, 2}, {Kind::Malformed, 0}};
  ASSERT_EQ(scenario->steps.size(), 8u);
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(i);
    // Step 0 holds the speakers, so the first fault is at index 1. The size check above keeps the
    // last index, 7, in range.
    const auto& fault = scenario->steps[i + 1].fault;
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->kind, kinds[i].first);
    // The branches are a count, a flag and a time; stored as a double, they can all be compared
    // with the one column of the table.
    const double value = fault->kind == Kind::Split || fault->kind == Kind::Pack ? fault->frames
                         : fault->kind == Kind::Close                            ? fault->midFrame
                                                                                 : fault->seconds;
    EXPECT_EQ(value, kinds[i].second);
  }
  // The kind of bad frame is a separate field, outside the number compared in the loop.
  EXPECT_EQ(scenario->steps[7].fault->malformed, TransportFault::Frame::NoByteOrderMark);
  // 8 + 2 = 10, counted from a fault step just as from a step with speakers.
  EXPECT_EQ(scenario->end, 10) << "the last at plus 2 s";
  // At 9 all seven faults have been reached, yet the poll still gives the one speaker of step 0.
  EXPECT_EQ(pollScenario(*scenario, 9)->size(), 1u) << "the faults are not the source's";
}

// Two records of one seat in a step are what the change detection defines,
// so they are allowed; the author hears of it once, where they appear.
TEST(Scenario, ASeatListedTwiceInAStepIsWarnedOfOnce) {
  // The change at 1 renames seat 3539, so the second step's list holds the repeated seat as well.
  // It inherits it from the first step and must not lead to a second warning.
  const auto scenario =
      parseScenario(R"({"steps": [{"at": 0, "speakers": [)" + speakerJSON(3539, "A", true) + ", " +
                        speakerJSON(3539, "A", false) + R"(]},
                        {"at": 1, "changes": [{"id": 3539, "seatName": "B"}]},
                        {"at": 2, "speakers": []}]})",
                    "s.json");
  ASSERT_TRUE(scenario) << describe(scenario.error());
  // Exactly one, and an assertion, because warnings[0] is read next.
  ASSERT_EQ(scenario->warnings.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test: the result is 0
  // on a match and npos otherwise. Any text after the prefix is left open.
  EXPECT_EQ(scenario->warnings[0].rfind("s.json: /steps/0: seat 3539 is listed more than once", 0),
            0u)
      << scenario->warnings[0];
  // Index 1 is the second of the two records; a change that stopped at the first match would leave
  // "A" here.
  EXPECT_EQ(scenario->steps[1].speakers[1].SeatName, "B") << "a change reaches every record";
}

// Covers the written form of a list, a changed list, a fault and a failure, so a new kind of step
// in stepsText would need its own step here.
TEST(Scenario, TheStepsAreWrittenOutWithTheirWholeLists) {
  const auto scenario = parseScenario(R"({"steps": [
      {"at": 0, "speakers": [)" + speakerJSON(1, "A", true) +
                                          R"(]},
      {"at": 1.5, "changes": [{"add": )" + speakerJSON(2, "B", false) +
                                          R"(}]},
      {"at": 2, "fault": "close", "midFrame": true},
      {"at": 3, "error": "down"}], "end": 5})",
                                      "s.json");
  ASSERT_TRUE(scenario) << describe(scenario.error());
  // Compared as one text, so spacing, key order and line ends all count. Step 1 shows both
  // speakers though the file gives only the added one, because the changes are already applied.
  // The count reads "1 speaker" but "2 speakers", times drop needless decimals, as in 0 and 1.5,
  // and the fault's object leaves out its time, which stands before it.
  EXPECT_EQ(
      stepsText(*scenario),
      "/steps/0 at 0 s: 1 speaker\n"
      R"(  {"id":1,"name":"N","seatName":"A","prio":false,"prioOn":false,"participantId":7,"micOn":true})"
      "\n/steps/1 at 1.5 s: 2 speakers\n"
      R"(  {"id":1,"name":"N","seatName":"A","prio":false,"prioOn":false,"participantId":7,"micOn":true})"
      "\n"
      R"(  {"id":2,"name":"N","seatName":"B","prio":false,"prioOn":false,"participantId":7,"micOn":false})"
      "\n/steps/2 at 2 s: fault {\"fault\":\"close\",\"midFrame\":true}\n"
      "/steps/3 at 3 s: error \"down\"\n"
      "end at 5 s\n");
}
