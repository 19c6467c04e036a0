/*
 * Turns a scenario's JSON text into a checked Scenario, answers which speakers hold at a given
 * time, and writes the steps back as text. parseScenario reads the steps in order through
 * readStep, which hands a fault to readFault and other steps to readSourceInput; the list of one
 * step is the base for the next step's changes. The first problem found ends the reading with an
 * error, while a repeated seat only adds a warning. pollScenario and the player rely on the order
 * of times checked here. readTransportFault puts a lone fault, without a time, through the same
 * rules.
 */
#include "scenario.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>
#include <type_traits>
#include <variant>

#include "documents.h"
#include "frame.h"
#include "json_fields.h"
#include "speaker_list.h"
#include "visible.h"

namespace {

// The scenario's own vocabulary, each word once: the transport faults and
// the malformed frames (the speaker list's is speaker_list.h's). Reading,
// checking, the error texts and --print-steps all go by these.
constexpr std::pair<std::string_view, TransportFault::Kind> kFaults[] = {
    {"split", TransportFault::Kind::Split},     {"pack", TransportFault::Kind::Pack},
    {"close", TransportFault::Kind::Close},     {"quiet", TransportFault::Kind::Quiet},
    {"restart", TransportFault::Kind::Restart}, {"malformed", TransportFault::Kind::Malformed}};

// The order of the rows is also the order in which listOf names them in the error text.
constexpr std::pair<std::string_view, TransportFault::Frame> kMalformedFrames[] = {
    {"odd-length", TransportFault::Frame::OddLength},
    {"no-bom", TransportFault::Frame::NoByteOrderMark},
    {"oversized", TransportFault::Frame::Oversized},
    {"unknown-type", TransportFault::Frame::UnknownType}};

// The words of `table`, as "a, b or c".
template <class Table>
std::string listOf(const Table& table) {
  std::string text;
  const std::size_t n = std::size(table);
  // For kMalformedFrames, n is 4 and the result is "odd-length, no-bom, oversized or
  // unknown-type". The test for i == 0 comes first, so a table of one row gives its word alone.
  for (std::size_t i = 0; i < n; ++i)
    text += std::string(i == 0 ? "" : i + 1 == n ? " or " : ", ") + std::string(table[i].first);
  return text;
}

// The word of `value` in `table`.
template <class Table, class Value>
std::string_view wordOf(const Table& table, Value value) {
  for (const auto& [word, entry] : table) {
    if (entry == value)
      return word;
  }
  // Reached when a value has no row: a new enumerator needs one in its table, or faultJson writes
  // a "?" that readFault would refuse.
  return "?";
}

// The value that `word` names in `table`, if any.
template <class Table>
auto valueOf(const Table& table, std::string_view word)
    -> std::optional<std::remove_cvref_t<decltype(table[0].second)>> {
  for (const auto& [name, value] : table) {
    if (name == word)
      return value;
  }
  return std::nullopt;
}

// Gives a ScenarioFault carried in a std::error_code its text. The two messages that list words
// build them from the tables, so a new row shows up there by itself.
class ScenarioFaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "seatcast.scenario"; }
  std::string message(int value) const override {
    switch (static_cast<ScenarioFault>(value)) {
      case ScenarioFault::OneKindOfStep:
        return R"(needs exactly one of "speakers", "changes", "error" or "fault")";
      case ScenarioFault::EndNotAfterLastAt:
        return R"(not later than the last step's "at")";
      case ScenarioFault::UnknownFault:
        return "not a fault: " + listOf(kFaults);
      case ScenarioFault::UnknownMalformed:
        return "not a malformed frame: " + listOf(kMalformedFrames);
      case ScenarioFault::NoFrames:
        return "not 1 frame or more";
      case ScenarioFault::NoTime:
        return "not more than 0 s";
      case ScenarioFault::DuringFault:
        return "during the quiet or the restart of a step before it";
      case ScenarioFault::BeyondTheEnd:
        return "lasts beyond the scenario's end";
      case ScenarioFault::UnknownTiming:
        return R"(not "poll" or "live")";
    }
    // For a number that matches no enumerator, which a std::error_code can hold.
    return "unplayable";
  }
};

