// seatcast-report: a meeting's record (who spoke, when, for how long) from a
// recording of the stream, or from the stream itself, followed live.
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.h"
#include "files.h"
#include "follow.h"
#include "input_fault.h"
#include "local_time.h"
#include "names_file.h"
#include "output.h"
#include "platform.h"
#include "record.h"
#include "recording_input.h"
#include "report.h"
#include "visible.h"

namespace {

// Given to CLI::App as the program's description. The defaults, limits and exit statuses it
// promises are set in code elsewhere, so a change to one of them has to be made here too.
constexpr const char* kDescription =
    R"(Makes a meeting's record from a recording of the stream (seatcast-listen
--record, docs/recording.md), or from the stream itself with --follow HOST
PORT: each intervention (a seat's microphone on until
it goes off: its notification, or the seat leaving the active list), each
person's interventions, total, longest and share of all speaking time, and
the meeting's time with at least one microphone on, with two or more, with
none, and unknown. Time comes from the documents' own time stamps, so a
meeting across midnight or a change of the system's time zone adds up.

What is not known is never counted: while the speaker source fails, where
the documents show that frames went missing, before the first active list
and after a clock set back, the time is unknown, shown as such, and an
intervention that runs into it ends there, marked open. docs/report.md says
what is counted and why.

--format text (the default on a terminal), json (the default otherwise),
csv (one intervention a row; --csv-totals FILE writes each person's totals
too) or html (one file, no outside resource, printable on A4, with a
timeline). With -o FILE and no --format, the format is FILE's extension's
(.txt, .csv, .json, .html); FILE is replaced whole, never left half written.

--from and --to cut the record to a part of the meeting, in the meeting's
local time as its documents write it: 10:30, 10:30:15, 2026-12-15T10:30, or
a whole time stamp with its offset. A time without a date is its first
occurrence in the record (for --to, after --from).

--follow HOST PORT follows a live stream (reconnecting after a loss, 0.5 s
up to 10 s, each pause drawn from the top half of its step; a cut path is
noticed within 30 s) and writes the report when it
ends: Ctrl+C, SIGTERM, or --until TIME (the meeting's local time, as for
--from); with --every SECONDS, also every SECONDS in between, replacing -o
FILE each time. A follow knows when its stream went and came back: that
time is unknown, until the stream's next active list says who speaks.

--names FILE.json is seatcast-web's names file: {"3539": {"name": "Ada
Byron", "role": "Rapporteur"}}; without it the seat's name stands.

Frames that are not readable documents, and frames of unknown types, are
named on standard error with their line and skipped, as is a last line cut
short. Exit status: 0 with the report written; 1 when a follow ended before
any document came; 64 for a usage error; 65 when
RECORDING or the names file is not valid (the message names the line or the
value); 66 when one cannot be read; 73 when an output file cannot be
written; 74 when standard output cannot be written.)";

// The numbers are those of sysexits.h (EX_DATAERR, EX_NOINPUT, EX_CANTCREAT, EX_IOERR). Scripts
// can tell bad input from a failed output by them, so they should stay as the help text lists
// them.
constexpr int kExitBadInput = 65;
constexpr int kExitNoInput = 66;
constexpr int kExitCannotCreate = 73;
constexpr int kExitOutputFailed = 74;
// Notes beyond these are counted, not shown: a recording of a long meeting
// could hold thousands of frames of some unknown type.
constexpr int kNotesShown = 20;

// Filled by parseOptions() and only read afterwards. `follow` is either empty or holds exactly two
// values, which main() and followPort() rely on when they index it. `fromText` and `toText` keep
// what the user typed, for messages, since a LocalTime no longer has it.
struct Options {
  std::string recording;
  std::vector<std::string> follow;  // HOST PORT
  std::optional<LocalTime> until;
  int every = 0;  // seconds; 0: at the end only
  std::string names;
  std::optional<ReportFormat> format;
  std::string output;
  std::string csvTotals;
  std::optional<LocalTime> from;
  std::optional<LocalTime> to;
  std::string fromText, toText;
};

// Goes to standard error, so that a report on standard output stays whole for the program reading
// it. Messages can carry text from the command line or the input, hence the pass through
// visibleText().
void note(const std::string& message) {
  std::cerr << "seatcast-report: " << visibleText(message, Layout::Escape) << std::endl;
}

