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
#include "utf16.h"

namespace {

// The scenario's vocabulary, each word once: the speaker record's keys and
// the fields they fill, the transport faults, and the malformed frames.
// Reading, checking, the error texts and --print-steps all go by these.
struct SpeakerKey {
  std::string_view key;
  std::variant<std::int64_t Speaker::*, std::string Speaker::*, bool Speaker::*> field;
};
constexpr SpeakerKey kSpeakerKeys[] = {
    {"id", &Speaker::ID},
    {"name", &Speaker::Name},
    {"seatName", &Speaker::SeatName},
    {"prio", &Speaker::Prio},
    {"prioOn", &Speaker::PrioOn},
    {"participantId", &Speaker::ParticipantID},
    {"micOn", &Speaker::MicOn},
};
constexpr auto kSpeakerKeyNames = [] {
  std::array<std::string_view, std::size(kSpeakerKeys)> names{};
  for (std::size_t i = 0; i < names.size(); ++i)
    names[i] = kSpeakerKeys[i].key;
  return names;
}();

constexpr std::pair<std::string_view, TransportFault::Kind> kFaults[] = {
    {"split", TransportFault::Kind::Split},     {"pack", TransportFault::Kind::Pack},
    {"close", TransportFault::Kind::Close},     {"quiet", TransportFault::Kind::Quiet},
    {"restart", TransportFault::Kind::Restart}, {"malformed", TransportFault::Kind::Malformed}};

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

class ScenarioFaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "seatcast.scenario"; }
  std::string message(int value) const override {
    switch (static_cast<ScenarioFault>(value)) {
      case ScenarioFault::OneKindOfStep:
        return R"(needs exactly one of "speakers", "changes", "error" or "fault")";
      case ScenarioFault::OneKindOfChange:
        return R"(needs exactly one of "id", "add" or "remove")";
      case ScenarioFault::NotInTheList:
        return "not in the list before this step";
      case ScenarioFault::EndNotAfterLastAt:
        return R"(not later than the last step's "at")";
      case ScenarioFault::EmptyError:
        return "empty: a failure needs a text";
      case ScenarioFault::TooLarge:
        return "over 16 MiB (16777216 bytes), the most a client accepts";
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
    }
    return "unplayable";
  }
};

// Stores a value that was read in `into`; the fault if it was one.
template <class T>
std::optional<Error> take(const Result<T>& value, T& into) {
  if (!value)
    return value.error();
  into = *value;
  return std::nullopt;
}

// Reads the speaker fields of `field` that it has into `speaker`: all of
// them for a whole speaker, some for a change. Names go into the documents'
// XML, so they must be text XML can carry.
std::optional<Error> readSpeakerFields(const JsonField& field, Speaker& speaker) {
  for (const SpeakerKey& key : kSpeakerKeys) {
    if (!field.value.contains(key.key))
      continue;
    const JsonField value = field.member(key.key);
    std::optional<Error> fault = std::visit(
        [&](auto member) -> std::optional<Error> {
          using Type = std::remove_reference_t<decltype(speaker.*member)>;
          if constexpr (std::is_same_v<Type, std::int64_t>) {
            return take(value.wholeNumber(), speaker.*member);
          } else if constexpr (std::is_same_v<Type, std::string>) {
            return take(value.xmlText(), speaker.*member);
          } else {
            return take(value.boolean(), speaker.*member);
          }
        },
        key.field);
    if (fault)
      return fault;
  }
  return std::nullopt;
}

// A speaker as a scenario writes it: the record's JSON keys, all required.
Result<Speaker> readSpeaker(const JsonField& field) {
  if (auto fault = field.checkObject(kSpeakerKeyNames, kSpeakerKeyNames))
    return *fault;
  Speaker speaker;
  if (auto fault = readSpeakerFields(field, speaker))
    return *fault;
  return speaker;
}