// The fault `field` names, with the keys its kind has: "at" too when
// `timed` (a scenario's step), never otherwise (the control API's).
Result<TransportFault> readFault(const JsonField& field, bool timed) {
  // The keys of each kind, "at" first where it belongs.
  const auto keys = [timed](std::initializer_list<std::string_view> own) {
    // With `timed`, {"fault", "frames"} becomes {"at", "fault", "frames"}. It builds both the
    // allowed and the required keys, so "at" is demanded of a scenario's step and refused from the
    // control API.
    std::vector<std::string_view> all;
    if (timed)
      all.push_back("at");
    all.insert(all.end(), own.begin(), own.end());
    return all;
  };
  // The kind is read before the keys are checked, because it decides which keys are allowed.
  // "fault" is missing from the required lists below since both callers have made sure it is
  // there.
  const JsonField kindField = field.member("fault");
  const Result<std::string> kind = kindField.string();
  if (!kind)
    return kind.error();
  const std::optional<TransportFault::Kind> known = valueOf(kFaults, *kind);
  if (!known)
    return kindField.fault(ScenarioFault::UnknownFault);
  TransportFault fault;
  fault.kind = *known;
  switch (fault.kind) {
    case TransportFault::Kind::Split:
    case TransportFault::Kind::Pack: {
      if (auto bad = field.checkObject(keys({"fault", "frames"}), keys({"frames"})))
        return *bad;
      const JsonField frames = field.member("frames");
      const Result<std::int64_t> count = frames.wholeNumber();
      if (!count)
        return count.error();
      if (*count < 1)
        return frames.fault(ScenarioFault::NoFrames);
      // Tested while still 64 bits wide, so that the cast to int below cannot cut a large count
      // down to a valid one.
      if (*count > 1000000)
        return frames.fault(InputFault::OutOfRange);
      fault.frames = static_cast<int>(*count);
      return fault;
    }
    case TransportFault::Kind::Close: {
      if (auto bad = field.checkObject(keys({"fault", "midFrame"}), keys({})))
        return *bad;
      // Optional: without the key, midFrame stays as TransportFault sets it.
      if (field.value.contains("midFrame")) {
        if (auto bad = take(field.member("midFrame").boolean(), fault.midFrame))
          return *bad;
      }
      return fault;
    }
    case TransportFault::Kind::Quiet:
    case TransportFault::Kind::Restart: {
      if (auto bad = field.checkObject(keys({"fault", "seconds"}), keys({"seconds"})))
        return *bad;
      const JsonField seconds = field.member("seconds");
      if (auto bad = take(seconds.seconds(), fault.seconds))
        return *bad;
      if (fault.seconds <= 0)
        return seconds.fault(ScenarioFault::NoTime);
      return fault;
    }
    case TransportFault::Kind::Malformed: {
      if (auto bad = field.checkObject(keys({"fault", "kind", "bytes"}), keys({"kind"})))
        return *bad;
      const JsonField frameField = field.member("kind");
      const Result<std::string> frame = frameField.string();
      if (!frame)
        return frame.error();
      const std::optional<TransportFault::Frame> malformed = valueOf(kMalformedFrames, *frame);
      if (!malformed)
        return frameField.fault(ScenarioFault::UnknownMalformed);
      fault.malformed = *malformed;
      if (field.value.contains("bytes")) {
        // Only a frame of an unknown type has a size of choice: the others
        // are the faults they are for their exact bytes.
        const JsonField bytes = field.member("bytes");
        // checkObject above let "bytes" pass for every malformed kind, so for the other three it
        // is refused here, with the same fault as a key that does not belong.
        if (fault.malformed != TransportFault::Frame::UnknownType)
          return bytes.fault(InputFault::UnknownKey);
        const Result<std::int64_t> size = bytes.wholeNumber();
        if (!size)
          return size.error();
        // Even sizes from 2 to kMaxPayloadBytes pass; 7 does not. As 0 cannot be asked for,
        // faultJson can take it to mean that no size was given. The bounds also keep the cast
        // below from losing anything.
        if (*size < 2 || *size % 2 != 0 || *size > kMaxPayloadBytes)
          return bytes.fault(InputFault::OutOfRange);
        fault.bytes = static_cast<std::uint32_t>(*size);
      }
      return fault;
    }
  }
  return fault;
}