// Returns the status as well as printing, so that a caller can end with `return usageError(...)`,
// also where it returns an optional status.
int usageError(const std::string& message) {
  note(message);
  std::cerr << "Run with --help for more information.\n";
  return kExitUsage;
}

// An Error of a file of ours: 65 when it is not valid, 66 when it cannot be
// read.
int inputError(const Error& error) {
  note(describe(error));
  // Compares the categories, not the codes: whichever InputFault it is, the answer is 65, while an
  // error of another category, such as a file system's, gives 66.
  return error.code.category() == make_error_code(InputFault::Malformed).category() ? kExitBadInput
                                                                                    : kExitNoInput;
}

// Only the last extension counts, in either case: "day.1.HTML" gives Html. A name such as ".csv"
// has no extension for std::filesystem, so it yields nothing, as an unknown extension does.
std::optional<ReportFormat> formatByExtension(const std::string& file) {
  std::string extension = std::filesystem::path(file).extension().string();
  // std::tolower is undefined for negative values, which a plain char may hold for bytes beyond
  // ASCII; hence the cast to unsigned char first.
  for (char& c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".txt" || extension == ".text")
    return ReportFormat::Text;
  if (extension == ".csv")
    return ReportFormat::Csv;
  if (extension == ".json")
    return ReportFormat::Json;
  if (extension == ".html" || extension == ".htm")
    return ReportFormat::Html;
  return std::nullopt;
}

// Returns a status when the run is to end here, and nothing when `options` is ready to use. Rules
// that CLI11 can state (excludes, needs, ranges) are attached to the options; those that depend on
// the chosen format or on -o are checked in main().
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
  CLI::App app(kDescription, "seatcast-report");
  addCommonOptions(app);
  auto* recording =
      app.add_option("RECORDING", options.recording, "A recording of the stream (JSON Lines)");
  auto* follow = app.add_option("--follow", options.follow,
                                "Follow the live stream of the seatcast server at HOST PORT "
                                "instead, until Ctrl+C, SIGTERM or --until")
                     ->type_name("HOST PORT")
                     ->expected(2);
  recording->excludes(follow);
  app.add_option("--names", options.names, "seatcast-web's names file: people's names and roles")
      ->type_name("FILE.json");
  // Static, so the callback below can use it without capturing it. The names also stand in the
  // IsMember check, which runs before the callback: a name added there but not here would make
  // at() throw.
  static const std::map<std::string, ReportFormat> formats{{"text", ReportFormat::Text},
                                                           {"csv", ReportFormat::Csv},
                                                           {"json", ReportFormat::Json},
                                                           {"html", ReportFormat::Html}};
  app.add_option_function<std::string>(
         "--format", [&options](const std::string& name) { options.format = formats.at(name); },
         "text, csv, json or html (default: by -o FILE's extension; else text on a terminal, "
         "json otherwise)")
      ->check(CLI::IsMember({"text", "csv", "json", "html"}));
  app.add_option("-o,--output", options.output,
                 "Write the report to FILE, replacing it whole (default: standard output)")
      ->type_name("FILE");
  app.add_option("--csv-totals", options.csvTotals,
                 "With the csv format: also write each person's totals to FILE")
      ->type_name("FILE");
  // Makes the callback for one time option. `into` refers to a member of `options`, which outlives
  // the parsing, and `name` is a string literal. Throwing CLI11's own ValidationError makes a bad
  // time end the parsing like any other invalid value.
  const auto localTime = [](const char* name, std::optional<LocalTime>& into) {
    return [name, &into](const std::string& text) {
      into = parseLocalTime(text);
      if (!into)
        throw CLI::ValidationError(std::string(name) + ": not a time: " + text +
                                   " (10:30, 10:30:15, 2026-12-15T10:30, or a whole time stamp)");
    };
  };
  app.add_option_function<std::string>("--from", localTime("--from", options.from),
                                       "Start the record at this local time of the meeting")
      ->type_name("TIME");
  app.add_option_function<std::string>("--to", localTime("--to", options.to),
                                       "End the record at this local time of the meeting")
      ->type_name("TIME");
  app.add_option_function<std::string>("--until", localTime("--until", options.until),
                                       "With --follow: end at this local time of the meeting")
      ->type_name("TIME")
      ->needs(follow);
  // The range starts at 1, so the 0 that `every` begins with can only mean that the option was not
  // given.
  app.add_option("--every", options.every,
                 "With --follow and -o FILE: write the report every SECONDS too")
      ->type_name("SECONDS")
      ->check(CLI::Range(1, 24 * 3600))
      ->needs(follow);
  if (std::optional<int> status = parseCommandLine(app, argc, argv))
    return status;
  // excludes() above refuses both sources together, but not the lack of both, which is caught
  // here. It comes after the parsing, so that --help works without a source.
  if (options.recording.empty() && options.follow.empty())
    return usageError("RECORDING or --follow HOST PORT is required");
  // The callback stored only the parsed time, so the typed text is fetched from the option again
  // for the messages of writeReport().
  if (app.count("--from") > 0)
    options.fromText = app.get_option("--from")->as<std::string>();
  if (app.count("--to") > 0)
    options.toText = app.get_option("--to")->as<std::string>();
  return std::nullopt;
}

