// seatcast-report as its users run it: meetings with known arithmetic,
// played by seatcast-play and recorded by seatcast-listen (or followed
// live), whose reports must equal the sums worked out here from the
// scenarios themselves; its formats read back by other programs; a table of
// bad recordings; its options.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "meeting.h"
#include "platform.h"
#include "recording.h"
#include "seatcast_version.h"
#include "test_support.h"
#include "time_stamp.h"

namespace {

using Json = nlohmann::json;

struct Outcome {
  std::optional<int> status;
  std::string output;  // standard output and error
};

Outcome run(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), SEATCAST_REPORT_EXE);
  ChildProcess tool(arguments, ChildProcess::Output::StandardAndError);
  Outcome outcome;
  while (auto line = tool.readLine(30s))
    outcome.output += *line + "\n";
  outcome.status = tool.waitExit(30s);
  return outcome;
}

class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() /
              ("report-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& file) const { return (path_ / file).string(); }

 private:
  std::filesystem::path path_;
};

// The report of `recording` as JSON, with what the program said besides.
Json jsonReport(const std::string& recording, const TempDir& dir,
                std::vector<std::string> options = {}) {
  const std::string out = dir / "report.json";
  options.insert(options.end(), {"--format", "json", "-o", out, recording});
  const Outcome outcome = run(options);
  EXPECT_EQ(outcome.status, 0) << outcome.output;
  std::ifstream in(out);
  return Json::parse(in, nullptr, false);
}

double secondsBetween(const std::string& from, const std::string& to) {
  return parseTimeStamp(to).value_or(0) - parseTimeStamp(from).value_or(0);
}

// A scenario in the words of docs/scenario.md: seats A05 (3539), B07
// (4120) and C12 (5120), each step its own poll ("live").
constexpr std::int64_t A = 3539, B = 4120, C = 5120;

Json speaker(std::int64_t id, bool on) {
  const std::string seat = id == A ? "A05" : id == B ? "B07" : "C12";
  return {{"id", id},        {"name", "Speaker " + seat}, {"seatName", seat}, {"prio", false},
          {"prioOn", false}, {"participantId", id + 1},   {"micOn", on}};
}

// What the scenario means the record to hold, in seconds from its start:
// each intervention and each unknown span, worked out from its steps and
// the rules of docs/report.md.
struct Spoke {
  std::int64_t seat;
  double from, to;
  bool openStart = false, openEnd = false;
};
struct NotKnown {
  double from, to;
  std::string why;
};
struct Expected {
  std::vector<Spoke> spoke;
  std::vector<NotKnown> unknown;
  double end;  // the last document
};

struct Played {
  std::string what;
  Json scenario;
  Expected expected;
};

// The meeting's figures from the intervals alone: the time with one or more
// and with two or more on, by sweeping their ends.
struct Figures {
  double speaking = 0, overlap = 0, unknown = 0, silent = 0;
};
Figures figuresOf(const Expected& e) {
  std::vector<std::pair<double, int>> ends;
  for (const Spoke& s : e.spoke) {
    ends.emplace_back(s.from, 1);
    ends.emplace_back(s.to, -1);
  }
  std::sort(ends.begin(), ends.end());
  Figures f;
  int on = 0;
  double previous = 0;
  for (const auto& [at, step] : ends) {
    f.speaking += on >= 1 ? at - previous : 0;
    f.overlap += on >= 2 ? at - previous : 0;
    on += step;
    previous = at;
  }
  for (const NotKnown& n : e.unknown)
    f.unknown += n.to - n.from;
  f.silent = e.end - f.speaking - f.unknown;
  return f;
}