// One step; `before` is the list its changes apply to.
Result<ScenarioStep> readStep(const JsonField& field, const std::vector<Speaker>& before) {
  if (!field.value.is_object())
    return field.fault(InputFault::NotAnObject);
  // A step with "speakers" and "error" counts 2, and one with a misspelt "speekers" counts 0. The
  // first has only known keys and gets OneKindOfStep; the second is told of its keys by
  // checkObject.
  int kinds = 0;
  for (const char* key : {"speakers", "changes", "error", "fault"})
    kinds += field.value.contains(key) ? 1 : 0;
  if (kinds != 1) {
    // The keys a step may have are named first; then how many kinds it has.
    if (auto fault = field.checkObject({"at", "speakers", "changes", "error", "fault", "frames",
                                        "midFrame", "seconds", "kind"},
                                       {"at"})) {
      return *fault;
    }
    return field.fault(ScenarioFault::OneKindOfStep);
  }
  ScenarioStep step;
  if (field.value.contains("fault")) {
    // Checks the keys of its kind, "at" among them.
    Result<TransportFault> fault = readFault(field, true);
    if (!fault)
      return fault.error();
    // Narrower than the key list above: a "seconds" or "frames" beside "speakers" is refused here.
    step.fault = *fault;
  } else if (auto fault = field.checkObject({"at", "speakers", "changes", "error"}, {"at"})) {
    return *fault;
  }
  if (auto fault = take(field.member("at").seconds(), step.at))
    return *fault;
  // A fault step carries no list and no error, so whoever reads a step has to look at `fault`
  // first: its empty `speakers` does not mean that nobody speaks.
  if (step.fault)
    return step;
  Result<SourceInput> input = readSourceInput(field, before);
  if (!input)
    return input.error();
  // For "changes" too, the step keeps the whole resulting list, so pollScenario can answer from
  // one step without replaying those before it.
  step.speakers = std::move(input->speakers);
  step.error = std::move(input->error);
  return step;
}

}  // namespace

Result<TransportFault> readTransportFault(const JsonField& field) {
  if (!field.value.is_object())
    return field.fault(InputFault::NotAnObject);
  // readFault expects the key to be there. The error's place is put together by hand, as there is
  // no member to point at.
  if (!field.value.contains("fault"))
    return Error{field.where + ": " + field.pointer + "/fault", InputFault::MissingKey};
  return readFault(field, false);
}

std::error_code make_error_code(ScenarioFault fault) {
  // A std::error_code keeps a pointer to its category and compares categories by address, so there
  // must be a single one that outlives every code made from it.
  static const ScenarioFaultCategory category;
  return {static_cast<int>(fault), category};
}

