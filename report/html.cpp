// The report as one HTML file: no outside resource and no script, so that it
// reads anywhere and prints on A4. The timeline is a table, one row (lane) a
// person, so that a printed page breaks between lanes and repeats the time
// axis at its top; bars and shading sit in each lane at percentages of the
// record's length.
#include <chrono>
#include <cstdio>
#include <map>
#include <string_view>
#include <vector>

#include "output.h"
#include "visible.h"

namespace {

// `text` as HTML text or attribute value: markup escaped, and controls
// shown as escapes, as everywhere else.
std::string html(std::string_view text) {
  // Controls are made visible first, so whatever visibleText puts in is escaped as markup too.
  // Both kinds of quote are escaped because the result also goes into quoted attributes, such as
  // the tooltip of a bar.
  const std::string visible = visibleText(text, Layout::Escape);
  std::string out;
  out.reserve(visible.size());
  for (const char c : visible) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Four decimals keep bars in place on long records: over 24 hours, 0.0001 % is about 0.09 seconds.
// CSS takes only a dot as the decimal mark, which snprintf writes in the default "C" locale.
std::string percent(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.4f%%", value);
  return text;
}

// "10:15:05" of a stamp; its date and offset where they differ from the
// meeting's start.
std::string clock(const Moment& moment, const Moment& start, bool tenths) {
  const std::string& stamp = moment.stamp;
  // The fixed positions below hold only for the 33-character form, such as
  // 2024-05-03T10:15:05.1234567+02:00: date at 0, time at 11, offset at 27. A stamp of another
  // length is shown whole, and so is every stamp when the start has another length.
  if (stamp.size() != 33 || start.stamp.size() != 33)
    return html(stamp);
  std::string text;
  // A record that starts at 23:50 and runs past midnight shows the new date before each time of
  // the next day.
  if (stamp.compare(0, 10, start.stamp, 0, 10) != 0)
    text += stamp.substr(0, 10) + " ";
  // Ten characters take in the point and the first decimal, as in 10:15:05.1. The tenth is cut,
  // not rounded.
  text += stamp.substr(11, tenths ? 10 : 8);
  // The offset appears only after it has changed, for example when summer time begins during the
  // record; otherwise two equal local times could not be told apart.
  if (stamp.compare(27, 6, start.stamp, 27, 6) != 0)
    text += " " + stamp.substr(27);
  return text;
}

std::string duration(std::int64_t ticks) {
  // Adds half a tenth before dividing, which rounds to the nearest tenth. Rounding comes before
  // the split into minutes and seconds so that it carries: 59.96 s becomes 600 tenths and prints
  // as 1:00.0, not 0:60.0.
  const long long tenths = (ticks + kTicksPerSecond / 20) / (kTicksPerSecond / 10);
  char text[48];
  // 36000 tenths are one hour. From there on the tenths are dropped: 3725.4 s prints as 1:02:05.
  if (tenths >= 36000) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", tenths / 36000, tenths / 600 % 60,
                  tenths / 10 % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld.%lld", tenths / 600, tenths / 10 % 60,
                  tenths % 10);
  }
  return text;
}

