/*
 * Turns a finished Report into text for a terminal, two CSV tables or one JSON document, each
 * built whole in memory and returned as a string. Nothing here changes the report or keeps state
 * between calls. The text form rounds its durations and pads cells into columns through table(),
 * while CSV writes exact decimals and JSON writes numbers. Text from names passes through
 * visibleText() for the terminal and for CSV, but goes into JSON as it is, and the dumped document
 * has its controls escaped at the end.
 */
#include "output.h"

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "utf16.h"
#include "visible.h"

// Adding a whole second before printing the remainder keeps its leading zeros, and substr(1) drops
// the extra 1: 30500000 ticks leave 500000, printed as 10500000, cut to 0500000 and trimmed to 05,
// giving "3.05". Ticks must not be negative. Whole seconds lose the point too, as the fraction
// trims to nothing.
std::string secondsText(std::int64_t ticks) {
  std::string text = std::to_string(ticks / kTicksPerSecond);
  std::string fraction = std::to_string(ticks % kTicksPerSecond + kTicksPerSecond).substr(1);
  while (!fraction.empty() && fraction.back() == '0')
    fraction.pop_back();
  if (!fraction.empty())
    text += "." + fraction;
  return text;
}

namespace {

// A stamp is YYYY-MM-DDThh:mm:ss.fffffff+hh:mm.
constexpr std::size_t kStampSize = 33;

// A stamp of any other length has no known layout, so it stands whole as its own date; offsetOf()
// gives an empty text for it.
std::string_view dateOf(std::string_view stamp) {
  return stamp.size() == kStampSize ? stamp.substr(0, 10) : stamp;
}
std::string_view offsetOf(std::string_view stamp) {
  return stamp.size() == kStampSize ? stamp.substr(27) : std::string_view();
}

// The local time of `moment` to the tenth, with its date and its offset
// where they are not those of the meeting's start.
std::string clockText(const Moment& moment, const Moment& start) {
  const std::string_view stamp = moment.stamp;
  // Cutting by position needs the full form; anything else, an empty stamp included, is shown as
  // it stands.
  if (stamp.size() != kStampSize)
    return std::string(stamp);
  std::string text;
  if (dateOf(stamp) != dateOf(start.stamp))
    text += std::string(dateOf(stamp)) + " ";
  // From position 11, ten characters are hh:mm:ss.f, so the time is cut to the tenth, not rounded.
  text += stamp.substr(11, 10);
  if (offsetOf(stamp) != offsetOf(start.stamp))
    text += " " + std::string(offsetOf(stamp));
  return text;
}

// "12:03.4" (minutes, seconds and tenths), or "1:02:03" when `hours`.
std::string durationText(std::int64_t ticks, bool hours) {
  char text[48];
  if (hours) {
    // Half a second added before the division rounds to the nearest second.
    const long long seconds = (ticks + kTicksPerSecond / 2) / kTicksPerSecond;
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    // Works in whole tenths, so a carry reaches seconds and minutes together: 723.44 s becomes
    // 7234 tenths, then 12, 3 and 4, "12:03.4". Minutes are not wrapped at 60: 3599.96 s reads
    // "60:00.0".
    const long long tenths = (ticks + kTicksPerSecond / 20) / (kTicksPerSecond / 10);
    std::snprintf(text, sizeof text, "%lld:%02lld.%lld", tenths / 600, tenths / 10 % 60,
                  tenths % 10);
  }
  return text;
}

std::string percentText(double share) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f %%", share * 100);
  return text;
}

// Counts code points, not bytes: "…" takes three bytes in UTF-8 but has to count as one for the
// columns to line up.
std::size_t width(std::string_view text) {
  std::size_t characters = 0;
  forEachCodePoint(text, [&](char32_t) {
    ++characters;
    return true;
  });
  return characters;
}

// Columns padded to their widest cell: left-aligned, or right-aligned
// where `right` says so.
std::string table(const std::vector<std::vector<std::string>>& rows,
                  const std::vector<bool>& right) {
  // The size of `right` sets the number of columns. A row may have fewer cells, but never more, or
  // widths[c] would be read past its end.
  std::vector<std::size_t> widths(right.size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c)
      widths[c] = std::max(widths[c], width(row[c]));
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      const std::string pad(widths[c] - width(row[c]), ' ');
      if (c > 0)
        line += "  ";
      line += right[c] ? pad + row[c] : row[c] + (c + 1 < row.size() ? pad : "");
    }
    // An empty last cell still leaves its separator and padding behind, as in the "Nobody" row of
    // the summary.
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string visible(std::string_view text) {
  return visibleText(text, Layout::Escape);
}