// Applies the change `field` to `speakers`: a seat's keys changed (every
// record of that seat), a seat appended, or a seat removed (every record of
// it). A seat that is not there is a fault naming it.
std::optional<Error> applyChange(const JsonField& field, std::vector<Speaker>& speakers) {
  if (!field.value.is_object())
    return field.fault(InputFault::NotAnObject);
  const int kinds = (field.value.contains("id") ? 1 : 0) + (field.value.contains("add") ? 1 : 0) +
                    (field.value.contains("remove") ? 1 : 0);
  if (kinds != 1)
    return field.fault(ScenarioFault::OneKindOfChange);
  if (field.value.contains("add")) {
    if (auto fault = field.checkObject({"add"}, {"add"}))
      return fault;
    Result<Speaker> added = readSpeaker(field.member("add"));
    if (!added)
      return added.error();
    speakers.push_back(std::move(*added));
    return std::nullopt;
  }
  const bool remove = field.value.contains("remove");
  constexpr std::string_view kID[] = {"id"};
  if (auto fault = remove ? field.checkObject({"remove"}, {"remove"})
                          : field.checkObject(kSpeakerKeyNames, kID)) {
    return fault;
  }
  const Result<std::int64_t> id = field.member(remove ? "remove" : "id").wholeNumber();
  if (!id)
    return id.error();
  const auto isSeat = [&id](const Speaker& speaker) { return speaker.ID == *id; };
  if (std::none_of(speakers.begin(), speakers.end(), isSeat))
    return field.fault(ScenarioFault::NotInTheList, "seat " + std::to_string(*id));
  if (remove) {
    std::erase_if(speakers, isSeat);
    return std::nullopt;
  }
  for (Speaker& speaker : speakers) {
    if (!isSeat(speaker))
      continue;
    if (auto fault = readSpeakerFields(field, speaker))
      return fault;
  }
  return std::nullopt;
}

Result<TransportFault> readFault(const JsonField& field) {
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
      if (auto bad = field.checkObject({"at", "fault", "frames"}, {"at", "frames"}))
        return *bad;
      const JsonField frames = field.member("frames");
      const Result<std::int64_t> count = frames.wholeNumber();
      if (!count)
        return count.error();
      if (*count < 1)
        return frames.fault(ScenarioFault::NoFrames);
      if (*count > 1000000)
        return frames.fault(InputFault::OutOfRange);
      fault.frames = static_cast<int>(*count);
      return fault;
    }
    case TransportFault::Kind::Close: {
      if (auto bad = field.checkObject({"at", "fault", "midFrame"}, {"at"}))
        return *bad;
      if (field.value.contains("midFrame")) {
        if (auto bad = take(field.member("midFrame").boolean(), fault.midFrame))
          return *bad;
      }
      return fault;
    }
    case TransportFault::Kind::Quiet:
    case TransportFault::Kind::Restart: {
      if (auto bad = field.checkObject({"at", "fault", "seconds"}, {"at", "seconds"}))
        return *bad;
      const JsonField seconds = field.member("seconds");
      if (auto bad = take(seconds.seconds(), fault.seconds))
        return *bad;
      if (fault.seconds <= 0)
        return seconds.fault(ScenarioFault::NoTime);
      return fault;
    }
    case TransportFault::Kind::Malformed: {
      if (auto bad = field.checkObject({"at", "fault", "kind"}, {"at", "kind"}))
        return *bad;
      const JsonField frameField = field.member("kind");
      const Result<std::string> frame = frameField.string();
      if (!frame)
        return frame.error();
      const std::optional<TransportFault::Frame> malformed = valueOf(kMalformedFrames, *frame);
      if (!malformed)
        return frameField.fault(ScenarioFault::UnknownMalformed);
      fault.malformed = *malformed;
      return fault;
    }
  }
  return fault;
}