// The report against what the scenario means, to `slack` seconds: the
// documents go out at the polls, a few milliseconds after the steps.
void expectReport(const Json& report, const Expected& expected, double slack) {
  SCOPED_TRACE(report.dump(1));
  ASSERT_TRUE(report.is_object());
  const std::string start = report["from"];
  EXPECT_NEAR(secondsBetween(start, report["to"]), expected.end, slack);
  const Json& interventions = report["interventions"];
  ASSERT_EQ(interventions.size(), expected.spoke.size());
  for (std::size_t i = 0; i < expected.spoke.size(); ++i) {
    const Spoke& s = expected.spoke[i];
    const Json& got = interventions[i];
    EXPECT_EQ(got["seat"], std::to_string(s.seat)) << i;
    EXPECT_NEAR(secondsBetween(start, got["from"]), s.from, slack) << i;
    EXPECT_NEAR(secondsBetween(start, got["to"]), s.to, slack) << i;
    EXPECT_NEAR(got["seconds"].get<double>(), s.to - s.from, slack) << i;
    EXPECT_EQ(got["open_start"], s.openStart) << i;
    EXPECT_EQ(got["open_end"], s.openEnd) << i;
  }
  const Json& unknown = report["unknown"];
  ASSERT_EQ(unknown.size(), expected.unknown.size());
  for (std::size_t i = 0; i < expected.unknown.size(); ++i) {
    EXPECT_NEAR(secondsBetween(start, unknown[i]["from"]), expected.unknown[i].from, slack) << i;
    EXPECT_NEAR(secondsBetween(start, unknown[i]["to"]), expected.unknown[i].to, slack) << i;
    EXPECT_EQ(unknown[i]["why"], expected.unknown[i].why) << i;
  }
  const Figures f = figuresOf(expected);
  EXPECT_NEAR(report["speaking_seconds"].get<double>(), f.speaking, 2 * slack);
  EXPECT_NEAR(report["overlap_seconds"].get<double>(), f.overlap, 2 * slack);
  EXPECT_NEAR(report["unknown_seconds"].get<double>(), f.unknown, 2 * slack);
  EXPECT_NEAR(report["silent_seconds"].get<double>(), f.silent, 2 * slack);
  // Each person: their interventions, their time, their longest, their share.
  std::map<std::string, std::tuple<int, double, double>> people;
  double everyone = 0;
  for (const Spoke& s : expected.spoke) {
    auto& [count, total, longest] = people[std::to_string(s.seat)];
    ++count;
    total += s.to - s.from;
    longest = std::max(longest, s.to - s.from);
    everyone += s.to - s.from;
  }
  ASSERT_EQ(report["people"].size(), people.size());
  for (const Json& person : report["people"]) {
    const auto& [count, total, longest] = people.at(person["seat"]);
    EXPECT_EQ(person["interventions"], count) << person;
    EXPECT_NEAR(person["seconds"].get<double>(), total, 2 * slack) << person;
    EXPECT_NEAR(person["longest_seconds"].get<double>(), longest, slack) << person;
    EXPECT_NEAR(person["share"].get<double>(), total / everyone, 0.05) << person;
  }
}

// seatcast-play serving `scenario` on a free port, recorded by
// seatcast-listen until the player ends.
class Recording {
 public:
  Recording(const Json& scenario, const std::string& file, const std::string& recording)
      : file_(recording) {
    std::ofstream(file) << scenario.dump();
    player_.emplace(SEATCAST_PLAY_EXE, std::vector<std::string>{"--wait-clients", "1", file});
    listen_.emplace(std::vector<std::string>{SEATCAST_LISTEN_EXE, "--record", recording,
                                             "127.0.0.1", std::to_string(player_->port())});
  }
  ChildProcess& listen() { return *listen_; }
  // Waits for the player to end the meeting and the listener to see it go.
  void finish() {
    while (listen_->readLine(60s)) {
    }
    listen_->waitExit(10s);
    player_->process().waitExit(10s);
  }
  const std::string& file() const { return file_; }

 private:
  std::string file_;
  std::optional<PlayProcess> player_;
  std::optional<ChildProcess> listen_;
};

}  // namespace

