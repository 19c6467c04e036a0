// The report written out, in each of its formats (docs/report.md): text for
// people at a terminal, CSV for spreadsheets, JSON for programs, and one
// self-contained HTML file for reading and printing. Every text from the
// stream or the names file is written so that the format holds it as text:
// escaped for a terminal, quoted for CSV (a leading = + - @ kept from being
// a formula), JSON strings, HTML text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report.h"

enum class ReportFormat { Text, Csv, Json, Html };

// Seconds from 100 ns units, as few digits as they need: "12.5", "3".
std::string secondsText(std::int64_t ticks);

std::string textReport(const Report& report);
// One intervention a row, under a header.
std::string csvInterventions(const Report& report);
// One person a row, under a header.
std::string csvTotals(const Report& report);
std::string jsonReport(const Report& report);
std::string htmlReport(const Report& report);
// The HTML report's Content-Security-Policy, which the file carries itself
// and a server that serves it gives as its header: its own styles, and
// nothing run or fetched.
inline constexpr std::string_view kHtmlReportPolicy =
    "default-src 'none'; style-src 'unsafe-inline'";
