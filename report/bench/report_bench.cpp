// seatcast-report-bench: how long seatcast-report takes over a long
// meeting's recording, and how its memory grows with the interventions.
// It writes recordings of generated meetings (the server's own documents,
// with the time stamps a server would have given them), runs the real
// seatcast-report over each, in interleaved rounds, and reads its wall time
// and peak resident memory from the system (wait4). Each run's report must
// give every seat the speaking time the meeting was generated with.
//
// --web EXE times seatcast-web's /report and /report.json instead: it plays
// each meeting to the real seatcast-web as a stream, at once, and asks for
// the report of the meeting it then holds in memory, reading the time to
// the answer's first byte (what building the report holds its one thread
// for) and seatcast-web's resident memory from /proc.
//
// --write FILE writes one such recording (and with --names-file, a names
// file for its people) without measuring, for trying the formats on a
// meeting of any size.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "documents.h"
#include "frame.h"
#include "recording.h"
#include "time_stamp.h"
#include "utf16.h"
#include "web_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace net = web_test::net;
using web_test::tcp;

struct Meeting {
  int seats = 200;
  int interventions = 10000;
  double hours = 8;
  std::optional<std::pair<double, double>> failure;  // from, for how long (seconds)
  unsigned seed = 1;
};

struct Options {
  std::string report;
  std::string web;
  std::vector<int> interventions{2500, 5000, 10000, 20000};
  int rounds = 3;
  std::string write;
  std::string namesFile;
  std::string expected;  // with --write: each seat's speaking time, as JSON
  std::string check;     // a report to hold against --expected
  Meeting meeting;
  std::string failure;  // "AT:SECONDS"
};

// Names for generated people: first and family names combined, as many as
// a parliament has, none of them a real person's on purpose.
std::string personName(int i) {
  static const char* first[] = {"Ada",     "Bruno", "Chiara",  "Dmitri", "Elif",   "Farid", "Greta",
                                "Hiroshi", "Ines",  "Jonas",   "Kaia",   "Luca",   "Maren", "Nadia",
                                "Oskar",   "Priya", "Quentin", "Rosa",   "Sandor", "Tove"};
  static const char* family[] = {"Albrecht",  "Barros",    "Castellanos", "Dahl",     "Eriksen",
                                 "Fontaine",  "Gallagher", "Horvath",     "Ishikawa", "Jovanović",
                                 "Kowalczyk", "Lindqvist", "Moreau",      "Nakamura", "Okafor"};
  return std::string(first[i % 20]) + " " + family[(i / 20 + i) % 15];
}

struct Generated {
  std::vector<RecordedFrame> frames;
  std::map<std::int64_t, double> seconds;  // each seat's speaking time, as generated
  std::string lastStamp;                   // the last document's TimeStamp
};