// One step; `before` is the list its changes apply to.
Result<ScenarioStep> readStep(const JsonField& field, const std::vector<Speaker>& before) {
  if (!field.value.is_object())
    return field.fault(InputFault::NotAnObject);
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
    Result<TransportFault> fault = readFault(field);
    if (!fault)
      return fault.error();
    step.fault = *fault;
  } else if (auto fault = field.checkObject({"at", "speakers", "changes", "error"}, {"at"})) {
    return *fault;
  }
  if (auto fault = take(field.member("at").seconds(), step.at))
    return *fault;
  if (step.fault)
    return step;
  if (field.value.contains("error")) {
    const JsonField errorField = field.member("error");
    const Result<std::string> error = errorField.logText();
    if (!error)
      return error.error();
    if (error->empty())
      return errorField.fault(ScenarioFault::EmptyError);
    step.error = *error;
    return step;
  }
  const bool changes = field.value.contains("changes");
  const JsonField list = field.member(changes ? "changes" : "speakers");
  if (!list.value.is_array())
    return list.fault(InputFault::NotAList);
  if (changes) {
    step.speakers = before;
    for (std::size_t i = 0; i < list.value.size(); ++i) {
      if (auto fault = applyChange(list.element(i), step.speakers))
        return *fault;
    }
    return step;
  }
  for (std::size_t i = 0; i < list.value.size(); ++i) {
    Result<Speaker> speaker = readSpeaker(list.element(i));
    if (!speaker)
      return speaker.error();
    step.speakers.push_back(std::move(*speaker));
  }
  return step;
}

// A time stamp as long as every one the documents carry.
constexpr std::string_view kLongestTimeStamp = "2026-12-15T11:31:00.1716651+00:00";

// Nothing when every document the step's list can make fits in a frame a
// client accepts: its discussion document, and each seat's document (with
// the microphone off, one letter longer than on). Else the fault, naming the
// document. `measured` holds the seats measured already, by their record.
std::optional<Error> checkSizes(
    const JsonField& field, const std::vector<Speaker>& speakers,
    std::map<std::tuple<std::int64_t, std::string, std::int64_t>, std::size_t>& measured) {
  for (const Speaker& speaker : speakers) {
    const auto key = std::make_tuple(speaker.ID, speaker.SeatName, speaker.ParticipantID);
    auto known = measured.find(key);
    if (known == measured.end())
      known =
          measured.emplace(key, utf16LEStringBytes(seatXMLText(speaker, false, kLongestTimeStamp)))
              .first;
    if (known->second > kMaxPayloadBytes) {
      return field.fault(ScenarioFault::TooLarge, "the seat document of seat " +
                                                      std::to_string(speaker.ID) + " would be " +
                                                      std::to_string(known->second) + " bytes");
    }
  }
  const std::size_t discussion = utf16LEStringBytes(discussionXMLText(speakers, kLongestTimeStamp));
  if (discussion > kMaxPayloadBytes) {
    return field.fault(ScenarioFault::TooLarge,
                       "the discussion document would be " + std::to_string(discussion) + " bytes");
  }
  return std::nullopt;
}

// The seats listed more than once in `speakers`, each once, in list order.
std::vector<std::int64_t> repeatedSeats(const std::vector<Speaker>& speakers) {
  std::map<std::int64_t, int> seen;
  std::vector<std::int64_t> repeated;
  for (const Speaker& speaker : speakers) {
    if (++seen[speaker.ID] == 2)
      repeated.push_back(speaker.ID);
  }
  return repeated;
}

}  // namespace

