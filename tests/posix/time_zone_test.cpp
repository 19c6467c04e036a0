#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "documents.h"

namespace {

// Sets TZ for the life of the object.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ"))
      previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

}  // namespace

TEST(TimeStamp, LocalTimeWithSevenCutDigitsAndTheOffsetFromUTC) {
  using namespace std::chrono;
  const auto instant = sys_days{2026y / 1 / 15} + 12h + 34min + 56s + 123456789ns;
  struct Case {
    const char* zone;
    std::string expected;
  };
  const Case cases[] = {
      {"UTC", "2026-01-15T12:34:56.1234567+00:00"},
      {"Asia/Kolkata", "2026-01-15T18:04:56.1234567+05:30"},
      {"America/St_Johns", "2026-01-15T09:04:56.1234567-03:30"},
      {"America/New_York", "2026-01-15T07:34:56.1234567-05:00"},
      {"Pacific/Kiritimati", "2026-01-16T02:34:56.1234567+14:00"},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(formatTimeStamp(time_point_cast<system_clock::duration>(instant)), c.expected)
        << c.zone;
    // Read back, every zone names the same instant (to the 100 ns cut).
    const double seconds = duration<double>(instant.time_since_epoch()).count();
    EXPECT_NEAR(parseTimeStamp(c.expected).value_or(0), seconds, 1e-6) << c.zone;
  }
  EXPECT_FALSE(parseTimeStamp("2026-01-15T12:34:56.1234567Z"));
  EXPECT_FALSE(parseTimeStamp("2026-02-30T12:34:56.1234567+00:00"));
  TimeZone utc("UTC");
  const auto almostNextSecond = sys_days{2026y / 12 / 31} + 23h + 59min + 59s + 999999999ns;
  EXPECT_EQ(formatTimeStamp(time_point_cast<system_clock::duration>(almostNextSecond)),
            "2026-12-31T23:59:59.9999999+00:00");
  EXPECT_EQ(formatTimeStamp(time_point_cast<system_clock::duration>(sys_days{2026y / 7 / 1})),
            "2026-07-01T00:00:00.0000000+00:00");
}