Result<Scenario> parseScenario(std::string_view text, const std::string& name) {
  if (auto fault = utf16Fault(text, name))
    return *fault;
  Result<nlohmann::json> parsed = parseJson(text, name);
  if (!parsed)
    return parsed.error();
  const JsonField root{*parsed, name, ""};
  if (auto fault = root.checkObject({"description", "timing", "steps", "end"}, {"steps"}))
    return *fault;
  // Checked to be a string, then dropped: the Scenario does not keep it.
  if (parsed->contains("description")) {
    if (const Result<std::string> description = root.member("description").string(); !description)
      return description.error();
  }
  const JsonField steps = root.member("steps");
  if (!steps.value.is_array())
    return steps.fault(InputFault::NotAList);
  Scenario scenario;
  if (parsed->contains("timing")) {
    const JsonField timing = root.member("timing");
    const Result<std::string> word = timing.string();
    if (!word)
      return word.error();
    if (*word != "poll" && *word != "live")
      return timing.fault(ScenarioFault::UnknownTiming);
    scenario.live = *word == "live";
  }
  std::vector<Speaker> speakers;  // of the last step that has a list
  std::vector<std::int64_t> repeated;
  double faultHoldsUntil = 0;  // the end of the last quiet or restart
  DocumentSizes sizes;
  for (std::size_t i = 0; i < steps.value.size(); ++i) {
    const JsonField field = steps.element(i);
    Result<ScenarioStep> step = readStep(field, speakers);
    if (!step)
      return step.error();
    // Equal times are allowed, earlier ones are not. pollScenario stops at the first step that is
    // still to come, and the player counts steps reached in the same way, so a step out of order
    // would hide those behind it.
    if (!scenario.steps.empty() && step->at < scenario.steps.back().at)
      return field.member("at").fault(InputFault::OutOfOrder);
    // A quiet at 2 for 3 s holds until 5: another fault at 4 is refused, one at 5 is accepted.
    // Steps with speakers or an error may fall within that time.
    if (step->fault) {
      // One fault at a time: the player holds its frames, or its listener,
      // until a quiet or a restart is over.
      if (step->at < faultHoldsUntil)
        return field.member("at").fault(ScenarioFault::DuringFault);
      if (step->fault->kind == TransportFault::Kind::Quiet ||
          step->fault->kind == TransportFault::Kind::Restart) {
        // No maximum is needed: a fault that starts before the last hold is over has just been
        // refused, so this moves only forward.
        faultHoldsUntil = step->at + step->fault->seconds;
      }
    } else if (!step->error) {
      // Checked by building them; the player's own polls build them again
      // as they come, so a long script holds none of them meanwhile.
      if (Result<PreparedDocuments> checked = sizes.check(field, step->speakers); !checked)
        return checked.error();
      const std::vector<std::int64_t> now = repeatedSeats(step->speakers);
      // Warns when a seat becomes repeated, not at every step where it stays so. A seat listed
      // twice in steps 0 and 1 gives one warning; if step 2 lists it once and step 3 twice, a
      // second follows.
      for (const std::int64_t seat : now) {
        if (std::find(repeated.begin(), repeated.end(), seat) != repeated.end())
          continue;
        scenario.warnings.push_back(
            name + ": " + field.pointerText() + ": seat " + std::to_string(seat) +
            " is listed more than once; the change detection takes its records in turn, so a "
            "seat notification may go out at every poll while the step holds");
      }
      repeated = now;
      // Copied before the step is moved away below. Error and fault steps leave it alone, so
      // "changes" after an error apply to the list from before that error.
      speakers = step->speakers;
    }
    scenario.steps.push_back(std::move(*step));
  }
  const double lastAt = scenario.steps.empty() ? 0 : scenario.steps.back().at;
  // The end when none is given: 2 s after the last step, or later if a quiet or restart still
  // runs. A quiet at 4 for 5 s gives max(6, 9) = 9; a scenario without steps ends at 2.
  scenario.end = std::max(lastAt + 2, faultHoldsUntil);
  if (parsed->contains("end")) {
    const JsonField endField = root.member("end");
    const Result<double> end = endField.seconds();
    if (!end)
      return end.error();
    // The player stops at the end: a step at or after it would never play.
    if (*end <= lastAt)
      return endField.fault(ScenarioFault::EndNotAfterLastAt);
    // Replaces the default even when it is earlier, so it can cut off a quiet or restart. That is
    // why the check below waits until the end is settled.
    scenario.end = *end;
  }
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const ScenarioStep& step = scenario.steps[i];
    // A quiet at 3 for 5 s needs an end of 8 or more; with 7 it is refused, and the error points
    // at its "seconds".
    if (step.fault && step.at + step.fault->seconds > scenario.end)
      return steps.element(i).member("seconds").fault(ScenarioFault::BeyondTheEnd);
  }
  return scenario;
}