// Each meeting is played and recorded at once, each on its own port.
TEST(ReportProgram, PlayedMeetingsAddUpToTheSumsOfTheirScenarios) {
  const std::vector<Played> cases = {
      {"one speaker",
       {{"timing", "live"},
        {"steps",
         {{{"at", 0}, {"speakers", {speaker(A, true), speaker(B, false)}}},
          {{"at", 4}, {"changes", {{{"id", A}, {"micOn", false}}}}}}},
        {"end", 5}},
       {{{A, 0, 4}}, {}, 4}},
      {"two overlapping, then nobody, then one again",
       {{"timing", "live"},
        {"steps",
         {{{"at", 0}, {"speakers", {speaker(A, true), speaker(B, false)}}},
          {{"at", 2}, {"changes", {{{"id", B}, {"micOn", true}}}}},
          {{"at", 4}, {"changes", {{{"id", A}, {"micOn", false}}}}},
          {{"at", 6}, {"changes", {{{"id", B}, {"micOn", false}}}}},
          {{"at", 7}, {"changes", {{{"id", A}, {"micOn", true}}}}},
          {{"at", 8}, {"changes", {{{"id", A}, {"micOn", false}}}}}}},
        {"end", 9}},
       {{{A, 0, 4}, {B, 2, 6}, {A, 7, 8}}, {}, 8}},
      {"a seat leaves the list while speaking, and comes back",
       {{"timing", "live"},
        {"steps",
         {{{"at", 0}, {"speakers", {speaker(A, true), speaker(B, true)}}},
          {{"at", 3}, {"changes", {{{"remove", A}}}}},
          {{"at", 5}, {"changes", {{{"add", speaker(A, true)}}}}},
          {{"at", 7}, {"speakers", Json::array()}}}},
        {"end", 8}},
       {{{A, 0, 3}, {B, 0, 7}, {A, 5, 7}}, {}, 7}},
      {"the source fails in the middle of a speech and comes back unchanged",
       {{"timing", "live"},
        {"steps",
         {{{"at", 0}, {"speakers", {speaker(A, true), speaker(B, false)}}},
          {{"at", 2}, {"error", "conference unit not reachable"}},
          {{"at", 5}, {"speakers", {speaker(A, true), speaker(B, false)}}},
          {{"at", 9}, {"changes", {{{"id", A}, {"micOn", false}}}}}}},
        {"end", 10}},
       // Failure documents at 2, 3 and 4; well again 2.5 s after the last.
       {{{A, 0, 2, false, true}, {A, 6.5, 9, true, false}}, {{2, 6.5, "source failing"}}, 9}},
      {"the source fails, and comes back with who spoke meanwhile",
       {{"timing", "live"},
        {"steps",
         {{{"at", 0}, {"speakers", {speaker(A, true), speaker(B, false), speaker(C, false)}}},
          {{"at", 2}, {"error", "conference unit not reachable"}},
          {{"at", 4.5}, {"speakers", {speaker(A, false), speaker(B, true), speaker(C, true)}}},
          {{"at", 7},
           {"changes", {{{"id", B}, {"micOn", false}}, {{"id", C}, {"micOn", false}}}}}}},
        {"end", 8}},
       {{{A, 0, 2, false, true}, {B, 4.5, 7, true, false}, {C, 4.5, 7, true, false}},
        {{2, 4.5, "source failing"}},
        7}},
  };
  const TempDir dir("played");
  std::vector<std::unique_ptr<Recording>> recordings;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    recordings.push_back(std::make_unique<Recording>(cases[i].scenario,
                                                     dir / ("s" + std::to_string(i) + ".json"),
                                                     dir / ("s" + std::to_string(i) + ".jsonl")));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    recordings[i]->finish();
    expectReport(jsonReport(recordings[i]->file(), dir), cases[i].expected, 0.2);
  }
}

namespace {

// A recording written here, frame by frame, from documents at times in
// seconds from 10:00.
struct Written {
  std::vector<RecordedFrame> frames;
  void add(std::uint32_t type, const std::string& document, double t) {
    frames.push_back({t, type, toUTF16LEString(document)});
  }
  void poll(double t, std::int64_t seat, const std::string& name, bool on,
            const std::vector<std::int64_t>& list) {
    add(5, meeting::seatDocument(meeting::stamp(t), seat, name, on), t);
    add(3, meeting::listDocument(meeting::stamp(t + 0.001), list), t + 0.001);
  }
  std::string text() const {
    std::string out;
    for (const RecordedFrame& frame : frames)
      out += recordingLine(frame);
    return out;
  }
  void write(const std::string& file) const { std::ofstream(file, std::ios::binary) << text(); }
};

// Three people, one named with a comma, quotes and a formula, one of them
// speaking into a source failure, and the names file for two.
Written aMeeting() {
  Written w;
  w.poll(0, 1, "A05", true, {1});
  w.poll(3, 2, "=2+2, &quot;B&quot;", true, {1, 2});
  w.poll(6, 1, "A05", false, {2});
  w.add(3, meeting::failureDocument(meeting::stamp(8)), 8);
  w.add(3, meeting::failureDocument(meeting::stamp(9)), 9);
  w.poll(14, 3, "Zoë-Å1", true, {2, 3});
  w.poll(20, 2, "=2+2, &quot;B&quot;", false, {3});
  w.poll(25, 3, "Zoë-Å1", false, {});
  return w;
}

}  // namespace

