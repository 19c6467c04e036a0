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

// The offset is the system's for the instant, daylight saving time included,
// and follows TZ as soon as it changes.
TEST(UtcOffset, IsTheZonesOffsetAtTheInstant) {
  using namespace std::chrono;
  const auto january = sys_days{2026y / 1 / 15} + 12h;
  const auto july = sys_days{2026y / 7 / 15} + 12h;
  struct Case {
    const char* zone;
    seconds inJanuary;
    seconds inJuly;
  };
  const Case cases[] = {
      {"UTC", 0s, 0s},
      {"Asia/Kolkata", 5h + 30min, 5h + 30min},
      {"America/St_Johns", -(3h + 30min), -(2h + 30min)},
      {"America/New_York", -5h, -4h},
      {"Pacific/Kiritimati", 14h, 14h},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.zone);
    EXPECT_EQ(utcOffset(january), c.inJanuary) << c.zone;
    EXPECT_EQ(utcOffset(july), c.inJuly) << c.zone;
  }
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