// Finds the last step at or before `elapsed` that is not a fault, so the list or error before a
// fault goes on through it. With speakers at 0, a fault at 3 and an error at 5, 4 gives the
// speakers and 5 the error. Of steps with the same time, the last wins.
SpeakersResult pollScenario(const Scenario& scenario, double elapsed) {
  const ScenarioStep* current = nullptr;
  for (const ScenarioStep& step : scenario.steps) {
    if (step.at > elapsed)
      break;
    if (!step.fault)
      current = &step;
  }
  // Before the first such step the poll succeeds with nobody speaking, rather than failing.
  if (current == nullptr)
    return std::vector<Speaker>{};
  // The scenario's text is the whole message; the error code stays empty.
  if (current->error)
    return Error{*current->error, {}};
  return current->speakers;
}

namespace {}  // namespace

// Writes the keys that readFault takes for the kind, without "at". The ordered JSON type keeps
// them as inserted, "fault" first.
nlohmann::ordered_json faultJson(const TransportFault& fault) {
  nlohmann::ordered_json text = {{"fault", wordOf(kFaults, fault.kind)}};
  switch (fault.kind) {
    case TransportFault::Kind::Split:
    case TransportFault::Kind::Pack:
      text["frames"] = fault.frames;
      break;
    case TransportFault::Kind::Close:
      text["midFrame"] = fault.midFrame;
      break;
    case TransportFault::Kind::Quiet:
    case TransportFault::Kind::Restart:
      text["seconds"] = fault.seconds;
      break;
    case TransportFault::Kind::Malformed:
      text["kind"] = wordOf(kMalformedFrames, fault.malformed);
      if (fault.bytes > 0)
        text["bytes"] = fault.bytes;
      break;
  }
  return text;
}

std::string secondsText(double seconds) {
  std::ostringstream text;
  // The stream's default is six significant digits without trailing zeros: 3 gives "3", 2.5 gives
  // "2.5", and 1234.5678 gives "1234.57".
  text << seconds;
  return text.str();
}

std::string stepsText(const Scenario& scenario) {
  std::string text;
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const ScenarioStep& step = scenario.steps[i];
    // Steps are named by their JSON pointer, counted from 0, as in "/steps/0 at 1.5 s: ".
    text += "/steps/" + std::to_string(i) + " at " + secondsText(step.at) + " s: ";
    if (step.fault) {
      text += "fault " + escapeControlsInJSON(faultJson(*step.fault).dump()) + "\n";
      continue;
    }
    if (step.error) {
      text += "error " + escapeControlsInJSON(nlohmann::json(*step.error).dump()) + "\n";
      continue;
    }
    const std::size_t n = step.speakers.size();
    text += std::to_string(n) + (n == 1 ? " speaker\n" : " speakers\n");
    // JSON escapes the C0 controls in names; DEL, the C1 controls and the
    // bidirectional controls too, so that no name commands the terminal or
    // reorders what it shows.
    for (const Speaker& speaker : step.speakers) {
      // The -1 keeps a speaker on one line. With `replace`, bytes that are not valid UTF-8 come
      // out as the replacement character, where the default handler would throw.
      text += "  " +
              escapeControlsInJSON(speakerJson(speaker).dump(
                  -1, ' ', false, nlohmann::json::error_handler_t::replace)) +
              "\n";
    }
  }
  return text + "end at " + secondsText(scenario.end) + " s" +
         (scenario.live ? ", each step at its time (\"timing\": \"live\")" : "") + "\n";
}
