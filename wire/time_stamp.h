// The documents' TimeStamp attribute: local time with seven fraction digits
// and the offset from UTC, YYYY-MM-DDThh:mm:ss.fffffff+hh:mm.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// `when` in the zone whose offset from UTC at that instant is `utcOffset`
// (platform.h's utcOffset() gives the system's): fraction cut, not rounded,
// and the offset always with sign and colon (+00:00, never Z).
std::string formatTimeStamp(std::chrono::system_clock::time_point when,
                            std::chrono::seconds utcOffset);

// A time stamp read back exactly: the instant it names, in its 100 ns units,
// and the offset from UTC it was written with.
struct TimeStampParts {
  using Ticks = std::chrono::duration<long long, std::ratio<1, 10'000'000>>;
  std::chrono::sys_time<Ticks> instant;
  std::chrono::minutes utcOffset{0};
};

// What a time stamp in that form says, or nothing if `stamp` is not in that
// form (a date that does not exist, a minute or second out of range, an
// offset beyond 23:59).
std::optional<TimeStampParts> readTimeStamp(std::string_view stamp);

// The instant a time stamp in that form names, in seconds since the Unix
// epoch, or nothing if `stamp` is not in that form.
std::optional<double> parseTimeStamp(std::string_view stamp);