// JSON against the schema that docs/ publishes, CSV by Python's csv module,
// both row for row; read as other programs read them.
TEST(ReportProgram, TheFormatsReadBackInOtherPrograms) {
  if (ChildProcess({"python3", "-c", "pass"}).waitExit(10s) != 0)
    GTEST_SKIP() << "python3 is not installed (tools/install-deps --examples)";
  const TempDir dir("formats");
  aMeeting().write(dir / "meeting.jsonl");
  std::ofstream(dir / "names.json")
      << R"({"1": {"name": "Ada Byron", "role": "-Chair, \"acting\""}, "3": {"name": "Grace Hopper"}})";
  for (const auto& [format, out] : {std::pair{"json", "report.json"}, {"csv", "report.csv"}}) {
    std::vector<std::string> arguments{"--names", dir / "names.json", "--format", format,
                                       "-o",      dir / out};
    if (std::string(format) == "csv")
      arguments.insert(arguments.end(), {"--csv-totals", dir / "totals.csv"});
    arguments.push_back(dir / "meeting.jsonl");
    const Outcome outcome = run(arguments);
    ASSERT_EQ(outcome.status, 0) << outcome.output;
  }
  ChildProcess check({"python3", SEATCAST_REPORT_CHECKER, SEATCAST_REPORT_SCHEMA,
                      dir / "report.json", dir / "report.csv", dir / "totals.csv"},
                     ChildProcess::Output::StandardAndError);
  std::string said;
  while (auto line = check.readLine(30s))
    said += *line + "\n";
  EXPECT_EQ(check.waitExit(10s), 0) << said;
  EXPECT_EQ(said, "ok\n");
}

// Each fault of a recording, named with its place, and the status it ends
// with: refused (65, 66), or skipped with the report made (0).
TEST(ReportProgram, BadRecordingsAreNamedWithTheirPlaceAndStatus) {
  const TempDir dir("bad");
  const std::string good = aMeeting().text();
  const std::string firstLine = good.substr(0, good.find('\n') + 1);
  struct Case {
    std::string what;
    std::string content;
    int status;
    std::string message;  // after "seatcast-report: "
  };
  Written unknownType = aMeeting();
  unknownType.frames.insert(unknownType.frames.begin() + 1, {0, 9, std::string("\xFF\xFE", 2)});
  Written noMark = aMeeting();
  noMark.frames.insert(noMark.frames.begin() + 2, {0.002, 5, "<SeatActivity/>"});
  const Case cases[] = {
      {"not a recording", "Minutes of the meeting\n", 65, "X: line 1: column 1: not valid JSON"},
      {"empty", "", 65, "X: empty: there is nothing to play"},
      {"UTF-16", std::string("\xFF\xFE{\0", 4), 65, "X: UTF-16 text: the file must be UTF-8"},
      {"a key it does not know",
       firstLine + R"({"t":1,"type":5,"payload":"//4=","seat":1})"
                   "\n",
       65, "X: line 2: /seat: unknown key; the keys known here: t, type, payload"},
      {"time going back",
       good + R"({"t":1,"type":5,"payload":"//4="})"
              "\n",
       65, "X: line 15: /t: earlier than the one before"},
      {"a line cut short in the middle",
       firstLine +
           R"({"t":1,"type":5,"pay)"
           "\n" +
           good,
       65, "X: line 2: truncated: it ends before its JSON does"},
      {"a last line cut short, as a writer that stopped leaves it",
       good + R"({"t":30,"type":5,"payload":"//48AD8A)", 0,
       "X: line 15: cut short, as a writer that stopped mid-line leaves it: skipped"},
      {"a frame of an unknown type", unknownType.text(), 0,
       "X: line 2: a frame of unknown message type 9: skipped"},
      {"a frame that is not a document", noMark.text(), 0,
       "X: line 3: not a document (an odd length): skipped; the time until the next active list "
       "is unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir / "recording.jsonl";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    const Outcome outcome = run({"--format", "json", "-o", dir / "out.json", file});
    EXPECT_EQ(outcome.status, c.status) << outcome.output;
    std::string message = c.message;
    message.replace(message.find('X'), 1, file);
    EXPECT_NE(outcome.output.find("seatcast-report: " + message + "\n"), std::string::npos)
        << outcome.output;
    EXPECT_EQ(std::filesystem::exists(dir / "out.json"), c.status == 0);
    std::filesystem::remove(dir / "out.json");
  }
  // Skipped, the frame's time is unknown, never guessed: the seat it may
  // have switched is cut there.
  noMark.write(dir / "recording.jsonl");
  const Json report = jsonReport(dir / "recording.jsonl", dir);
  ASSERT_FALSE(report["unknown"].empty());
  EXPECT_EQ(report["unknown"][0]["why"], "frames missing");
  EXPECT_EQ(report["interventions"][0]["open_end"], true);
  // Files that cannot be read: 66, with the system's reason.
  const Outcome missing = run({dir / "no-such.jsonl"});
  EXPECT_EQ(missing.status, 66);
  EXPECT_NE(missing.output.find("read " + dir / "no-such.jsonl" + ": No such file or directory"),
            std::string::npos)
      << missing.output;
  EXPECT_EQ(run({dir / ""}).status, 66);  // a folder
  aMeeting().write(dir / "recording.jsonl");
  EXPECT_EQ(run({"--names", dir / "no-names.json", dir / "recording.jsonl"}).status, 66);
  std::ofstream(dir / "names.json") << R"({"1": {"name": ""}})";
  const Outcome badNames = run({"--names", dir / "names.json", dir / "recording.jsonl"});
  EXPECT_EQ(badNames.status, 65);
  EXPECT_NE(badNames.output.find("names.json: /1/name: empty"), std::string::npos)
      << badNames.output;
}