// The number is kept beside the name, so seats that share a name can be told apart.
std::string seatText(std::int64_t seat, const std::string& seatName) {
  return seatName.empty() ? std::to_string(seat)
                          : visible(seatName) + " (" + std::to_string(seat) + ")";
}

}  // namespace

std::string textReport(const Report& report) {
  // Decided once from the length of the whole meeting, so that every duration in the report has
  // the same form and columns compare.
  const bool hours = report.ticks() >= 3600 * kTicksPerSecond;
  // The start is compared with itself in clockText(), which therefore leaves out its date and
  // offset; both are written here instead. The end shows its own only where they differ.
  std::string out = "Meeting record: " + std::string(dateOf(report.from.stamp)) + " " +
                    clockText(report.from, report.from) + " to " +
                    clockText(report.to, report.from) + " (" +
                    std::string(offsetOf(report.from.stamp)) + "), " +
                    durationText(report.ticks(), hours) + "\n\n";
  out += table({{"Speaking", durationText(report.speaking, hours),
                 "two or more at once: " + durationText(report.overlap, hours)},
                {"Nobody", durationText(report.silent, hours), ""},
                {"Unknown", durationText(report.unknown, hours),
                 report.unknown > 0 ? "not counted (below)" : ""}},
               {false, true, false});

  out += "\n";
  if (report.people.empty()) {
    out += "Nobody spoke.\n";
  } else {
    std::vector<std::vector<std::string>> rows{
        {"Who", "Seat", "Interventions", "Time", "Longest", "Share"}};
    for (const PersonTotals& p : report.people) {
      rows.push_back({visible(p.name) + (p.role ? ", " + visible(*p.role) : ""),
                      seatText(p.seat, p.seatName), std::to_string(p.interventions),
                      durationText(p.ticks, hours), durationText(p.longest, hours),
                      percentText(p.share)});
    }
    out += table(rows, {false, false, true, true, true, true});
  }

  if (!report.interventions.empty()) {
    out +=
        "\nInterventions (… an end the record does not know: it began before, or went on "
        "after)\n";
    std::vector<std::vector<std::string>> rows;
    for (const NamedIntervention& i : report.interventions) {
      // The space stands in for a missing "…" and has the same width, so the times stay aligned
      // whether or not an end is open.
      rows.push_back({(i.openStart ? "…" : " ") + clockText(i.from, report.from),
                      clockText(i.to, report.from) + (i.openEnd ? "…" : " "),
                      durationText(i.ticks(), hours),
                      visible(i.name) + (i.name != i.seatName && !i.seatName.empty()
                                             ? " (" + visible(i.seatName) + ")"
                                             : "")});
    }
    out += table(rows, {false, false, true, false});
  }
  if (!report.unknownSpans.empty()) {
    out += "\nUnknown time (not counted)\n";
    std::vector<std::vector<std::string>> rows;
    for (const UnknownSpan& span : report.unknownSpans) {
      // The length comes from the record's running clock, not from the stamps: where the system's
      // clock was set back, both ends have the same `at`, and the span reads as zero although its
      // stamps differ.
      rows.push_back({" " + clockText(span.from, report.from), clockText(span.to, report.from),
                      durationText(span.to.at - span.from.at, hours),
                      std::string(unknownText(span.why))});
    }
    out += table(rows, {false, false, true, false});
  }
  return out;
}