// A meeting as a server streams it: the first poll announces every seat,
// then each microphone change is a seat notification and the active list.
// While the source fails, a failure document goes out once a second, and
// its first poll back sends what changed meanwhile.
Generated generate(const Meeting& meeting) {
  using namespace std::chrono;
  std::mt19937 random(meeting.seed);
  const double length = meeting.hours * 3600;
  const double mean = length / meeting.interventions;
  std::uniform_real_distribution<double> spread(0.2, 1.8), speech(0.4, 1.5);
  std::uniform_int_distribution<int> anySeat(0, meeting.seats - 1);

  std::vector<Speaker> speakers;
  for (int i = 0; i < meeting.seats; ++i) {
    const std::int64_t id = 3000 + i;
    const std::string seat = std::string(1, static_cast<char>('A' + i / 20 % 26)) +
                             (i % 20 + 1 < 10 ? "0" : "") + std::to_string(i % 20 + 1);
    speakers.push_back({id, personName(i), seat, false, false, 10000 + i, false});
  }
  // The changes, each as (time, seat index, on).
  struct Change {
    double at;
    int seat;
    bool on;
  };
  std::vector<Change> changes;
  std::vector<double> freeFrom(static_cast<std::size_t>(meeting.seats), 0);
  double at = 1;
  const double scale = (length - 2 - mean * 1.5) / (mean * meeting.interventions);
  for (int i = 0; i < meeting.interventions; ++i) {
    at += mean * spread(random) * scale;
    int seat = anySeat(random);
    for (int tries = 0; freeFrom[static_cast<std::size_t>(seat)] > at && tries < meeting.seats;
         ++tries)
      seat = (seat + 1) % meeting.seats;
    const double end = at + mean * speech(random);
    changes.push_back({at, seat, true});
    changes.push_back({end, seat, false});
    freeFrom[static_cast<std::size_t>(seat)] = end + 0.5;
  }
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.at < b.at; });

  Generated out;
  const sys_seconds start = sys_days{year{2026} / 12 / 15} + hours{8};  // 09:00+01:00
  const minutes offset{60};
  double last = -1;
  // Each document a little after the one before, with its time stamp.
  auto add = [&](double t, std::uint32_t type, const auto& document) {
    last = std::max(t, last + 0.0002);
    const std::string stamp = formatTimeStamp(
        time_point_cast<system_clock::duration>(start + duration<double>(last)), offset);
    out.frames.push_back({std::round(last * 1e6) / 1e6, type, toUTF16LEString(document(stamp))});
    out.lastStamp = stamp;
  };
  std::vector<Speaker> active;  // the list, in the order the microphones went on
  for (const Speaker& s : speakers)
    add(0, 5, [&](const std::string& stamp) { return seatXMLText(s, false, stamp); });
  add(0, 3, [&](const std::string& stamp) { return discussionXMLText({}, stamp); });

  std::vector<bool> now(speakers.size(), false), sent(speakers.size(), false);
  std::vector<double> since(speakers.size(), 0);
  auto apply = [&](const Change& change) {
    const auto i = static_cast<std::size_t>(change.seat);
    now[i] = change.on;
    Speaker s = speakers[i];
    s.MicOn = true;
    if (change.on)
      active.push_back(s);
    else
      std::erase_if(active, [&](const Speaker& a) { return a.ID == s.ID; });
  };
  // Sends what differs from what was sent, as a poll does.
  auto poll = [&](double t) {
    bool changed = false;
    for (std::size_t i = 0; i < speakers.size(); ++i) {
      if (now[i] == sent[i])
        continue;
      Speaker s = speakers[i];
      s.MicOn = now[i];
      add(t, 5, [&](const std::string& stamp) { return seatXMLText(s, now[i], stamp); });
      if (now[i])
        since[i] = last;
      else
        out.seconds[s.ID] += last - since[i];
      sent[i] = now[i];
      changed = true;
    }
    if (changed)
      add(t, 3, [&](const std::string& stamp) { return discussionXMLText(active, stamp); });
  };
  bool failed = false, recovered = false;
  for (const Change& change : changes) {
    if (meeting.failure && !failed && change.at >= meeting.failure->first) {
      for (double t = meeting.failure->first; t < meeting.failure->first + meeting.failure->second;
           t += 1)
        add(t, 3, [](const std::string& stamp) { return emptyXMLText(stamp); });
      failed = true;
    }
    if (failed && !recovered && change.at >= meeting.failure->first + meeting.failure->second) {
      poll(meeting.failure->first + meeting.failure->second);
      recovered = true;
    }
    apply(change);
    if (failed && !recovered)
      continue;  // sent at the first poll back
    poll(change.at);
  }
  return out;
}

std::optional<std::string> writeMeeting(const Generated& meeting, const std::string& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  for (const RecordedFrame& frame : meeting.frames)
    out << recordingLine(frame);
  out.flush();
  if (!out)
    return "cannot write " + file;
  return std::nullopt;
}

struct Run {
  double seconds = 0;
  long peakKiB = 0;
  int status = -1;
  std::string output;
};

