// The speaker list as our JSON inputs write it, scenarios and the live feeds
// alike: the speaker record in its JSON form (the keys the record declares),
// changes to a list, a failure of the source, and the checks a list passes
// before it is served. Each fault is named by its place, as
// "stdin:7: /changes/0: seat 4120: not in the list before this step".
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "documents.h"
#include "json_fields.h"
#include "result.h"
#include "speaker.h"

// The most seats a live list may hold. A new list's poll sends every seat
// its notification and the list's discussion document, all to each client
// in one write, and the registry waits one write limit (2 s) for every
// client together before it drops those not done. With names of a few
// words, a seat costs about 1.8 KB of that poll (1.35 KB its seat frame,
// 0.4 KB its discussion entry; 1.76 MB for 1,000 seats). Measured here on
// loopback (BENCHMARKS.md), a 1,000-seat list reached 2,000 clients in
// 1.2 s, 3.5 GB in all, leaving a third of the limit spare; 1,200 seats
// took 2.3 s, past the limit, where a slower machine or more clients would
// drop healthy ones. Longer names take more, which each document's own
// limit bounds.
inline constexpr std::size_t kMostLiveSeats = 1000;

// What makes a list, a change or a failure unservable, beyond the faults of
// any of our JSON inputs (input_fault.h).
enum class ListFault {
  OneKindOfChange = 1,  // a change needs exactly one of id, add, remove
  NotInTheList,         // a change names a seat the list before it does not hold
  EmptyError,
  TooLarge,        // a document of the list would be over kMaxPayloadBytes
  OneKindOfInput,  // a feed's line needs exactly one of speakers, changes, error
  SeatTwice,       // a live source's list holds a seat once
  TooManySeats,    // a live list over kMostLiveSeats
};
std::error_code make_error_code(ListFault fault);
template <>
struct std::is_error_code_enum<ListFault> : std::true_type {};

// The record's JSON keys, in the record's order.
std::span<const std::string_view> speakerKeys();

// A speaker with every key of the record, and names that XML can carry.
Result<Speaker> readSpeaker(const JsonField& field);

// Whether a list may hold a seat twice. A scenario may, to test how a
// client takes what the change detection then sends (a seat notification
// at every poll); a live source refuses it, since a list that contradicts
// itself is a mistake of whoever feeds it.
enum class Repeats { Allowed, Refused };

// A JSON list of speakers; with Repeats::Refused a seat listed again is a
// fault at its second record.
Result<std::vector<Speaker>> readSpeakers(const JsonField& list,
                                          Repeats repeats = Repeats::Allowed);

// Applies a JSON list of changes to `speakers`, in order: a seat's keys
// changed ({"id": N, "micOn": false}, every record of that seat), a seat
// appended ({"add": {...}}), or a seat removed ({"remove": N}, every record
// of it). A change to a seat that is not there is a fault naming it, and
// with Repeats::Refused so is an added seat that is there already; on a
// fault, `speakers` is left part-way, so callers apply to a copy.
std::optional<Error> applyChanges(const JsonField& list, std::vector<Speaker>& speakers,
                                  Repeats repeats = Repeats::Allowed);

// A failure of the source: a text for the log, not empty.
Result<std::string> readFailure(const JsonField& field);

// The record as our inputs write it.
nlohmann::ordered_json speakerJson(const Speaker& speaker);
nlohmann::ordered_json speakersJson(const std::vector<Speaker>& speakers);

// What a source is told to be from now on: a whole list (also when written
// as changes) or a failure.
struct SourceInput {
  std::vector<Speaker> speakers;     // the whole list, unless failing
  std::optional<std::string> error;  // when set, the source fails with this text
};

// The one kind of input `field` holds, whose keys its caller has checked:
// "speakers", "changes" (applied to `before`) or "error".
Result<SourceInput> readSourceInput(const JsonField& field, const std::vector<Speaker>& before,
                                    Repeats repeats = Repeats::Allowed);

// The keys a source input may have.
inline constexpr std::string_view kSourceInputKeys[] = {"speakers", "changes", "error"};

// Whether every document a list can make fits in a frame that a client
// accepts: its discussion document, and each seat's document (with the
// microphone off, the longer). It knows by building them: the discussion
// document, and the document of each seat it has not met before, as the
// list has the seat; those are kept for the change detection to send
// (PreparedDocuments), so that a change's documents are built once and
// checked on the bytes that go out. Remembers the seats measured already,
// so that a long script of small changes costs little.
class DocumentSizes {
 public:
  // The documents built, when every one fits; else the fault at `field`,
  // naming the document.
  Result<PreparedDocuments> check(const JsonField& field, const std::vector<Speaker>& speakers);

 private:
  static constexpr std::size_t kMostMeasured = 65536;  // some 10 MB of them
  std::map<std::tuple<std::int64_t, std::string, std::int64_t>, std::size_t> measured_;
};

// The seats listed more than once in `speakers`, each once, in list order.
std::vector<std::int64_t> repeatedSeats(const std::vector<Speaker>& speakers);