TEST(ReportProgram, OptionsAreCheckedAndTheOutputGoesWhereAsked) {
  const TempDir dir("options");
  aMeeting().write(dir / "meeting.jsonl");
  const std::string recording = dir / "meeting.jsonl";
  struct Usage {
    std::vector<std::string> arguments;
    std::string named;
  };
  const Usage usage[] = {
      {{}, "RECORDING"},
      {{"--format", "xml", recording}, "--format"},
      {{"--csv-totals", dir / "t.csv", "--format", "json", recording}, "--csv-totals"},
      {{"--from", "half past ten", recording}, "--from"},
      {{"--from", "25:00", recording}, "--from"},
      {{"--from", "11:00", recording}, "--from 11:00: the record ends before"},
      {{"--to", "2026-12-15T09:00", recording},
       "--to 2026-12-15T09:00: not after the record's start"},
      {{recording, "extra"}, "extra"},
      {{"--follow", "127.0.0.1", "20000", recording}, "--follow"},
      {{"--follow", "127.0.0.1", "http"}, "--follow: PORT http"},
      {{"--follow", "127.0.0.1", "0"}, "--follow: PORT 0"},
      {{"--until", "10:00", recording}, "--until"},
      {{"--follow", "127.0.0.1", "20000", "--every", "60"}, "--every: only with -o FILE"},
      {{"--follow", "127.0.0.1", "20000", "--every", "0", "-o", dir / "r.json"}, "--every"},
  };
  for (const Usage& u : usage) {
    const Outcome outcome = run(u.arguments);
    SCOPED_TRACE(outcome.output);
    EXPECT_EQ(outcome.status, 64);
    EXPECT_NE(outcome.output.find(u.named), std::string::npos);
    EXPECT_NE(outcome.output.find("--help"), std::string::npos);
  }
  EXPECT_EQ(run({"--version"}).output, "seatcast-report " SEATCAST_VERSION "\n");
  EXPECT_EQ(run({"--help"}).status, 0);

  // -o picks the format by its extension; standard output that is not a
  // terminal gets JSON.
  ASSERT_EQ(run({"-o", dir / "minutes.html", recording}).status, 0);
  std::ifstream html(dir / "minutes.html");
  std::string first;
  std::getline(html, first);
  EXPECT_EQ(first, "<!DOCTYPE html>");
  ChildProcess piped({SEATCAST_REPORT_EXE, recording});
  std::string text;
  while (auto line = piped.readLine(30s))
    text += *line + "\n";
  EXPECT_EQ(piped.waitExit(10s), 0);
  EXPECT_TRUE(Json::parse(text, nullptr, false).is_object()) << text;
  // --from and --to in the meeting's local time (10:00+01:00 and on).
  const Json cut = jsonReport(recording, dir, {"--from", "10:00:04", "--to", "10:00:21"});
  EXPECT_EQ(cut["from"], meeting::stamp(4));
  EXPECT_EQ(cut["to"], meeting::stamp(21));
  EXPECT_EQ(cut["interventions"][0]["open_start"], true);
  // An output that cannot be written: 73; standard output closed: 74.
  const Outcome unwritable = run({"-o", "/nonexistent/dir/report.json", recording});
  EXPECT_EQ(unwritable.status, 73);
  EXPECT_NE(unwritable.output.find("write /nonexistent/dir/report.json"), std::string::npos)
      << unwritable.output;
  ChildProcess closed({SEATCAST_REPORT_EXE, "--format", "text", recording});
  closed.closeOutput();
  EXPECT_EQ(closed.waitExit(30s), 74);
  // A follow asked to end (SIGTERM) before any document came has nothing to
  // report: 1.
  ChildProcess nothing({SEATCAST_REPORT_EXE, "--follow", "127.0.0.1", "1", "-o", dir / "n.json"},
                       ChildProcess::Output::StandardAndError);
  ASSERT_TRUE(nothing.readLineContaining("retrying in", 30s));
  nothing.signal(SIGTERM);
  ASSERT_TRUE(nothing.readLineContaining("no document came from 127.0.0.1:1", 30s));
  EXPECT_EQ(nothing.waitExit(30s), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "n.json"));
}