// Runs `argv` to its end: its wall time, its peak resident memory, its
// status.
Run runProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Run run;
  const auto began = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    return run;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid)
    return run;
  run.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  run.peakKiB = usage.ru_maxrss;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int benchmark(const Options& options) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("seatcast-report-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    int interventions;
    std::string recording;
    std::uintmax_t bytes = 0;
    std::map<std::int64_t, double> seconds;  // each seat's, as generated
    std::vector<double> runSeconds, kib;
  };
  // Each meeting is made by a process of its own, so that this one stays
  // small: the system counts the memory of the process a program is
  // started from into the program's peak.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<Case> cases;
  for (const int count : options.interventions) {
    Case c;
    c.interventions = count;
    c.recording = (dir / ("meeting-" + std::to_string(count) + ".jsonl")).string();
    const std::string expected = c.recording + ".seconds.json";
    const Run made = runProgram(
        {self, "--write", c.recording, "--expected", expected, "--interventions",
         std::to_string(count), "--seats", std::to_string(options.meeting.seats), "--hours",
         std::to_string(options.meeting.hours), "--seed", std::to_string(options.meeting.seed)});
    std::ifstream in(expected);
    const nlohmann::json seconds = nlohmann::json::parse(in, nullptr, false);
    if (made.status != 0 || !seconds.is_object()) {
      std::cerr << "seatcast-report-bench: could not write " << c.recording << "\n";
      std::filesystem::remove_all(dir);
      return 1;
    }
    for (const auto& [seat, value] : seconds.items())
      c.seconds[std::stoll(seat)] = value.get<double>();
    c.bytes = std::filesystem::file_size(c.recording);
    cases.push_back(std::move(c));
  }
  const std::string output = (dir / "report.json").string();
  int failures = 0;
  for (int round = 0; round < options.rounds; ++round) {
    for (Case& c : cases) {
      const Run run = runProgram({options.report, "--format", "json", "-o", output, c.recording});
      if (run.status != 0) {
        std::cerr << "seatcast-report-bench: " << c.recording << ": status " << run.status << "\n";
        ++failures;
        continue;
      }
      c.runSeconds.push_back(run.seconds);
      c.kib.push_back(static_cast<double>(run.peakKiB));
      // Every seat's time as it was generated, checked by a process of its
      // own, for the same reason.
      const Run checked =
          runProgram({self, "--check", output, "--expected", c.recording + ".seconds.json"});
      if (checked.status != 0) {
        std::cerr << "seatcast-report-bench: " << c.recording
                  << ": the report's times differ from the meeting's\n";
        ++failures;
      }
    }
  }
  std::printf("| interventions | recording (MB) | report (s) | peak memory (MiB) |\n");
  std::printf("|---:|---:|---:|---:|\n");
  for (const Case& c : cases) {
    if (c.runSeconds.empty())
      continue;
    std::printf("| %d | %.1f | %.3f | %.1f |\n", c.interventions,
                static_cast<double>(c.bytes) / 1e6, median(c.runSeconds), median(c.kib) / 1024);
  }
  std::filesystem::remove_all(dir);
  return failures == 0 ? 0 : 1;
}

// Whether the JSON `report` gives each seat the time `seconds` has, to the
// millisecond, and no other seat.
bool reportHolds(const nlohmann::json& report, const nlohmann::json& seconds) {
  if (!report.is_object() || !seconds.is_object() || !report.contains("people") ||
      report["people"].size() != seconds.size())
    return false;
  for (const auto& person : report["people"]) {
    const std::string seat = person["seat"].get<std::string>();
    if (!seconds.contains(seat) ||
        std::abs(person["seconds"].get<double>() - seconds[seat].get<double>()) > 1e-3)
      return false;
  }
  return true;
}

// 0 when the JSON report `file` gives each seat the time `expected` has.
int checkReport(const std::string& file, const std::string& expected) {
  std::ifstream reportIn(file), expectedIn(expected);
  const nlohmann::json report = nlohmann::json::parse(reportIn, nullptr, false);
  const nlohmann::json seconds = nlohmann::json::parse(expectedIn, nullptr, false);
  return reportHolds(report, seconds) ? 0 : 1;
}

