#include "local_time.h"

#include <algorithm>
#include <vector>

namespace {

// Reads `count` digits at `at`; false when they are not all digits.
bool digits(std::string_view text, std::size_t at, std::size_t count, long& value) {
  if (at + count > text.size())
    return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9')
      return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<LocalTime> parseLocalTime(std::string_view text) {
  using namespace std::chrono;
  LocalTime time;
  std::size_t at = 0;
  long y = 0, mo = 0, d = 0;
  if (text.size() >= 11 && text[4] == '-') {
    if (!digits(text, 0, 4, y) || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != ' '))
      return std::nullopt;
    const year_month_day date{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)},
                              day{static_cast<unsigned>(d)}};
    if (!date.ok())
      return std::nullopt;
    time.date = date;
    at = 11;
  }
  long h = 0, mi = 0, s = 0;
  if (!digits(text, at, 2, h) || at + 2 >= text.size() || text[at + 2] != ':' ||
      !digits(text, at + 3, 2, mi) || h > 23 || mi > 59)
    return std::nullopt;
  at += 5;
  if (at < text.size() && text[at] == ':') {
    if (!digits(text, at + 1, 2, s) || s > 59)
      return std::nullopt;
    at += 3;
  }
  Ticks fraction{0};
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t n = 0;
    std::int64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (n < 7) {
        value = value * 10 + (text[at] - '0');
        ++n;
      }
      ++at;
    }
    if (n == 0)
      return std::nullopt;
    for (; n < 7; ++n)
      value *= 10;
    fraction = Ticks{value};
  }
  time.timeOfDay = hours{h} + minutes{mi} + seconds{s} + fraction;
  if (at < text.size()) {
    // An offset, as a time stamp has it; only with a date.
    long oh = 0, om = 0;
    if (!time.date || text.size() != at + 6 || (text[at] != '+' && text[at] != '-') ||
        !digits(text, at + 1, 2, oh) || text[at + 3] != ':' || !digits(text, at + 4, 2, om) ||
        om > 59)
      return std::nullopt;
    time.utcOffset = minutes{(text[at] == '-' ? -1 : 1) * (oh * 60 + om)};
  }
  return time;
}

std::optional<std::int64_t> findLocalTime(const std::vector<ClockSegment>& clock,
                                          const LocalTime& time, std::int64_t after,
                                          std::int64_t end) {
  using namespace std::chrono;
  if (clock.empty() || after > end)
    return std::nullopt;
  const auto offsetTicks = [](minutes offset) { return duration_cast<Ticks>(offset).count(); };
  constexpr std::int64_t kDay = 24LL * 3600 * kTicksPerSecond;
  // Each segment of the clock, cut to [after, end].
  struct Span {
    std::int64_t from, to;  // on the record's clock, `to` included
    std::int64_t shift, offset;
  };
  std::vector<Span> spans;
  for (std::size_t i = 0; i < clock.size(); ++i) {
    const std::int64_t from = std::max(clock[i].at, after);
    const std::int64_t to = std::min(i + 1 < clock.size() ? clock[i + 1].at - 1 : end, end);
    if (from <= to)
      spans.push_back({from, to, clock[i].shift, offsetTicks(clock[i].utcOffset)});
  }
  if (spans.empty()) {
    // `after` lies in the last segment's span beyond its start.
    const ClockSegment& last = clock.back();
    spans.push_back({after, end, last.shift, offsetTicks(last.utcOffset)});
  }
  const auto localAt = [](const Span& span, std::int64_t at) {
    return at - span.shift + span.offset;
  };
  if (time.utcOffset) {
    const std::int64_t utc = duration_cast<Ticks>(sys_days{*time.date}.time_since_epoch()).count() +
                             time.timeOfDay.count() - offsetTicks(*time.utcOffset);
    for (const Span& span : spans) {
      if (utc < span.from - span.shift)
        return span.from;  // before what is left of the record: its start
      if (utc <= span.to - span.shift)
        return utc + span.shift;
    }
    return std::nullopt;
  }
  // The first time at or after `local` that reads `time`: its date's, or
  // for a time of day, that day's or the next.
  const auto firstFrom = [&](std::int64_t local) {
    if (time.date)
      return duration_cast<Ticks>(sys_days{*time.date}.time_since_epoch()).count() +
             time.timeOfDay.count();
    const std::int64_t day = (local >= 0 ? local : local - kDay + 1) / kDay * kDay;
    const std::int64_t wanted = day + time.timeOfDay.count();
    return wanted < local ? wanted + kDay : wanted;
  };
  std::optional<std::int64_t> endedBefore;  // local time at the end of the span before
  for (const Span& span : spans) {
    const std::int64_t from = localAt(span, span.from);
    const std::int64_t to = localAt(span, span.to);
    const std::int64_t wanted = firstFrom(from);
    if (wanted >= from && wanted <= to)
      return span.from + (wanted - from);
    // Before the record (a date before it), or jumped over: the clock went
    // forward from before it to after it.
    if (!endedBefore && wanted < from)
      return span.from;
    if (endedBefore && *endedBefore < from) {
      const std::int64_t passed = firstFrom(*endedBefore + 1);
      if (passed < from)
        return span.from;
    }
    endedBefore = to;
  }
  return std::nullopt;
}
