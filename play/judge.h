// seatcast-play's judge: while a scenario plays, it watches every connection
// of the client under test from the server's side (when it opened, how it
// ended, whether it kept reading), and afterwards says for each of the
// scenario's faults whether the client did what a sound client does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "connection_watch.h"
#include "scenario.h"

// The limits a client is held to, in seconds; the defaults are the
// protocol's (docs/protocol.md).
struct JudgeLimits {
  double connectWithin = 10;     // the first connect, from the start
  double backoffCeiling = 10;    // a reconnect, from when the server lets it in
  double minReconnectGap = 0.1;  // between a connection's end and the next attempt
  double dropWithin = 1;         // dropping a connection after a malformed frame
  double writeLimit = 2;         // the registry's: unread bytes drain within it
};

// One check's outcome.
struct Verdict {
  bool passed = false;
  // "connect", "first-frame", a fault's name ("quiet", "odd-length"), or
  // "reading".
  std::string check;
  double at = 0;      // the fault's time in the scenario; 0 for the others
  std::string seen;   // what the client did, as the server saw it
  std::string sound;  // what a sound client does
  // The failed check that left this one unjudged ("first-frame"), which
  // then counts as failed; empty when it was judged.
  std::string dependsOn;
};

class Judge : public ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Judges from `start`, when the server began to listen.
  Judge(JudgeLimits limits, Clock::time_point start) : limits_(limits), start_(start) {}

  // From the player: `fault` started at `now`, at `at` in the scenario; a
  // restart's refusals are over at `now`.
  void fault(const TransportFault& fault, Clock::time_point now, double at);
  void acceptingAgain(Clock::time_point now);
  // From the player, on the I/O thread: a write to every client (a frame,
  // a poll's frames, its pieces, a pack) began at `began` and was done at `done`.
  void wrote(Clock::time_point began, Clock::time_point done);

  // ConnectionWatch, from the I/O thread.
  void opened(std::int64_t id) override;
  void refused() override;
  void received(std::int64_t id, std::size_t bytes) override;
  void stalled(std::int64_t id, const std::string& reason) override;
  void ended(std::int64_t id, End how) override;

  // The verdicts once the play ended at `end`: connect first; first-frame
  // when the client ended each connection at its first frame (and only
  // then); one per fault in the order they came; then reading.
  std::vector<Verdict> verdicts(Clock::time_point end) const;

 private:
  struct Connection {
    std::int64_t id = 0;
    double opened = 0;
    std::optional<double> ended;
    End how = End::ByServer;
    std::optional<double> stalled;  // when its writes were given up
    std::string stallReason;
    std::size_t received = 0;
  };
  struct Fault {
    TransportFault fault;
    double at = 0;                // in the scenario
    double started = 0;           // since start_
    std::optional<double> until;  // a restart: when it accepted again
  };
  struct Write {
    double began = 0;
    double done = 0;
  };

  // What a check found: whether the client did what a sound client does,
  // and what it did, as the server saw it.
  struct Finding {
    bool passed = false;
    std::string seen;
  };
  static Finding failed(std::string seen) { return {false, std::move(seen)}; }
  static Finding passed(std::string seen) { return {true, std::move(seen)}; }
  static Verdict verdict(std::string check, double at, std::string sound, Finding finding);

  double since(Clock::time_point t) const;
  Connection* find(std::int64_t id);
  const Connection* openAt(double t) const;
  std::optional<double> nextAttempt(double after) const;
  const Write* firstWrite(const Connection& connection) const;
  Verdict faultVerdict(const Fault& fault, double windowEnd, double end) const;
  Finding connected() const;
  std::optional<Finding> closedAtFirstFrame(double end) const;
  Finding readOn(const Fault& fault, const Connection& connection, double windowEnd) const;
  Finding reconnected(const Connection& connection, const Fault& fault, double end) const;
  Finding backedOff(const Fault& fault, double end) const;
  Finding dropped(const Connection& connection, const Fault& fault, double end) const;
  Finding keptReading() const;

  const JudgeLimits limits_;
  const Clock::time_point start_;
  mutable std::mutex lock_;  // the watch's calls and the player's
  std::vector<Connection> connections_;
  std::vector<double> refusals_;
  std::vector<Fault> faults_;
  std::vector<Write> writes_;  // in the order they began
};

// "✔ quiet at 12 s: SEEN; SOUND", one verdict's line; a check left unjudged
// has no SOUND, since what it asks is not what the client got wrong.
std::string verdictLine(const Verdict& verdict);

// The verdicts as JSON, for CI: {"passed": …, "checks": [{"check", "at",
// "passed", "seen", "sound", "depends_on"}, …]}, "at" for a fault's check
// only, "depends_on" for a check left unjudged only.
std::string verdictsJson(const std::vector<Verdict>& verdicts, const std::string& scenario);
