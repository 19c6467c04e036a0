/*
 * Turns JSON into speaker lists and back, and measures whether the documents made from a list fit
 * in a frame. One table pairs each JSON key with the member it fills, and both the reading and the
 * writing of a record walk it. Input for a source enters through readSourceInput, which takes a
 * failure text, changes to an earlier list or a full list. The first fault ends the work and is
 * handed up with its place in the input. DocumentSizes::check then works on a finished list and
 * keeps its measurements between calls.
 */
#include "speaker_list.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <type_traits>
#include <variant>

#include "documents.h"
#include "frame.h"

namespace {

// The speaker record's JSON form, each key once, with the field it fills.
struct SpeakerKey {
  std::string_view key;
  // The alternative held decides which JSON type the key must have. A member of a further type
  // needs its own branch in readSpeakerFields, whose last branch reads whatever is left as a
  // boolean.
  std::variant<std::int64_t Speaker::*, std::string Speaker::*, bool Speaker::*> field;
};
// The order here is the order speakerJson writes, and a key added here becomes one that
// readSpeaker requires.
constexpr SpeakerKey kSpeakerKeys[] = {
    {"id", &Speaker::ID},
    {"name", &Speaker::Name},
    {"seatName", &Speaker::SeatName},
    {"prio", &Speaker::Prio},
    {"prioOn", &Speaker::PrioOn},
    {"participantId", &Speaker::ParticipantID},
    {"micOn", &Speaker::MicOn},
};
// Derived from the table at compile time, so the two can't differ. It has static storage, which
// keeps the span from speakerKeys() valid.
constexpr auto kSpeakerKeyNames = [] {
  std::array<std::string_view, std::size(kSpeakerKeys)> names{};
  for (std::size_t i = 0; i < names.size(); ++i)
    names[i] = kSpeakerKeys[i].key;
  return names;
}();

class ListFaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "seatcast.list"; }
  std::string message(int value) const override {
    switch (static_cast<ListFault>(value)) {
      case ListFault::OneKindOfChange:
        return R"(needs exactly one of "id", "add" or "remove")";
      case ListFault::NotInTheList:
        return "not in the list before this step";
      case ListFault::EmptyError:
        return "empty: a failure needs a text";
      case ListFault::TooLarge:
        return "over 16 MiB (16777216 bytes), the most a client accepts";
      case ListFault::OneKindOfInput:
        return R"(needs exactly one of "speakers", "changes" or "error")";
      case ListFault::SeatTwice:
        return "listed more than once: a live source's list holds each seat once";
      case ListFault::TooManySeats:
        return "over " + std::to_string(kMostLiveSeats) +
               " seats, the most a live list holds, so that its frames reach every client "
               "within the write limit";
    }
    // Reached only by a number that is no enumerator, such as 0, which std::error_code takes as
    // success; that is why ListFault starts at 1.
    return "unservable";
  }
};

