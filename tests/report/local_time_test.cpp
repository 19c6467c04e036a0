// The times users give to cut a record, found on the record's clock in the
// meeting's own local time.
#include <gtest/gtest.h>

#include "local_time.h"
#include "meeting.h"

namespace {

using meeting::Meeting;

std::optional<double> find(const std::vector<ClockSegment>& clock, const char* text, double after,
                           double end) {
  const std::optional<LocalTime> time = parseLocalTime(text);
  if (!time)
    return std::nullopt;
  const std::optional<std::int64_t> at =
      findLocalTime(clock, *time, meeting::at(after), meeting::at(end));
  if (!at)
    return std::nullopt;
  return meeting::seconds(*at);
}

}  // namespace

TEST(LocalTime, ReadsTheFormsUsersTypeAndNothingElse) {
  for (const char* text : {"10:30", "10:30:15", "2026-12-15T10:30", "2026-12-15 10:30:15",
                           "10:30:15.25", "2026-12-15T10:30:00.0000000+01:00", "23:59:59"}) {
    EXPECT_TRUE(parseLocalTime(text)) << text;
  }
  for (const char* text :
       {"", "10", "1030", "24:00", "10:60", "10:30:60", "10:30.", "2026-02-30T10:00", "10:30+01:00",
        "2026-12-15T10:30+1", "10:30 ", "noon"}) {
    EXPECT_FALSE(parseLocalTime(text)) << text;
  }
  EXPECT_EQ(parseLocalTime("10:30:15.25")->timeOfDay,
            std::chrono::hours(10) + std::chrono::minutes(30) + std::chrono::seconds(15) +
                std::chrono::milliseconds(250));
}

// A meeting from 23:00 to 01:00 the next day by the clock it started with,
// whose system changed zone from +01:00 to +00:00 before 00:40 (the clock
// went back to 23:40).
TEST(LocalTime, IsFoundInTheMeetingsOwnTimeAcrossMidnightAndAZoneChange) {
  Meeting m;
  m.take(5, meeting::seatDocument("2026-12-15T23:00:00.0000000+01:00", 1, "A05", true));
  m.take(3, meeting::listDocument("2026-12-15T23:00:00.0010000+01:00", {1}));
  m.take(5, meeting::seatDocument("2026-12-15T23:40:00.0000000+00:00", 1, "A05", false));
  m.take(3, meeting::listDocument("2026-12-15T23:40:00.0010000+00:00", {}));
  m.take(5, meeting::seatDocument("2026-12-16T00:00:00.0000000+00:00", 1, "A05", true));
  const MeetingRecord record = m.keeper.record();
  // Seconds from 2026-12-15T10:00+01:00: the meeting starts at 13 h.
  const double start = 13 * 3600.0, end = start + 2 * 3600;
  const double zoneChange = start + 6000;  // 00:40+01:00 becomes 23:40+00:00
  auto near = [](std::optional<double> got, double wanted) {
    return got && std::abs(*got - wanted) < 1e-6;
  };
  EXPECT_TRUE(near(find(record.clock, "23:15", start, end), start + 900));
  // 00:15 is after midnight, in +01:00.
  EXPECT_TRUE(near(find(record.clock, "00:15", start, end), start + 4500));
  // 23:45 came twice: in +01:00 first.
  EXPECT_TRUE(near(find(record.clock, "23:45", start, end), start + 2700));
  // After the change, the first 23:45 is that of +00:00.
  EXPECT_TRUE(near(find(record.clock, "23:45", start + 4000, end), zoneChange + 300));
  // An exact instant, and a date.
  EXPECT_TRUE(
      near(find(record.clock, "2026-12-15T23:50:00.0000000+00:00", start, end), zoneChange + 600));
  EXPECT_TRUE(near(find(record.clock, "2026-12-15T23:30", start, end), start + 1800));
  // Before the record: its start; after it: none.
  EXPECT_TRUE(near(find(record.clock, "2026-12-15T20:00", start, end), start));
  EXPECT_FALSE(find(record.clock, "2026-12-16T03:00", start, end));
  EXPECT_FALSE(find(record.clock, "22:00", start, end));  // the next day's 22:00
}