// seatcast-web's resident memory now and at its peak, in KiB, from /proc.
std::pair<long, long> residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::pair<long, long> kib{-1, -1};
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0)
      kib.first = std::stol(line.substr(6));
    else if (line.rfind("VmHWM:", 0) == 0)
      kib.second = std::stol(line.substr(6));
  }
  return kib;
}

struct Fetched {
  unsigned status = 0;
  double firstByteMs = 0;  // from the request sent to the answer's first byte
  double wholeMs = 0;      // to its last
  std::string body;
};

// GET `target` from `server`, timed.
net::awaitable<Fetched> fetch(tcp::endpoint server, std::string target) {
  using web_test::kTuple;
  tcp::socket socket = co_await web_test::connect(server);
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const Clock::time_point sent = Clock::now();
  co_await net::async_write(socket, net::buffer(request), net::use_awaitable);
  Fetched out;
  auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, kTuple);
  out.firstByteMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  std::string bytes;
  auto [ended, n] = co_await net::async_read(socket, net::dynamic_buffer(bytes), kTuple);
  out.wholeMs = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  if (waited || (ended && ended != net::error::eof))
    throw std::runtime_error("GET " + target + ": " + (waited ? waited : ended).message());
  const std::size_t head = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || head == std::string::npos)
    throw std::runtime_error("GET " + target + ": not an HTTP answer");
  out.status = static_cast<unsigned>(std::stoi(bytes.substr(9, 3)));
  out.body = bytes.substr(head + 4);
  co_return out;
}

// One meeting played to a fresh seatcast-web, then its reports asked for:
// each written (the first ask), then each again (within the second that
// seatcast-web gives a report already written while nothing changed).
struct WebRun {
  std::size_t frames = 0;
  long heldKiB = 0;  // resident once the meeting is in, above before it came
  long peakKiB = 0;  // the peak, the reports' writing included, above the same
  Fetched html, json, htmlAgain, jsonAgain;
};

