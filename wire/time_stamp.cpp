/*
 * Writes an instant as a fixed-width local time stamp and reads such a stamp back in 100 ns units.
 * Writing adds the UTC offset before splitting into date and time; reading checks the shape first,
 * then the ranges, and takes the offset off again. The conversion to seconds rests on that same
 * reader, so both accept exactly the same stamps.
 */
#include "time_stamp.h"

#include <cstdio>
#include <cstdlib>

std::string formatTimeStamp(std::chrono::system_clock::time_point when,
                            std::chrono::seconds utcOffset) {
  using namespace std::chrono;
  using Ticks = duration<long long, std::ratio<1, 10'000'000>>;  // 100 ns
  // Floor, not truncation, keeps the fraction non-negative before 1970: -0.3 s becomes second -1
  // and fraction 7000000.
  const sys_seconds utcSeconds = floor<seconds>(when);
  const long long fraction = duration_cast<Ticks>(when - utcSeconds).count();
  const sys_seconds local = utcSeconds + utcOffset;
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss time(local - day);
  // Taken from the absolute value because the sign is printed apart: -19800 s gives 330, written
  // -05:30.
  const long offsetMinutes = static_cast<long>(std::abs(utcOffset.count()) / 60);

  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%07lld%c%02ld:%02ld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()), fraction,
                utcOffset.count() < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

std::optional<TimeStampParts> readTimeStamp(std::string_view stamp) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddddddsdd:dd";
  // Equal length makes every fixed index below valid.
  if (stamp.size() != shape.size())
    return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = stamp[i];
    const bool ok = shape[i] == 'd'   ? (c >= '0' && c <= '9')
                    : shape[i] == 's' ? (c == '+' || c == '-')
                                      : c == shape[i];
    if (!ok)
      return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    long value = 0;
    for (std::size_t i = at; i < at + length; ++i)
      value = value * 10 + (stamp[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day day{year{static_cast<int>(number(0, 4))},
                           month{static_cast<unsigned>(number(5, 2))},
                           std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  // A leap second (:60) is not written by the system: its clock has none.
  if (!day.ok() || number(11, 2) > 23 || number(14, 2) > 59 || number(17, 2) > 59 ||
      number(31, 2) > 59)
    return std::nullopt;
  // The sign covers hours and minutes together: -05:30 is -330 minutes.
  const minutes offset{(stamp[27] == '-' ? -1 : 1) * (number(28, 2) * 60 + number(31, 2))};
  TimeStampParts parts;
  parts.utcOffset = offset;
  parts.instant = sys_days{day} + hours{number(11, 2)} + minutes{number(14, 2)} +
                  seconds{number(17, 2)} + TimeStampParts::Ticks{number(20, 7)} - offset;
  return parts;
}

std::optional<double> parseTimeStamp(std::string_view stamp) {
  const std::optional<TimeStampParts> parts = readTimeStamp(stamp);
  if (!parts)
    return std::nullopt;
  // A double near 1.7e9 steps by about 0.24 µs, so the last digit may be lost here;
  // readTimeStamp() keeps it.
  return std::chrono::duration<double>(parts->instant.time_since_epoch()).count();
}
