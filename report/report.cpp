/*
 * Turns a meeting's record into a report in one pass of dependent steps. The window is settled
 * first, then interventions and unknown spans are clipped to it, and the totals are counted from
 * the clipped copies, so a cut changes every figure alike. The record itself is left untouched.
 */
#include "report.h"

#include <algorithm>
#include <map>
#include <utility>

Moment Report::momentAt(std::int64_t at) const {
  MeetingRecord clockOnly;
  // Only the clock is copied into this throwaway record, so MeetingRecord::momentAt must need no
  // other field.
  clockOnly.clock = clock;
  return clockOnly.momentAt(at);
}

Report makeReport(const MeetingRecord& record, const Names& names, Cut cut) {
  Report report;
  report.clock = record.clock;
  report.from = record.from;
  report.to = record.to;
  // A cut can only narrow the window: an end outside the record leaves the record's own.
  if (cut.from && *cut.from > report.from.at)
    report.from = record.momentAt(*cut.from);
  if (cut.to && *cut.to < report.to.at)
    report.to = record.momentAt(*cut.to);
  const std::int64_t from = report.from.at;
  const std::int64_t to = std::max(report.to.at, from);

  auto person = [&](std::int64_t seat, const std::string& seatName) {
    const auto known = names.find(seat);
    return known == names.end()
               ? std::pair<std::string, std::optional<std::string>>{seatName, std::nullopt}
               : std::pair<std::string, std::optional<std::string>>{
                     known->second.name, known->second.role.empty()
                                             ? std::nullopt
                                             : std::optional<std::string>(known->second.role)};
  };

  report.interventions.reserve(record.interventions.size());
  for (const Intervention& i : record.interventions) {
    if (i.to.at < from || i.from.at > to)
      continue;
    NamedIntervention named{i, {}, {}};
    if (named.from.at < from) {
      named.from = report.from;
      named.openStart = true;
    }
    if (named.to.at > to) {
      named.to = report.to;
      named.openEnd = true;
    }
    // The test above lets through what merely touches the window. With a window of 100 to 200, an
    // intervention of 50 to 100 is clipped to 100 to 100, open at its start, and dropped here; a
    // closed one of no length at 100 stays.
    if (named.ticks() == 0 && (named.openStart || named.openEnd))
      continue;
    std::tie(named.name, named.role) = person(named.seat, named.seatName);
    report.interventions.push_back(std::move(named));
  }
  std::sort(report.interventions.begin(), report.interventions.end(),
            [](const Intervention& a, const Intervention& b) {
              return std::pair(a.from.at, a.seat) < std::pair(b.from.at, b.seat);
            });

  for (const UnknownSpan& span : record.unknown) {
    if (span.to.at < from || span.from.at > to)
      continue;
    UnknownSpan clipped = span;
    if (clipped.from.at < from)
      clipped.from = report.from;
    if (clipped.to.at > to)
      clipped.to = report.to;
    if (clipped.to.at == clipped.from.at && span.to.at != span.from.at)
      continue;  // touched the cut only
    report.unknown += clipped.to.at - clipped.from.at;
    report.unknownSpans.push_back(std::move(clipped));
  }

  // The time with at least one, and with two or more, microphones on: the
  // interventions' ends in order, counting those open at each moment.
  std::vector<std::pair<std::int64_t, int>> ends;
  ends.reserve(report.interventions.size() * 2);
  for (const Intervention& i : report.interventions) {
    ends.emplace_back(i.from.at, 1);
    ends.emplace_back(i.to.at, -1);
  }
  // Interventions of 0 to 10 and 6 to 14 give steps at 0, 6, 10 and 14: speaking 6 + 4 + 4 = 14,
  // overlap 4. The order of steps at one instant does not matter, since no time passes between
  // them.
  std::sort(ends.begin(), ends.end());
  int on = 0;
  std::int64_t previous = from;
  for (const auto& [at, step] : ends) {
    if (on >= 1)
      report.speaking += at - previous;
    if (on >= 2)
      report.overlap += at - previous;
    on += step;
    previous = at;
  }
  report.silent = std::max<std::int64_t>(0, (to - from) - report.speaking - report.unknown);

  std::map<std::int64_t, PersonTotals> people;
  std::int64_t everyone = 0;
  // Shares are of the summed speaking time, where overlap counts once per speaker: 10 and 8 ticks
  // make 18 even if microphones were on for just 14, so the shares add up to 1.
  for (const NamedIntervention& i : report.interventions) {
    PersonTotals& totals = people[i.seat];
    totals.seat = i.seat;
    ++totals.interventions;
    totals.ticks += i.ticks();
    totals.longest = std::max(totals.longest, i.ticks());
    everyone += i.ticks();
  }
  for (auto& [seat, totals] : people) {
    // The seat's last name is used here, while each intervention keeps the name it started with; a
    // seat renamed midway can show both.
    const auto named = record.seatNames.find(seat);
    totals.seatName = named == record.seatNames.end() ? "" : named->second;
    std::tie(totals.name, totals.role) = person(seat, totals.seatName);
    totals.share =
        everyone == 0 ? 0 : static_cast<double>(totals.ticks) / static_cast<double>(everyone);
    report.people.push_back(std::move(totals));
  }
  std::sort(report.people.begin(), report.people.end(),
            [](const PersonTotals& a, const PersonTotals& b) {
              // Negated ticks put the longest total first; equal totals go by seat number, which
              // keeps the order stable between runs.
              return std::pair(-a.ticks, a.seat) < std::pair(-b.ticks, b.seat);
            });
  return report;
}