// The class and element names here must stay in step with the markup written in htmlReport. Within
// a track, i is a grid line, s is unknown time and b is an intervention, whose min-width keeps a
// very short one visible. Browsers often leave out backgrounds when printing, and bars and shading
// are nothing but backgrounds, hence print-color-adjust.
constexpr std::string_view kStyle = R"(
@page { size: A4; margin: 12mm; }
:root { color-scheme: light; --bar: #1d5fc2; --open: #8db4ee; --unknown: #9a9a9a; }
* { box-sizing: border-box; }
body { font: 14px/1.35 system-ui, "Segoe UI", Roboto, "Noto Sans", sans-serif; color: #1a1a1a;
       background: #fff; margin: 0 auto; padding: 16px; max-width: 1100px;
       -webkit-print-color-adjust: exact; print-color-adjust: exact; }
h1 { font-size: 1.5rem; margin: 0 0 .2rem; }
h2 { font-size: 1.1rem; margin: 1.4rem 0 .4rem; break-after: avoid; }
.when { margin: 0 0 .8rem; color: #444; }
.figures { display: flex; flex-wrap: wrap; gap: .4rem 1.6rem; margin: 0; }
.figures div { min-width: 8rem; }
.figures dt { font-size: .8rem; color: #555; }
.figures dd { margin: 0; font-size: 1.15rem; font-variant-numeric: tabular-nums; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; vertical-align: top; }
.lanes { table-layout: fixed; }
.lanes col.who { width: 13rem; }
.lanes thead { display: table-header-group; }
.lanes tr { break-inside: avoid; }
.lanes th[scope=row] { font-weight: normal; font-size: .78rem; line-height: 1.15;
                       padding: 1px .5rem 1px 0; overflow-wrap: anywhere; }
.lanes .seat { color: #555; }
.lanes td { padding: 1px 0; }
.track { position: relative; height: 1rem; background: #f1f3f5; overflow: hidden; }
.track i, .track b, .track s { position: absolute; top: 0; bottom: 0; }
.track i { width: 1px; background: #d5d9de; }
.track s { background: repeating-linear-gradient(135deg, var(--unknown) 0 2px, #e4e4e4 2px 5px); }
.track b { top: 2px; bottom: 2px; min-width: 2px; background: var(--bar); border-radius: 1px; }
.track b.open { background: repeating-linear-gradient(135deg, var(--bar) 0 3px, var(--open) 3px 6px); }
.axis { position: relative; height: 1.2rem; overflow: hidden; font-size: .72rem; font-weight: normal;
        color: #444; font-variant-numeric: tabular-nums; }
.axis span { position: absolute; top: 0; transform: translateX(-50%); white-space: nowrap; }
.axis span.first { transform: none; }
.axis span.last { transform: translateX(-100%); }
.legend { font-size: .8rem; color: #444; display: flex; flex-wrap: wrap; gap: .2rem 1.2rem; }
.legend .key { display: inline-block; width: 1.6rem; height: .7rem; vertical-align: middle;
               margin-right: .3rem; }
.key.bar { background: var(--bar); }
.key.open { background: repeating-linear-gradient(135deg, var(--bar) 0 3px, var(--open) 3px 6px); }
.key.unknown { background: repeating-linear-gradient(135deg, var(--unknown) 0 2px, #e4e4e4 2px 5px); }
.list th, .list td { padding: 2px .6rem 2px 0; border-bottom: 1px solid #e3e3e3;
                     font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
.list thead th { border-bottom: 1px solid #999; font-size: .8rem; color: #444; }
.list thead { display: table-header-group; }
.list tr { break-inside: avoid; }
.num { text-align: right; }
.none { color: #555; }
@media print {
  body { max-width: none; padding: 0; font-size: 11px; }
  .lanes col.who { width: 11rem; }
}
)";

// Round local times, a few of them, for the axis: at 1, 2, 5, 10, 15, 30
// minutes or 1, 2, 3, 6 hours, whichever gives at most 8 over the record.
std::vector<std::int64_t> axisTicks(const Report& report) {
  const std::int64_t length = report.ticks();
  std::vector<std::int64_t> ticks;
  // front() below needs at least one clock segment, and a record without length has no room for
  // marks.
  if (length <= 0 || report.clock.empty())
    return ticks;
  constexpr std::int64_t minute = 60 * kTicksPerSecond;
  // Kept when no step in the list fits, so a record of several days has a mark every six hours,
  // and more of them.
  std::int64_t step = 360 * minute;
  for (const std::int64_t minutes : {1, 2, 5, 10, 15, 30, 60, 120, 180, 360}) {
    // The division drops the remainder. For 90 minutes the steps of 1, 2, 5 and 10 give 90, 45, 18
    // and 9, all too many; 15 gives 6 and is taken.
    if (length / (minutes * minute) <= 8) {
      step = minutes * minute;
      break;
    }
  }
  // Local time at the start, by the offset in force there.
  const ClockSegment* segment = &report.clock.front();
  // The last segment that begins at or before the start wins, which relies on the segments being
  // in order of time. If all begin later, the first one serves.
  for (const ClockSegment& s : report.clock) {
    if (s.at <= report.from.at)
      segment = &s;
  }
  // Taking off the segment's shift and adding its UTC offset turns the record's time into local
  // time, so that marks fall on round local times and not on round distances from the start.
  const std::int64_t local = report.from.at - segment->shift +
                             std::chrono::duration_cast<Ticks>(segment->utcOffset).count();
  // Distance from the start to the first mark, always more than zero. With a start at 10:07 and a
  // step of 15 minutes it is 8 minutes, giving 10:15; a start at exactly 10:00 also gives 10:15,
  // as the start has a label of its own.
  const std::int64_t first = (local / step + 1) * step - local;
  for (std::int64_t at = report.from.at + first; at < report.to.at; at += step)
    ticks.push_back(at);
  return ticks;
}

}  // namespace

// Appends the page from top to bottom to one string. Names, roles and seat names go through html()
// on their way in; the output of percent and duration goes in as it is, since it holds only digits
// and punctuation that HTML leaves alone.
std::string htmlReport(const Report& report) {
  // At least 1, so that position never divides by zero for an empty record.
  const std::int64_t length = std::max<std::int64_t>(report.ticks(), 1);
  // Per cent of the record's length from its start: 15 minutes into an hour gives 25. Grid,
  // shading, labels and bars all use it, which keeps them lined up.
  auto position = [&](std::int64_t at) {
    return 100.0 * static_cast<double>(at - report.from.at) / static_cast<double>(length);
  };
  const std::string title = "Meeting record, " + report.from.stamp.substr(0, 10) + " " +
                            clock(report.from, report.from, false) + " to " +
                            clock(report.to, report.from, false);
  std::string out;
  // Only a guess at the final size, to save reallocations; a longer page still grows as needed.
  out.reserve(4096 + report.interventions.size() * 400 + report.people.size() * 600);
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  // Nothing but this file's own styles: no script runs, nothing is fetched.
  out += "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
         std::string(kHtmlReportPolicy) + "\">\n";
  out += "<title>" + html(title) + "</title>\n<style>" + std::string(kStyle) + "</style>\n";
  out += "</head>\n<body>\n<header>\n<h1>Meeting record</h1>\n";
  // The offset is taken only from a full stamp, because substr(27) throws on a text shorter than
  // that.
  out += "<p class=\"when\">" + html(report.from.stamp.substr(0, 10)) + " " +
         html(clock(report.from, report.from, false)) + " to " +
         html(clock(report.to, report.from, false)) + " (" +
         html(report.from.stamp.size() == 33 ? report.from.stamp.substr(27) : "") + "), " +
         duration(report.ticks()) + "</p>\n<dl class=\"figures\">\n";
  const std::pair<const char*, std::int64_t> figures[] = {
      {"Speaking", report.speaking},
      {"Two or more at once", report.overlap},
      {"Nobody", report.silent},
      {"Unknown (not counted)", report.unknown}};
  for (const auto& [label, ticks] : figures)
    out += std::string("<div><dt>") + label + "</dt><dd>" + duration(ticks) + "</dd></div>\n";
  out += "</dl>\n</header>\n";

  // The timeline.
  const std::vector<std::int64_t> ticks = axisTicks(report);
  // Grid and shading are the same for everybody, so each is built once and copied into every lane.
  std::string grid;
  for (const std::int64_t at : ticks)
    grid += "<i style=\"left:" + percent(position(at)) + "\"></i>";
  std::string shade;
  for (const UnknownSpan& span : report.unknownSpans) {
    shade += "<s style=\"left:" + percent(position(span.from.at)) +
             ";width:" + percent(position(span.to.at) - position(span.from.at)) + "\"></s>";
  }
  out += "<section>\n<h2>Timeline</h2>\n";
  if (report.people.empty()) {
    out += "<p class=\"none\">Nobody spoke.</p>\n";
  } else {
    out += "<table class=\"lanes\">\n<colgroup><col class=\"who\"><col></colgroup>\n";
    out += "<thead><tr><th scope=\"col\"></th><th scope=\"col\"><div class=\"axis\">";
    out += "<span class=\"first\" style=\"left:0\">" + clock(report.from, report.from, false) +
           "</span>";
    for (const std::int64_t at : ticks) {
      const double x = position(at);
      // Only the label is left out; the grid line stays. In an hour that starts at 10:07, the mark
      // at 10:10 lies at 5 % and gets no label, while 10:20 at about 21.7 % does.
      if (x < 13 || x > 87)
        continue;  // the ends are labelled, with their seconds
      // Hours and minutes are enough here, because each step is a whole number of minutes and
      // starts from a round time.
      out += "<span style=\"left:" + percent(x) + "\">" +
             html(report.momentAt(at).stamp.substr(11, 5)) + "</span>";
    }
    out += "<span class=\"last\" style=\"left:100%\">" + clock(report.to, report.from, false) +
           "</span></div></th></tr></thead>\n<tbody>\n";
    // Each person's bars, in the order of the totals.
    std::map<std::int64_t, std::string> bars;
    // Collected by seat in one pass, so that the lanes below need not search the list again for
    // each person. Several interventions from one seat add up in the same string.
    for (const NamedIntervention& i : report.interventions) {
      // One unknown end is enough for the striped bar; the tooltip then says which end it is.
      const bool open = i.openStart || i.openEnd;
      const std::string tip = clock(i.from, report.from, true) + " to " +
                              clock(i.to, report.from, true) + ", " + duration(i.ticks()) +
                              (i.openStart ? ", began before" : "") +
                              (i.openEnd ? ", went on after" : "");
      bars[i.seat] += std::string("<b") + (open ? " class=\"open\"" : "") +
                      " style=\"left:" + percent(position(i.from.at)) +
                      ";width:" + percent(position(i.to.at) - position(i.from.at)) + "\" title=\"" +
                      html(tip) + "\"></b>";
    }
    for (const PersonTotals& p : report.people) {
      out += "<tr><th scope=\"row\"><span class=\"name\">" + html(p.name) + "</span>";
      // The role is in the totals: a lane stays one line where it can.
      if (!p.seatName.empty() && p.seatName != p.name)
        out += " <span class=\"seat\">" + html(p.seatName) + "</span>";
      // The order sets what lies on top: these elements are positioned without a z-index, so
      // shading covers the grid and bars cover both. A seat without an intervention gets an empty
      // string from the map and so a lane without bars.
      out += "</th><td><div class=\"track\">" + grid + shade + bars[p.seat] + "</div></td></tr>\n";
    }
    out += "</tbody>\n</table>\n";
    out +=
        "<p class=\"legend\"><span><span class=\"key bar\"></span>an intervention</span>"
        "<span><span class=\"key open\"></span>one whose start or end the record does not "
        "know</span><span><span class=\"key unknown\"></span>unknown time, not "
        "counted</span></p>\n";
  }
  out += "</section>\n";

  // The totals.
  out += "<section>\n<h2>Totals</h2>\n";
  if (!report.people.empty()) {
    out +=
        "<table class=\"list\">\n<thead><tr><th>Who</th><th>Role</th><th>Seat</th>"
        "<th class=\"num\">Interventions</th><th class=\"num\">Time</th>"
        "<th class=\"num\">Longest</th><th class=\"num\">Share</th></tr></thead>\n<tbody>\n";
    for (const PersonTotals& p : report.people) {
      char share[16];
      // The share is held as a fraction: 0.256 prints as 25.6 %.
      std::snprintf(share, sizeof share, "%.1f %%", p.share * 100);
      // A person without a role gets an empty cell, which keeps the columns in line.
      out += "<tr><td>" + html(p.name) + "</td><td>" + html(p.role.value_or("")) + "</td><td>" +
             html(p.seatName) + " (" + std::to_string(p.seat) + ")</td><td class=\"num\">" +
             std::to_string(p.interventions) + "</td><td class=\"num\">" + duration(p.ticks) +
             "</td><td class=\"num\">" + duration(p.longest) + "</td><td class=\"num\">" + share +
             "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n";
  }
  out += "</section>\n";

  // The interventions, and the unknown time.
  out += "<section>\n<h2>Interventions</h2>\n";
  if (report.interventions.empty()) {
    out += "<p class=\"none\">None.</p>\n";
  } else {
    out +=
        "<table class=\"list\">\n<thead><tr><th>From</th><th>To</th>"
        "<th class=\"num\">Length</th><th>Who</th><th>Seat</th></tr></thead>\n<tbody>\n";
    for (const NamedIntervention& i : report.interventions) {
      // The ellipsis stands on the outer side of the time it belongs to: before an unknown start,
      // after an unknown end. It is written as UTF-8, which the charset in the head declares.
      out += "<tr><td>" + std::string(i.openStart ? "… " : "") +
             html(clock(i.from, report.from, true)) + "</td><td>" +
             html(clock(i.to, report.from, true)) + (i.openEnd ? " …" : "") +
             "</td><td class=\"num\">" + duration(i.ticks()) + "</td><td>" + html(i.name) +
             "</td><td>" + html(i.seatName) + "</td></tr>\n";
    }
    out +=
        "</tbody>\n</table>\n<p class=\"legend\">… an end the record does not know: the "
        "intervention began before, or went on after, that time.</p>\n";
  }
  out += "</section>\n";
  // Without unknown time the whole section is left out, heading included, whereas an empty list of
  // interventions is stated as None.
  if (!report.unknownSpans.empty()) {
    out +=
        "<section>\n<h2>Unknown time</h2>\n<table class=\"list\">\n<thead><tr><th>From</th>"
        "<th>To</th><th class=\"num\">Length</th><th>Why</th></tr></thead>\n<tbody>\n";
    for (const UnknownSpan& span : report.unknownSpans) {
      out += "<tr><td>" + html(clock(span.from, report.from, true)) + "</td><td>" +
             html(clock(span.to, report.from, true)) + "</td><td class=\"num\">" +
             duration(span.to.at - span.from.at) + "</td><td>" + html(unknownText(span.why)) +
             "</td></tr>\n";
    }
    out += "</tbody>\n</table>\n</section>\n";
  }
  out += "</body>\n</html>\n";
  return out;
}
