/*
 * Checks time stamps in both directions: an instant and a UTC offset become text, and text is read
 * back either as seconds since the epoch or as an instant with its offset. The first test holds
 * the writer to literal strings and the last feeds the writer's own output to the reader, so a
 * mistake the two share would still show against the literals. Text of the wrong shape or with a
 * field out of range must give an empty result.
 */
#include <gtest/gtest.h>

#include "time_stamp.h"

TEST(TimeStamp, SevenCutDigitsAndTheOffsetAlwaysWithSignAndColon) {
  using namespace std::chrono;
  // The nanoseconds carry two digits more than a stamp holds: 123456789 is cut to .1234567, where
  // rounding would give .1234568.
  const auto instant = time_point_cast<system_clock::duration>(sys_days{2026y / 1 / 15} + 12h +
                                                               34min + 56s + 123456789ns);
  struct Case {
    seconds offset;
    std::string expected;
  };
  const Case cases[] = {
      {0s, "2026-01-15T12:34:56.1234567+00:00"},
      {5h + 30min, "2026-01-15T18:04:56.1234567+05:30"},
      {-(3h + 30min), "2026-01-15T09:04:56.1234567-03:30"},
      {-5h, "2026-01-15T07:34:56.1234567-05:00"},
      {14h, "2026-01-16T02:34:56.1234567+14:00"},  // the next day
      {-12h - 30min, "2026-01-15T00:04:56.1234567-12:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatTimeStamp(instant, c.offset), c.expected);
    // Read back, every offset names the same instant (to the 100 ns cut).
    EXPECT_NEAR(parseTimeStamp(c.expected).value_or(0),
                duration<double>(instant.time_since_epoch()).count(), 1e-6)
        << c.expected;
  }
  // Rounding here would carry through every field into 2027-01-01T00:00:00, so the expected text
  // proves the cut.
  const auto almostNextSecond = sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999999999ns;
  EXPECT_EQ(formatTimeStamp(time_point_cast<system_clock::duration>(almostNextSecond), 0s),
            "2026-12-31T23:59:59.9999999+00:00");
  EXPECT_EQ(formatTimeStamp(time_point_cast<system_clock::duration>(sys_days{2026y / 7 / 1}), 0s),
            "2026-07-01T00:00:00.0000000+00:00");
}

TEST(TimeStamp, ParseRefusesAnythingElse) {
  for (const char* stamp :
       {"2026-01-15T12:34:56.1234567Z", "2026-02-30T12:34:56.1234567+00:00",
        "2026-01-15 12:34:56.1234567+00:00", "2026-01-15T12:34:56.123456+00:00", ""}) {
    EXPECT_FALSE(parseTimeStamp(stamp)) << stamp;
  }
}

// Read back to the 100 ns, with the offset it was written with: a meeting's
// durations add up exactly, and its local times can be written again.
TEST(TimeStamp, ReadsBackTheExactInstantAndItsOffset) {
  using namespace std::chrono;
  // A whole number of 100 ns ticks, so nothing is cut and the instants can be compared for
  // equality.
  const auto instant = sys_days{2026y / 1 / 15} + 12h + 34min + 56s + 123456700ns;
  for (const minutes offset : {minutes(0), 5h + 30min, -(3h + 30min), minutes(14h)}) {
    const std::string stamp =
        formatTimeStamp(time_point_cast<system_clock::duration>(instant), offset);
    const std::optional<TimeStampParts> parts = readTimeStamp(stamp);
    ASSERT_TRUE(parts) << stamp;
    EXPECT_EQ(parts->instant, time_point_cast<TimeStampParts::Ticks>(instant)) << stamp;
    EXPECT_EQ(parts->utcOffset, offset) << stamp;
  }
  // The shape is right in each, with one field a step past its range: hour 24, minute 60, second
  // 60, offset minute 60.
  for (const char* stamp :
       {"2026-01-15T24:00:00.0000000+00:00", "2026-01-15T12:60:00.0000000+00:00",
        "2026-01-15T12:00:60.0000000+00:00", "2026-01-15T12:00:00.0000000+01:60"}) {
    EXPECT_FALSE(readTimeStamp(stamp)) << stamp;
  }
}