std::optional<WebRun> runWeb(const Options& options, const Meeting& meeting) {
  using namespace std::chrono_literals;
  const Generated generated = generate(meeting);
  nlohmann::json seconds = nlohmann::json::object();
  for (const auto& [seat, value] : generated.seconds)
    seconds[std::to_string(seat)] = value;

  net::io_context io;
  tcp::acceptor stream(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  ChildProcess web({options.web, "--http", "127.0.0.1:0", "127.0.0.1",
                    std::to_string(stream.local_endpoint().port())});
  const std::string start = web.readLine(30s).value_or("");
  const std::size_t at = start.find("http://127.0.0.1:");
  if (at == std::string::npos) {
    std::cerr << "seatcast-report-bench: seatcast-web did not start: " << start << "\n";
    return std::nullopt;
  }
  const tcp::endpoint http(net::ip::make_address("127.0.0.1"),
                           static_cast<std::uint16_t>(std::stoi(start.substr(at + 17))));
  stream.non_blocking(true);
  std::optional<tcp::socket> source;
  for (int i = 0; i < 1000 && !source; ++i) {
    boost::system::error_code error;
    tcp::socket socket = stream.accept(error);
    if (!error)
      source.emplace(std::move(socket));
    else
      std::this_thread::sleep_for(10ms);
  }
  if (!source) {
    std::cerr << "seatcast-report-bench: seatcast-web did not connect to the stream\n";
    return std::nullopt;
  }
  source->non_blocking(false);
  const long before = residentKiB(web.pid()).first;

  WebRun run;
  run.frames = generated.frames.size();
  std::string bytes;
  for (const RecordedFrame& frame : generated.frames) {
    bytes += *frameMessage(static_cast<MessageType>(frame.type), frame.payload);
    if (bytes.size() > (1 << 20)) {
      net::write(*source, net::buffer(bytes));
      bytes.clear();
    }
  }
  net::write(*source, net::buffer(bytes));
  // Every frame is in once the board shows the last document.
  const auto taken = [&] {
    const nlohmann::json state =
        nlohmann::json::parse(web_test::get(io, http, "/state").body, nullptr, false);
    return state.is_object() && state["last_document"] == generated.lastStamp;
  };
  bool in = false;
  for (int i = 0; i < 1200 && !(in = taken()); ++i)
    std::this_thread::sleep_for(50ms);
  if (!in) {
    std::cerr << "seatcast-report-bench: seatcast-web did not take the meeting within a minute\n";
    return std::nullopt;
  }
  run.heldKiB = residentKiB(web.pid()).first - before;

  run.html = web_test::within(io, fetch(http, "/report"), 60s);
  run.json = web_test::within(io, fetch(http, "/report.json"), 60s);
  run.htmlAgain = web_test::within(io, fetch(http, "/report"), 60s);
  run.jsonAgain = web_test::within(io, fetch(http, "/report.json"), 60s);
  run.peakKiB = residentKiB(web.pid()).second - before;
  for (const Fetched* fetched : {&run.html, &run.json, &run.htmlAgain, &run.jsonAgain}) {
    if (fetched->status != 200) {
      std::cerr << "seatcast-report-bench: a report was answered " << fetched->status << "\n";
      return std::nullopt;
    }
  }
  if (!reportHolds(nlohmann::json::parse(run.json.body, nullptr, false), seconds)) {
    std::cerr << "seatcast-report-bench: seatcast-web's report differs from the meeting's times\n";
    return std::nullopt;
  }
  web.terminate();
  return run;
}

// A fresh seatcast-web for each meeting, the meetings in turn each round.
int benchmarkWeb(const Options& options) {
  struct Case {
    int interventions;
    std::vector<WebRun> runs;
  };
  std::vector<Case> cases;
  for (const int count : options.interventions)
    cases.push_back({count, {}});
  for (int round = 0; round < options.rounds; ++round) {
    for (Case& c : cases) {
      Meeting meeting = options.meeting;
      meeting.interventions = c.interventions;
      std::optional<WebRun> run = runWeb(options, meeting);
      if (!run)
        return 1;
      c.runs.push_back(std::move(*run));
    }
  }
  // The time to the first byte is the time seatcast-web's thread spent on
  // the report; the whole answer follows while it serves others.
  std::printf(
      "| interventions | held (MiB) | /report (ms) | whole (ms) | HTML (MB) | /report.json (ms) | "
      "whole (ms) | JSON (MB) | again (ms) | peak above held (MiB) |\n");
  std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const Case& c : cases) {
    std::vector<double> held, peak, html, htmlWhole, json, jsonWhole, again;
    for (const WebRun& run : c.runs) {
      held.push_back(static_cast<double>(run.heldKiB) / 1024);
      peak.push_back(static_cast<double>(run.peakKiB - run.heldKiB) / 1024);
      html.push_back(run.html.firstByteMs);
      htmlWhole.push_back(run.html.wholeMs);
      json.push_back(run.json.firstByteMs);
      jsonWhole.push_back(run.json.wholeMs);
      again.push_back(std::max(run.htmlAgain.firstByteMs, run.jsonAgain.firstByteMs));
    }
    const WebRun& first = c.runs.front();
    std::printf("| %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.2f | %.1f |\n",
                c.interventions, median(held), median(html), median(htmlWhole),
                static_cast<double>(first.html.body.size()) / 1e6, median(json), median(jsonWhole),
                static_cast<double>(first.json.body.size()) / 1e6, median(again), median(peak));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app(
      "Times seatcast-report over recordings of generated meetings (median of the "
      "rounds, interleaved), or writes one such recording with --write.",
      "seatcast-report-bench");
  app.allow_windows_style_options(false);
  auto* report = app.add_option("--report", options.report, "The seatcast-report to measure")
                     ->check(CLI::ExistingFile);
  auto* web = app.add_option("--web", options.web,
                             "Time the /report and /report.json of this seatcast-web instead")
                  ->check(CLI::ExistingFile);
  auto* write = app.add_option("--write", options.write, "Write one meeting's recording to FILE")
                    ->type_name("FILE");
  report->excludes(write)->excludes(web);
  web->excludes(write);
  app.add_option("--names-file", options.namesFile, "With --write: its people's names file too")
      ->type_name("FILE")
      ->needs(write);
  auto* check =
      app.add_option("--check", options.check, "Hold the JSON report FILE against --expected")
          ->type_name("FILE");
  app.add_option("--expected", options.expected,
                 "With --write: write each seat's speaking time as generated to FILE, as JSON; "
                 "with --check: read it")
      ->type_name("FILE");
  check->excludes(write)->excludes(report)->excludes(web);
  app.add_option("--interventions", options.interventions,
                 "Interventions of each meeting measured, or of the one written")
      ->check(CLI::Range(1, 10'000'000))
      ->capture_default_str();
  app.add_option("--seats", options.meeting.seats, "Seats")
      ->check(CLI::Range(2, 100'000))
      ->capture_default_str();
  app.add_option("--hours", options.meeting.hours, "The meeting's length")
      ->check(CLI::Range(0.01, 24.0 * 30))
      ->capture_default_str();
  app.add_option("--failure", options.failure,
                 "The speaker source fails for SECONDS from AT seconds into the meeting")
      ->type_name("AT:SECONDS");
  app.add_option("--seed", options.meeting.seed, "The random generator's seed")
      ->capture_default_str();
  app.add_option("--rounds", options.rounds, "Rounds of every meeting")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? 0 : 64;
  }
  if (!options.failure.empty()) {
    double from = 0, seconds = 0;
    char colon = 0;
    if (std::sscanf(options.failure.c_str(), "%lf%c%lf", &from, &colon, &seconds) != 3 ||
        colon != ':' || from < 0 || seconds <= 0) {
      std::cerr << "seatcast-report-bench: --failure " << options.failure << ": not AT:SECONDS\n";
      return 64;
    }
    options.meeting.failure = std::pair(from, seconds);
  }
  if (!options.check.empty())
    return checkReport(options.check, options.expected);
  if (!options.write.empty()) {
    options.meeting.interventions = options.interventions.back();
    const Generated meeting = generate(options.meeting);
    if (auto fault = writeMeeting(meeting, options.write)) {
      std::cerr << "seatcast-report-bench: " << *fault << "\n";
      return 73;
    }
    if (!options.namesFile.empty()) {
      nlohmann::ordered_json names = nlohmann::ordered_json::object();
      static const char* roles[] = {"Chair", "Rapporteur", "Secretary", ""};
      for (int i = 0; i < options.meeting.seats; ++i) {
        nlohmann::ordered_json person = {{"name", personName(i)}};
        if (i < 3 || i % 9 == 0)
          person["role"] = roles[i < 3 ? i : 3] == std::string() ? "Member" : roles[i < 3 ? i : 3];
        names[std::to_string(3000 + i)] = person;
      }
      std::ofstream(options.namesFile) << names.dump(2) << "\n";
    }
    if (!options.expected.empty()) {
      nlohmann::json seconds = nlohmann::json::object();
      for (const auto& [seat, value] : meeting.seconds)
        seconds[std::to_string(seat)] = value;
      std::ofstream(options.expected) << seconds.dump() << "\n";
    }
    std::cout << meeting.frames.size() << " frames written to " << options.write << "\n";
    return 0;
  }
  if (!options.web.empty())
    return benchmarkWeb(options);
  if (options.report.empty()) {
    std::cerr << "seatcast-report-bench: --report EXE, --web EXE or --write FILE is needed\n";
    return 64;
  }
  return benchmark(options);
}
