// Feeding a live source: the inputs of the speaker list's vocabulary
// (speaker_list.h), checked whole, applied, and logged with who sent them.
// Standard input feeds it a line at a time; the control API a request at a
// time.
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <string>

#include "json_fields.h"
#include "live_source.h"
#include "result.h"
#include "speaker_list.h"

// What a feed may send: {"speakers": [...]}, {"changes": [...]} or
// {"error": "TEXT"}, with no other key.
enum class FeedInput { Speakers, Changes, Error };

// Checks `field`, one whole input ({"speakers": [...]}, {"changes": [...]}
// or {"error": "TEXT"}, with no other key) against the source's list as it
// stands, a seat listed twice refused (Repeats::Refused), and applies it;
// see applyInput.
std::optional<Error> feedInput(const JsonField& field, LiveSource& source, DocumentSizes& sizes,
                               const std::string& who);

// Applies `input`, read from `at`, to `source`, once every document its
// list can make is known to fit in a frame; logs "🎛️ WHO ..." for it. The
// documents built to know it go to the source with the list, and its
// change detection sends them as they are.
// `asWritten` is the input in the feed's vocabulary, kept for the saved
// scenario. The fault, naming the place, leaves the source as it was.
// `sizes` remembers the seats measured already.
std::optional<Error> applyInput(const JsonField& at, SourceInput input,
                                nlohmann::ordered_json asWritten, LiveSource& source,
                                DocumentSizes& sizes, const std::string& who);

// Reads one JSON object a line from `in` until its end, feeding `source`
// with each; `name` names the input ("stdin") and, with the line's number,
// each input in the log and its faults ("stdin:7: /changes/0: seat 4120:
// not in the list before this step"). A bad line is reported in the log,
// shown as visible.h says, and changes nothing; blank lines are passed
// over; a line longer than kLongestFeedLine is refused unread. The end of
// the input is said once, in the log: the last list stands.
void readFeed(std::istream& in, const std::string& name, LiveSource& source);

// Four times the largest body the control API takes: a list of thousands of
// seats with long names.
inline constexpr std::size_t kLongestFeedLine = 16u << 20;