std::error_code make_error_code(ScenarioFault fault) {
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
  if (auto fault = root.checkObject({"description", "steps", "end"}, {"steps"}))
    return *fault;
  if (parsed->contains("description")) {
    if (const Result<std::string> description = root.member("description").string(); !description)
      return description.error();
  }
  const JsonField steps = root.member("steps");
  if (!steps.value.is_array())
    return steps.fault(InputFault::NotAList);
  Scenario scenario;
  std::vector<Speaker> speakers;  // of the last step that has a list
  std::vector<std::int64_t> repeated;
  double faultHoldsUntil = 0;  // the end of the last quiet or restart
  std::map<std::tuple<std::int64_t, std::string, std::int64_t>, std::size_t> measured;
  for (std::size_t i = 0; i < steps.value.size(); ++i) {
    const JsonField field = steps.element(i);
    Result<ScenarioStep> step = readStep(field, speakers);
    if (!step)
      return step.error();
    if (!scenario.steps.empty() && step->at < scenario.steps.back().at)
      return field.member("at").fault(InputFault::OutOfOrder);
    if (step->fault) {
      // One fault at a time: the player holds its frames, or its listener,
      // until a quiet or a restart is over.
      if (step->at < faultHoldsUntil)
        return field.member("at").fault(ScenarioFault::DuringFault);
      if (step->fault->kind == TransportFault::Kind::Quiet ||
          step->fault->kind == TransportFault::Kind::Restart) {
        faultHoldsUntil = step->at + step->fault->seconds;
      }
    } else if (!step->error) {
      if (auto fault = checkSizes(field, step->speakers, measured))
        return *fault;
      const std::vector<std::int64_t> now = repeatedSeats(step->speakers);
      for (const std::int64_t seat : now) {
        if (std::find(repeated.begin(), repeated.end(), seat) != repeated.end())
          continue;
        scenario.warnings.push_back(
            name + ": " + field.pointerText() + ": seat " + std::to_string(seat) +
            " is listed more than once; the change detection takes its records in turn, so a "
            "seat notification may go out at every poll while the step holds");
      }
      repeated = now;
      speakers = step->speakers;
    }
    scenario.steps.push_back(std::move(*step));
  }
  const double lastAt = scenario.steps.empty() ? 0 : scenario.steps.back().at;
  scenario.end = std::max(lastAt + 2, faultHoldsUntil);
  if (parsed->contains("end")) {
    const JsonField endField = root.member("end");
    const Result<double> end = endField.seconds();
    if (!end)
      return end.error();
    // The player stops at the end: a step at or after it would never play.
    if (*end <= lastAt)
      return endField.fault(ScenarioFault::EndNotAfterLastAt);
    scenario.end = *end;
  }
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const ScenarioStep& step = scenario.steps[i];
    if (step.fault && step.at + step.fault->seconds > scenario.end)
      return steps.element(i).member("seconds").fault(ScenarioFault::BeyondTheEnd);
  }
  return scenario;
}

SpeakersResult pollScenario(const Scenario& scenario, double elapsed) {
  const ScenarioStep* current = nullptr;
  for (const ScenarioStep& step : scenario.steps) {
    if (step.at > elapsed)
      break;
    if (!step.fault)
      current = &step;
  }
  if (current == nullptr)
    return std::vector<Speaker>{};
  if (current->error)
    return Error{*current->error, {}};
  return current->speakers;
}

namespace {

std::string faultText(const TransportFault& fault) {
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
      break;
  }
  return text.dump();
}

// The speaker record as a scenario writes it, its keys in the record's order.
nlohmann::ordered_json speakerJson(const Speaker& speaker) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  for (const SpeakerKey& key : kSpeakerKeys) {
    std::visit([&](auto member) { record[std::string(key.key)] = speaker.*member; }, key.field);
  }
  return record;
}

std::string secondsText(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

}  // namespace

std::string stepsText(const Scenario& scenario) {
  std::string text;
  for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
    const ScenarioStep& step = scenario.steps[i];
    text += "/steps/" + std::to_string(i) + " at " + secondsText(step.at) + " s: ";
    if (step.fault) {
      text += "fault " + faultText(*step.fault) + "\n";
      continue;
    }
    if (step.error) {
      text += "error " + nlohmann::json(*step.error).dump() + "\n";
      continue;
    }
    const std::size_t n = step.speakers.size();
    text += std::to_string(n) + (n == 1 ? " speaker\n" : " speakers\n");
    for (const Speaker& speaker : step.speakers)
      text += "  " + speakerJson(speaker).dump() + "\n";
  }
  return text + "end at " + secondsText(scenario.end) + " s\n";
}