// Reads the speaker fields of `field` that it has into `speaker`: all of
// them for a whole speaker, some for a change. Names go into the documents'
// XML, so they must be text XML can carry.
std::optional<Error> readSpeakerFields(const JsonField& field, Speaker& speaker) {
  for (const SpeakerKey& key : kSpeakerKeys) {
    // An absent key leaves the member as it was, which is what lets a change name only some
    // fields.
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

// Applies one change; see applyChanges.
std::optional<Error> applyChange(const JsonField& field, std::vector<Speaker>& speakers,
                                 Repeats repeats) {
  // contains() is false on anything but an object, so without this test a bare number would be
  // reported as having no kind of change.
  if (!field.value.is_object())
    return field.fault(InputFault::NotAnObject);
  // {"id": 5, "remove": 5} counts 2 and {"micOn": true} counts 0; both are refused.
  const int kinds = (field.value.contains("id") ? 1 : 0) + (field.value.contains("add") ? 1 : 0) +
                    (field.value.contains("remove") ? 1 : 0);
  if (kinds != 1)
    return field.fault(ListFault::OneKindOfChange);
  if (field.value.contains("add")) {
    if (auto fault = field.checkObject({"add"}, {"add"}))
      return fault;
    Result<Speaker> added = readSpeaker(field.member("add"));
    if (!added)
      return added.error();
    // Compares with the list as earlier changes left it, so a seat may be removed and added again
    // within one list of changes.
    if (repeats == Repeats::Refused &&
        std::any_of(speakers.begin(), speakers.end(),
                    [&added](const Speaker& speaker) { return speaker.ID == added->ID; })) {
      return field.member("add").member("id").fault(ListFault::SeatTwice,
                                                    "seat " + std::to_string(added->ID));
    }
    speakers.push_back(std::move(*added));
    return std::nullopt;
  }
  const bool remove = field.value.contains("remove");
  // Only the seat's number is required in a change of fields; the record's other keys are
  // optional.
  constexpr std::string_view kID[] = {"id"};
  if (auto fault = remove ? field.checkObject({"remove"}, {"remove"})
                          : field.checkObject(kSpeakerKeyNames, kID)) {
    return fault;
  }
  const Result<std::int64_t> id = field.member(remove ? "remove" : "id").wholeNumber();
  if (!id)
    return id.error();
  const auto isSeat = [&id](const Speaker& speaker) { return speaker.ID == *id; };
  // Tested before either branch, since erase_if and the loop below would pass over a missing seat
  // without a word.
  if (std::none_of(speakers.begin(), speakers.end(), isSeat))
    return field.fault(ListFault::NotInTheList, "seat " + std::to_string(*id));
  if (remove) {
    std::erase_if(speakers, isSeat);
    return std::nullopt;
  }
  // Goes on after the first match, because a list read with Repeats::Allowed can hold several
  // records of the seat. The ID is written too, but with the value it already has.
  for (Speaker& speaker : speakers) {
    if (!isSeat(speaker))
      continue;
    if (auto fault = readSpeakerFields(field, speaker))
      return fault;
  }
  return std::nullopt;
}

}  // namespace

std::error_code make_error_code(ListFault fault) {
  // An error_code keeps a pointer to its category and categories compare by address, so there must
  // be one object that outlives the codes.
  static const ListFaultCategory category;
  return {static_cast<int>(fault), category};
}

std::span<const std::string_view> speakerKeys() {
  return kSpeakerKeyNames;
}

Result<Speaker> readSpeaker(const JsonField& field) {
  // The same names serve as the permitted and the required keys, so readSpeakerFields then finds
  // each one and leaves no member at its default.
  if (auto fault = field.checkObject(kSpeakerKeyNames, kSpeakerKeyNames))
    return *fault;
  Speaker speaker;
  if (auto fault = readSpeakerFields(field, speaker))
    return *fault;
  return speaker;
}

Result<std::vector<Speaker>> readSpeakers(const JsonField& list, Repeats repeats) {
  if (!list.value.is_array())
    return list.fault(InputFault::NotAList);
  std::vector<Speaker> speakers;
  std::set<std::int64_t> seats;
  for (std::size_t i = 0; i < list.value.size(); ++i) {
    Result<Speaker> speaker = readSpeaker(list.element(i));
    if (!speaker)
      return speaker.error();
    // The set is filled only under Repeats::Refused. For seats 7, 9, 7 the third insert fails and
    // the fault points at the "id" of element 2.
    if (repeats == Repeats::Refused && !seats.insert(speaker->ID).second) {
      return list.element(i).member("id").fault(ListFault::SeatTwice,
                                                "seat " + std::to_string(speaker->ID));
    }
    speakers.push_back(std::move(*speaker));
  }
  return speakers;
}

std::optional<Error> applyChanges(const JsonField& list, std::vector<Speaker>& speakers,
                                  Repeats repeats) {
  if (!list.value.is_array())
    return list.fault(InputFault::NotAList);
  // Each change sees the result of those before it: adding seat 12 and then changing it works, the
  // reverse order is a fault.
  for (std::size_t i = 0; i < list.value.size(); ++i) {
    if (auto fault = applyChange(list.element(i), speakers, repeats))
      return fault;
  }
  return std::nullopt;
}

Result<std::string> readFailure(const JsonField& field) {
  Result<std::string> error = field.logText();
  // A fault from reading the text passes through as it is; only text that was read is tested for
  // being empty.
  if (error && error->empty())
    return field.fault(ListFault::EmptyError);
  return error;
}

nlohmann::ordered_json speakerJson(const Speaker& speaker) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  for (const SpeakerKey& key : kSpeakerKeys) {
    std::visit([&](auto member) { record[std::string(key.key)] = speaker.*member; }, key.field);
  }
  return record;
}