// Writes `text` to `file`, or to standard output when it is empty; an exit
// status when that failed.
std::optional<int> write(const std::string& file, const std::string& text) {
  if (file.empty()) {
    // The flush has to come before the test: text still in the buffer has not failed yet, and a
    // full disk or closed pipe would go unnoticed.
    std::cout << text << std::flush;
    if (!std::cout) {
      // Read before note() runs, since its own output may change errno. EIO stands in for a zero,
      // which would otherwise be described as success.
      const int why = errno;
      note(describe(Error{"write standard output",
                          std::error_code(why != 0 ? why : EIO, std::generic_category())}));
      return kExitOutputFailed;
    }
    return std::nullopt;
  }
  if (std::optional<Error> failed = replaceFile(file, text)) {
    note(describe(*failed));
    return kExitCannotCreate;
  }
  return std::nullopt;
}

}  // namespace

// Writes the report of `record` as the options ask; an exit status when
// that failed. A follow's report before the end (`early`) is not written
// while the record has not reached --from yet.
std::optional<int> writeReport(const MeetingRecord& record, const Options& options,
                               const Names& names, ReportFormat format, bool early = false) {
  Cut cut;
  if (options.from) {
    // The search covers the whole record. In one that runs from 09:00 to 11:00, 10:30 is found,
    // while 11:30 gives nothing: an early report is then skipped, and the last one ends with a
    // usage error.
    cut.from = findLocalTime(record.clock, *options.from, record.from.at, record.to.at);
    if (!cut.from && early)
      return std::nullopt;
    if (!cut.from)
      return usageError("--from " + options.fromText + ": the record ends before (at " +
                        record.to.stamp + ")");
  }
  if (options.to) {
    // Searching from the cut's start rather than the record's lets a cut cross midnight: with
    // --from 23:30, a --to of 00:30 is the next day's. It also keeps an earlier occurrence of the
    // same time from being taken.
    cut.to =
        findLocalTime(record.clock, *options.to, cut.from.value_or(record.from.at), record.to.at);
    if (!cut.to)
      cut.to = record.to.at;  // after the record's end: the end
    // Equal is refused too, as the cut would be empty: --from 10:30 --to 10:30 finds the same
    // moment twice. A dated --to that lies before the record is placed at the record's start and
    // ends here as well.
    if (*cut.to <= cut.from.value_or(record.from.at))
      return usageError("--to " + options.toText + ": not after the record's start" +
                        (options.from ? " and --from" : "") + " (" +
                        record.momentAt(cut.from.value_or(record.from.at)).stamp + ")");
  }
  // Made once, so that the report and the --csv-totals file below show the same record and cut.
  const Report report = makeReport(record, names, cut);
  std::string text;
  // There is no default: a ReportFormat without a case here would leave `text` empty, and an empty
  // report would be written.
  switch (format) {
    case ReportFormat::Text:
      text = textReport(report);
      break;
    case ReportFormat::Csv:
      text = csvInterventions(report);
      break;
    case ReportFormat::Json:
      text = jsonReport(report);
      break;
    case ReportFormat::Html:
      text = htmlReport(report);
      break;
  }
  // The report goes first. If it fails, the totals are not attempted; if the totals fail, the
  // report has already been written.
  if (const std::optional<int> status = write(options.output, text))
    return status;
  if (!options.csvTotals.empty()) {
    if (const std::optional<int> status = write(options.csvTotals, csvTotals(report)))
      return status;
  }
  return std::nullopt;
}

