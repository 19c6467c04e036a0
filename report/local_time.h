// The times a user gives to cut a record (--from, --to) and to end a follow
// (--until): local times as the meeting's documents write them, so that
// "10:30" is half past ten in the room, whatever this machine's zone.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "record.h"

struct LocalTime {
  std::optional<std::chrono::year_month_day> date;  // none: the first such time, below
  Ticks timeOfDay{0};
  std::optional<std::chrono::minutes> utcOffset;  // given: the instant is exact
};

// "10:30", "10:30:15", "2026-12-15T10:30" (or with a blank for the T),
// with seconds, and optionally a fraction and an offset as a time stamp has
// them ("2026-12-15T10:30:00.0000000+01:00" is one). Nothing when the text
// is none of these, or names a time that does not exist (25:00, 02-30).
std::optional<LocalTime> parseLocalTime(std::string_view text);

// Where on the record's clock the documents' local time first reads `time`
// at or after `after`: a time without a date is the first such time of day;
// one that the clock jumped over (a zone change) is the moment it jumped;
// one that occurs twice, its first. A time with an offset is that instant.
// Nothing when the record holds no such time at or after `after` up to its
// end `end`.
std::optional<std::int64_t> findLocalTime(const std::vector<ClockSegment>& clock,
                                          const LocalTime& time, std::int64_t after,
                                          std::int64_t end);
