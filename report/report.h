// The report made from a meeting's record: each person's totals, the
// meeting's, and the interventions with the names people read, cut to a
// part of the meeting when asked. Everything is counted on the record's
// clock (the documents' time stamps), in 100 ns units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "names_file.h"
#include "record.h"

struct PersonTotals {
  std::int64_t seat = 0;
  std::string seatName;             // the seat's name in the stream
  std::string name;                 // the person's (names file), else the seat's
  std::optional<std::string> role;  // from the names file
  std::size_t interventions = 0;
  std::int64_t ticks = 0;    // all their interventions
  std::int64_t longest = 0;  // their longest intervention
  double share = 0;          // of everyone's speaking time, 0 to 1
};

struct NamedIntervention : Intervention {
  std::string name;                 // the person's, else the seat's
  std::optional<std::string> role;  // from the names file
};

struct Report {
  Moment from;
  Moment to;
  // Of the time from `from` to `to`: with at least one microphone on, with
  // two or more, with none (and known), and unknown. speaking + silent +
  // unknown is the whole; overlap is part of speaking.
  std::int64_t speaking = 0;
  std::int64_t overlap = 0;
  std::int64_t silent = 0;
  std::int64_t unknown = 0;
  std::vector<PersonTotals> people;              // most speaking time first
  std::vector<NamedIntervention> interventions;  // by their start
  std::vector<UnknownSpan> unknownSpans;         // by time
  std::vector<ClockSegment> clock;               // the record's, for times between documents

  std::int64_t ticks() const { return to.at - from.at; }
  // `at` as the documents would write it.
  Moment momentAt(std::int64_t at) const;
};

// A part of the meeting, on the record's clock; either end may be open.
struct Cut {
  std::optional<std::int64_t> from;
  std::optional<std::int64_t> to;
};

// The report of `record`, with `names` for its people, cut to `cut` (which
// must overlap the record): interventions that run past the cut end there,
// open at that end. An intervention of no length that is open at an end
// tells nothing, and is left out.
Report makeReport(const MeetingRecord& record, const Names& names, Cut cut = {});