// --follow: the stream's port, or a usage error.
std::optional<int> followPort(const Options& options, std::uint16_t& port) {
  const std::string& text = options.follow.at(1);
  unsigned long value = 0;
  std::size_t used = 0;
  try {
    value = std::stoul(text, &used);
  } catch (const std::exception&) {
    // std::stoul throws on text without a number or with one too large. Zero then differs from the
    // text's length, and an empty text is refused by `value`, which is still 0. For "80x", `used`
    // is 2 of 3, so trailing characters are refused too.
    used = 0;
  }
  if (used != text.size() || value < 1 || value > 65535)
    return usageError("--follow: PORT " + text + " is not a port from 1 to 65535");
  // Reached only with a value from 1 to 65535, so the narrowing loses nothing.
  port = static_cast<std::uint16_t>(value);
  return std::nullopt;
}

// Settles the options, format and names first, so that a mistake in them ends the run before a
// stream is followed or a recording read. Then it takes one of two paths, followStream() or
// readRecording(), which both write through writeReport().
int main(int argc, char** argv) {
  // Named, so that it lives until main() returns; an unnamed temporary would be destroyed at the
  // end of this line.
  const ProcessSetup process;
  Options options;
  if (const std::optional<int> status = parseOptions(argc, argv, options))
    return *status;
  // The first that applies wins: --format, then the extension of -o, then whether standard output
  // is a terminal. So `-o day.csv` gives csv, and `-o day.csv --format json` writes JSON into that
  // file.
  const ReportFormat format = options.format ? *options.format
                              : !options.output.empty() && formatByExtension(options.output)
                                  ? *formatByExtension(options.output)
                              : standardOutputIsTerminal() ? ReportFormat::Text
                                                           : ReportFormat::Json;
  // Tested against the format settled above, not the option, so `-o day.csv --csv-totals sums.csv`
  // is accepted without --format.
  if (!options.csvTotals.empty() && format != ReportFormat::Csv)
    return usageError("--csv-totals: only with the csv format");

  // Stays empty without --names; the report is then made with no names from a file.
  Names names;
  if (!options.names.empty()) {
    Result<std::string> text = readFile(options.names, {kMaxNamesFileBytes});
    if (!text)
      return inputError(text.error());
    Result<Names> parsed = parseNames(*text, options.names);
    if (!parsed)
      return inputError(parsed.error());
    names = std::move(*parsed);
  }

  int notes = 0;
  const auto noteLimited = [&notes](const std::string& message) {
    // Counts every message but shows the first 20. After 25 of them the line printed below the
    // reading says "5 more".
    if (++notes <= kNotesShown)
      note(message);
  };
  if (!options.follow.empty()) {
    // On standard output the repeated reports would follow one another as one text; a file is
    // replaced each time.
    if (options.every > 0 && options.output.empty())
      return usageError("--every: only with -o FILE, which each report replaces");
    FollowRun run;
    run.stream.host = options.follow.at(0);
    if (const std::optional<int> status = followPort(options, run.stream.port))
      return *status;
    if (options.every > 0)
      run.every = std::chrono::seconds(options.every);
    run.until = options.until;
    // Captures by reference: `options`, `names` and `format` belong to main() and outlive
    // followStream(), which has returned before they go. `!last` becomes `early`, so a report made
    // before the record reaches --from is passed over instead of ending in a usage error.
    run.write = [&](const MeetingRecord& record, bool last) {
      return writeReport(record, options, names, format, !last);
    };
    run.note = [](const std::string& message) { note(message); };
    return followStream(run);
  }

  RecordKeeper keeper;
  const std::optional<Error> failed = readRecording(options.recording, keeper, noteLimited);
  // Comes before the test of `failed`, so that the number of hidden notes is told even when the
  // reading ended in an error.
  if (notes > kNotesShown)
    note(std::to_string(notes - kNotesShown) + " more like these, not shown");
  if (failed)
    return inputError(*failed);
  // An empty result from writeReport() means that everything was written, hence exit status 0.
  return writeReport(keeper.record(), options, names, format).value_or(0);
}
