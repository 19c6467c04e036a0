#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "documents.h"
#include "platform.h"

namespace {

// Sets TZ for the life of the object.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ"))
      previous_ = old;
    ::setenv("TZ", zone, 1);
  }
  ~TimeZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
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

// With TZ unset the offset comes from /etc/localtime, and a server that runs
// for months must follow when that file is replaced (a move, a change of
// the machine's zone). Checked in a child process with a mount namespace of
// its own, where zone files are mounted over /etc/localtime one after the
// other; the machine's own setting is never touched.
TEST(TimeStamp, FollowsAChangeOfTheSystemTimeZoneWhileRunning) {
  const char* zones[] = {"/usr/share/zoneinfo/Asia/Kolkata",
                         "/usr/share/zoneinfo/America/St_Johns"};
  for (const char* zone : zones) {
    if (!std::filesystem::exists(zone))
      GTEST_SKIP() << zone << " is missing (package tzdata)";
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In the child: exit 0 when both offsets are seen, 1 when not, 77 when
    // this system does not allow the namespace.
    ::unsetenv("TZ");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
      ::_exit(77);
    using namespace std::chrono;
    const auto january = sys_days{2026y / 1 / 15} + 12h;  // no daylight saving time in either
    const seconds expected[] = {5h + 30min, -(3h + 30min)};
    for (int i = 0; i < 2; ++i) {
      if (::mount(zones[i], "/etc/localtime", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(77);
      if (utcOffset(january) != expected[i])
        ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no private mount namespace here (needs root or user namespaces)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the offset did not follow /etc/localtime";
}