nlohmann::ordered_json speakersJson(const std::vector<Speaker>& speakers) {
  // Made an array explicitly, as a default JSON value is null and an empty list must be written as
  // [].
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Speaker& speaker : speakers)
    list.push_back(speakerJson(speaker));
  return list;
}

Result<SourceInput> readSourceInput(const JsonField& field, const std::vector<Speaker>& before,
                                    Repeats repeats) {
  SourceInput input;
  // Relies on the caller having checked that one kind is present: beside "error", any "changes" or
  // "speakers" would be ignored.
  if (field.value.contains("error")) {
    Result<std::string> error = readFailure(field.member("error"));
    if (!error)
      return error.error();
    input.error = std::move(*error);
    return input;
  }
  if (field.value.contains("changes")) {
    // Works on a copy, so a fault part-way leaves the caller's list whole.
    input.speakers = before;
    if (auto fault = applyChanges(field.member("changes"), input.speakers, repeats))
      return *fault;
    return input;
  }
  Result<std::vector<Speaker>> speakers = readSpeakers(field.member("speakers"), repeats);
  if (!speakers)
    return speakers.error();
  input.speakers = std::move(*speakers);
  return input;
}

Result<PreparedDocuments> DocumentSizes::check(const JsonField& field,
                                               const std::vector<Speaker>& speakers) {
  PreparedDocuments prepared;
  for (const Speaker& speaker : speakers) {
    // A change of Name or Prio alone finds the size already measured. A field that comes to affect
    // the seat document's length must join this key.
    const auto key = std::make_tuple(speaker.ID, speaker.SeatName, speaker.ParticipantID);
    auto known = measured_.find(key);
    if (known == measured_.end()) {
      // What it remembers is only to spare work: a feed that names ever new
      // seats (or seats anew) makes it start again, not grow for ever.
      if (measured_.size() >= kMostMeasured)
        measured_.clear();
      // Built as the change detection sends a seat of this list; the other
      // state's document differs only in the microphone's word.
      Notification document = Notification::seat(speaker, speaker.MicOn);
      // Remembers the size with the microphone off, the longer form, so one entry covers both
      // states: a document built with it on counts as its own bytes plus kSeatOffLonger.
      const std::size_t off = document.payloadBytes() + (speaker.MicOn ? kSeatOffLonger : 0);
      // Sizes over the limit are remembered too, so such a seat is refused again without being
      // built.
      known = measured_.emplace(key, off).first;
      if (off <= kMaxPayloadBytes)
        prepared.addSeat(speaker, speaker.MicOn, std::move(document));
    }
    if (known->second > kMaxPayloadBytes) {
      return field.fault(ListFault::TooLarge, "the seat document of seat " +
                                                  std::to_string(speaker.ID) + " would be " +
                                                  std::to_string(known->second) + " bytes");
    }
  }
  // Built on every call, since it depends on the whole list; only seat sizes are remembered.
  Notification discussion = Notification::discussion(speakers);
  if (discussion.payloadBytes() > kMaxPayloadBytes) {
    return field.fault(
        ListFault::TooLarge,
        "the discussion document would be " + std::to_string(discussion.payloadBytes()) + " bytes");
  }
  prepared.setDiscussion(std::move(discussion));
  return prepared;
}

std::vector<std::int64_t> repeatedSeats(const std::vector<Speaker>& speakers) {
  std::map<std::int64_t, int> seen;
  std::vector<std::int64_t> repeated;
  for (const Speaker& speaker : speakers) {
    // Equality with 2 reports a seat once, at its second record, however often it recurs: 5, 8, 8,
    // 5, 5 gives 8, 5.
    if (++seen[speaker.ID] == 2)
      repeated.push_back(speaker.ID);
  }
  return repeated;
}
