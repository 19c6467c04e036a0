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

// The instant a time stamp in that form names, in seconds since the Unix
// epoch, or nothing if `stamp` is not in that form.
std::optional<double> parseTimeStamp(std::string_view stamp);
