#include "scenario.h"

#include "json_fields.h"

namespace {

class ScenarioFaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "seatcast.scenario"; }
  std::string message(int value) const override {
    switch (static_cast<ScenarioFault>(value)) {
      case ScenarioFault::EitherSpeakersOrError:
        return "needs either \"speakers\" or \"error\", not both";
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

// A speaker as a scenario writes it: the record's JSON keys, all required.
Result<Speaker> readSpeaker(const JsonField& field) {
  if (auto fault = field.checkObject(
          {"id", "name", "seatName", "prio", "prioOn", "participantId", "micOn"},
          {"id", "name", "seatName", "prio", "prioOn", "participantId", "micOn"})) {
    return *fault;
  }
  Speaker speaker;
  std::optional<Error> fault;
  if ((fault = take(field.member("id").wholeNumber(), speaker.ID)) ||
      (fault = take(field.member("name").string(), speaker.Name)) ||
      (fault = take(field.member("seatName").string(), speaker.SeatName)) ||
      (fault = take(field.member("prio").boolean(), speaker.Prio)) ||
      (fault = take(field.member("prioOn").boolean(), speaker.PrioOn)) ||
      (fault = take(field.member("participantId").wholeNumber(), speaker.ParticipantID)) ||
      (fault = take(field.member("micOn").boolean(), speaker.MicOn))) {
    return *fault;
  }
  return speaker;
}

Result<ScenarioStep> readStep(const JsonField& field) {
  if (auto fault = field.checkObject({"at", "speakers", "error"}, {"at"}))
    return *fault;
  ScenarioStep step;
  const Result<double> at = field.member("at").seconds();
  if (!at)
    return at.error();
  step.at = *at;
  const bool hasSpeakers = field.value.contains("speakers");
  if (hasSpeakers == field.value.contains("error"))
    return field.fault(ScenarioFault::EitherSpeakersOrError);
  if (!hasSpeakers) {
    const Result<std::string> error = field.member("error").string();
    if (!error)
      return error.error();
    step.error = *error;
    return step;
  }
  const JsonField list = field.member("speakers");
  if (!list.value.is_array())
    return list.fault(InputFault::NotAList);
  for (std::size_t i = 0; i < list.value.size(); ++i) {
    Result<Speaker> speaker = readSpeaker(list.element(i));
    if (!speaker)
      return speaker.error();
    step.speakers.push_back(std::move(*speaker));
  }
  return step;
}

}  // namespace

std::error_code make_error_code(ScenarioFault fault) {
  static const ScenarioFaultCategory category;
  return {static_cast<int>(fault), category};
}

Result<Scenario> parseScenario(std::string_view text, const std::string& name) {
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
  for (std::size_t i = 0; i < steps.value.size(); ++i) {
    Result<ScenarioStep> step = readStep(steps.element(i));
    if (!step)
      return step.error();
    if (!scenario.steps.empty() && step->at < scenario.steps.back().at)
      return steps.element(i).member("at").fault(InputFault::OutOfOrder);
    scenario.steps.push_back(std::move(*step));
  }
  const double lastAt = scenario.steps.empty() ? 0 : scenario.steps.back().at;
  scenario.end = lastAt + 2;
  if (parsed->contains("end")) {
    const JsonField endField = root.member("end");
    const Result<double> end = endField.seconds();
    if (!end)
      return end.error();
    // The player stops at the end: a step at or after it would never play.
    if (*end <= lastAt)
      return endField.fault(InputFault::OutOfRange);
    scenario.end = *end;
  }
  return scenario;
}

SpeakersResult pollScenario(const Scenario& scenario, double elapsed) {
  const ScenarioStep* current = nullptr;
  for (const ScenarioStep& step : scenario.steps) {
    if (step.at > elapsed)
      break;
    current = &step;
  }
  if (current == nullptr)
    return std::vector<Speaker>{};
  if (current->error)
    return Error{*current->error, {}};
  return current->speakers;
}