namespace {

// A CSV field (RFC 4180): quoted when it holds a comma, a quote or a line
// break. CSV has no escapes of its own, so what a terminal would obey is
// shown as the text format shows it (visible.h); a text that a spreadsheet
// would take for a formula (= + - @ first) gets a ' in front, so that a
// name from the stream is never run.
std::string csvText(std::string_view text) {
  // The order matters: the formula check looks at the first character as it will be written, and
  // quoting comes last so that the added ' falls inside the quotes.
  std::string field = visibleText(text, Layout::Escape);
  if (!field.empty() && std::string_view("=+-@").find(field.front()) != std::string_view::npos)
    field.insert(field.begin(), '\'');
  if (field.find_first_of(",\"\r\n") == std::string::npos)
    return field;
  std::string quoted = "\"";
  for (const char c : field) {
    // A quote inside a quoted field is doubled: a,"b" is written as "a,""b""".
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Joins the fields as given, so free text must have gone through csvText() first; numbers, stamps
// and flags are passed bare.
std::string csvRow(const std::vector<std::string>& fields) {
  std::string row;
  for (std::size_t i = 0; i < fields.size(); ++i)
    row += (i > 0 ? "," : "") + fields[i];
  return row + "\r\n";
}

double seconds(std::int64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond);
}

// A fraction of one, not a percentage: an eighth is "0.125000" here and "12.5 %" in the text
// report.
std::string shareText(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", share);
  return text;
}

}  // namespace

// The cells of each row must keep the order of the header. A missing role becomes an empty field,
// and the header is written even when no rows follow.
std::string csvInterventions(const Report& report) {
  std::string out = csvRow(
      {"seat", "seat_name", "name", "role", "from", "to", "seconds", "open_start", "open_end"});
  for (const NamedIntervention& i : report.interventions) {
    out += csvRow({std::to_string(i.seat), csvText(i.seatName), csvText(i.name),
                   csvText(i.role.value_or("")), i.from.stamp, i.to.stamp, secondsText(i.ticks()),
                   i.openStart ? "true" : "false", i.openEnd ? "true" : "false"});
  }
  return out;
}

std::string csvTotals(const Report& report) {
  std::string out = csvRow({"seat", "seat_name", "name", "role", "interventions", "seconds",
                            "longest_seconds", "share"});
  for (const PersonTotals& p : report.people) {
    out += csvRow({std::to_string(p.seat), csvText(p.seatName), csvText(p.name),
                   csvText(p.role.value_or("")), std::to_string(p.interventions),
                   secondsText(p.ticks), secondsText(p.longest), shareText(p.share)});
  }
  return out;
}

std::string jsonReport(const Report& report) {
  using Json = nlohmann::ordered_json;
  // A missing role is null, which keeps it distinct from an empty one; CSV writes both as an empty
  // field.
  auto role = [](const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
  };
  // Starting from an explicit array makes an empty list come out as [] instead of null.
  Json people = Json::array();
  for (const PersonTotals& p : report.people) {
    // The seat is written as a string because many JSON readers hold numbers as doubles, which
    // cannot tell 9007199254740993 from its neighbour.
    people.push_back({{"seat", std::to_string(p.seat)},
                      {"name", p.name},
                      {"role", role(p.role)},
                      {"interventions", p.interventions},
                      {"seconds", seconds(p.ticks)},
                      {"longest_seconds", seconds(p.longest)},
                      {"share", p.share}});
  }
  Json interventions = Json::array();
  for (const NamedIntervention& i : report.interventions) {
    interventions.push_back({{"seat", std::to_string(i.seat)},
                             {"name", i.name},
                             {"from", i.from.stamp},
                             {"to", i.to.stamp},
                             {"seconds", seconds(i.ticks())},
                             {"open_start", i.openStart},
                             {"open_end", i.openEnd}});
  }
  Json unknown = Json::array();
  for (const UnknownSpan& span : report.unknownSpans) {
    unknown.push_back({{"from", span.from.stamp},
                       {"to", span.to.stamp},
                       {"why", std::string(unknownText(span.why))}});
  }
  // ordered_json keeps the keys in the order written here, where the plain json type would sort
  // them by name.
  const Json out = {{"from", report.from.stamp},
                    {"to", report.to.stamp},
                    {"speaking_seconds", seconds(report.speaking)},
                    {"overlap_seconds", seconds(report.overlap)},
                    {"silent_seconds", seconds(report.silent)},
                    {"unknown_seconds", seconds(report.unknown)},
                    {"people", std::move(people)},
                    {"interventions", std::move(interventions)},
                    {"unknown", std::move(unknown)}};
  // Names are valid UTF-8 (the documents are decoded, the names file
  // checked); the replacing handler keeps dump() from throwing regardless.
  return escapeControlsInJSON(out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) +
         "\n";
}