// The system's time zone changes from +05:30 to -03:30 during the meeting
// (a zone file mounted over /etc/localtime, in a mount namespace of this
// test's own, which the player started after it inherits): the documents'
// local times jump back nine hours, and the record adds up all the same.
TEST(ReportProgram, AChangeOfTheSystemsTimeZoneDuringTheMeetingAddsUp) {
  const char* zones[] = {"/usr/share/zoneinfo/Asia/Kolkata",
                         "/usr/share/zoneinfo/America/St_Johns"};
  for (const char* zone : zones) {
    if (!std::filesystem::exists(zone))
      GTEST_SKIP() << zone << " is missing (package tzdata)";
  }
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(zones[0], "/etc/localtime", nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no private mount namespace here (needs root)";
  const char* tz = std::getenv("TZ");
  const std::optional<std::string> oldTz = tz ? std::optional<std::string>(tz) : std::nullopt;
  ::unsetenv("TZ");  // the zone is the system's, /etc/localtime
  int mounted = 1;
  {
    const TempDir dir("zone");
    Recording recording({{"timing", "live"},
                         {"steps",
                          {{{"at", 0}, {"speakers", {speaker(A, true), speaker(B, false)}}},
                           {{"at", 4}, {"changes", {{{"id", A}, {"micOn", false}}}}},
                           {{"at", 6}, {"changes", {{{"id", B}, {"micOn", true}}}}},
                           {{"at", 9}, {"changes", {{{"id", B}, {"micOn", false}}}}}}},
                         {"end", 10}},
                        dir / "zone.json", dir / "zone.jsonl");
    // The first poll's frames are in; the next step is 4 s away.
    ASSERT_TRUE(recording.listen().readLineContaining("type 3", 30s));
    ASSERT_EQ(::mount(zones[1], "/etc/localtime", nullptr, MS_BIND, nullptr), 0);
    ++mounted;
    recording.finish();
    const Json report = jsonReport(recording.file(), dir);
    expectReport(report, {{{A, 0, 4}, {B, 6, 9}}, {}, 9}, 0.2);
    EXPECT_EQ(report["from"].get<std::string>().substr(27), "+05:30");
    EXPECT_EQ(report["to"].get<std::string>().substr(27), "-03:30");
  }
  for (; mounted > 0; --mounted)
    ::umount2("/etc/localtime", MNT_DETACH);
  if (oldTz)
    ::setenv("TZ", oldTz->c_str(), 1);
}

// A live follow knows when its stream went and came back: the player
// restarts (closes every connection, refuses connects for 2 s) in the
// middle of A's speech. The time from the loss to the reconnect is unknown;
// the first active list after it (B joining, A still listed) says A has
// spoken since the reconnect, so A's speech is in two parts, both open at
// the loss. The player's end is a loss too, until Ctrl+C's report.
TEST(ReportProgram, ALiveFollowKnowsWhenItsStreamWentAndCameBack) {
  const TempDir dir("follow");
  std::ofstream(dir / "cut.json") << Json{
      {"timing", "live"},
      {"steps",
       {{{"at", 0}, {"speakers", {speaker(A, true), speaker(B, false)}}},
        {{"at", 3}, {"fault", "restart"}, {"seconds", 2}},
        {{"at", 10}, {"changes", {{{"id", B}, {"micOn", true}}}}},
        {{"at", 12}, {"changes", {{{"id", A}, {"micOn", false}}}}},
        {{"at", 14}, {"changes", {{{"id", B}, {"micOn", false}}}}}}},
      {"end", 15}}.dump();
  PlayProcess player(SEATCAST_PLAY_EXE, {"--wait-clients", "1", dir / "cut.json"});
  ChildProcess follow({SEATCAST_REPORT_EXE, "--follow", "127.0.0.1", std::to_string(player.port()),
                       "--format", "json", "-o", dir / "live.json"},
                      ChildProcess::Output::StandardAndError);
  ASSERT_TRUE(follow.readLineContaining("connected to", 30s));
  // Back after the restart, and then the player's end.
  ASSERT_TRUE(follow.readLineContaining("connected to", 30s));
  ASSERT_TRUE(player.process().waitExit(30s));
  ASSERT_TRUE(follow.readLineContaining("connection closed by the server", 30s));
  follow.signal(SIGINT);
  ASSERT_EQ(follow.waitExit(30s), 0);
  std::ifstream in(dir / "live.json");
  const Json report = Json::parse(in, nullptr, false);
  ASSERT_TRUE(report.is_object());
  ASSERT_EQ(report["unknown"].size(), 2u) << report.dump(1);
  const std::string start = report["from"];
  const double back = secondsBetween(start, report["unknown"][0]["to"]);
  EXPECT_GT(back, 5 - 0.2);  // connects are refused until 5 s
  // Retried after pauses drawn from the top half of 0.5, 1, 2 and 4 s: the
  // third try may still come before 5 s, the fourth by 9 s.
  EXPECT_LT(back, 9.5);
  const double end = secondsBetween(start, report["to"]);
  expectReport(report,
               {{{A, 0, 3, false, true}, {A, back, 12, true, false}, {B, 10, 14}},
                {{3, back, "stream lost"}, {15, end, "stream lost"}},
                end},
               0.2);
}

// --until ends the follow at a time of the meeting (here an exact instant,
// 3 s from now), and --every writes the report in between.
TEST(ReportProgram, ALiveFollowEndsAtItsUntilAndWritesEverySoOften) {
  const TempDir dir("until");
  std::ofstream(dir / "long.json") << Json{
      {"timing", "live"},
      {"steps",
       {{{"at", 0}, {"speakers", {speaker(A, true)}}},
        {{"at", 30}, {"changes", {{{"id", A}, {"micOn", false}}}}}}},
      {"end", 31}}.dump();
  PlayProcess player(SEATCAST_PLAY_EXE, {"--wait-clients", "1", dir / "long.json"});
  const auto until = std::chrono::system_clock::now() + 4s;
  ChildProcess follow(
      {SEATCAST_REPORT_EXE, "--follow", "127.0.0.1", std::to_string(player.port()), "--every", "1",
       "--until", formatTimeStamp(until, utcOffset(until)), "-o", dir / "live.json"},
      ChildProcess::Output::StandardAndError);
  ASSERT_TRUE(follow.readLineContaining("connected to", 30s));
  // A report while it follows: A speaking, open at the end.
  EXPECT_TRUE(waitUntil(
      [&] {
        std::ifstream in(dir / "live.json");
        const Json report = Json::parse(in, nullptr, false);
        return report.is_object() && report["interventions"].size() == 1 &&
               report["interventions"][0]["open_end"] == true;
      },
      10s));
  ASSERT_EQ(follow.waitExit(30s), 0);
  EXPECT_GE(std::chrono::system_clock::now(), until);
  std::ifstream in(dir / "live.json");
  const Json report = Json::parse(in, nullptr, false);
  ASSERT_TRUE(report.is_object());
  EXPECT_NEAR(secondsBetween(report["from"], report["to"]), 4, 1);
  EXPECT_EQ(report["unknown"].size(), 0u);
}
