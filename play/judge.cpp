#include "judge.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

// "0.51 s", "5.0 s": hundredths where a gap of 0.1 s matters.
std::string seconds(double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(value < 1 ? 2 : 1) << value << " s";
  return text.str();
}

// The scenario's own way of writing a time: "12", "2.5".
std::string scenarioTime(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// A fault's name as the scenario writes it; a malformed frame by its kind.
std::string checkName(const TransportFault& fault) {
  const nlohmann::ordered_json words = faultJson(fault);
  if (fault.kind == TransportFault::Kind::Malformed)
    return words["kind"].get<std::string>();
  return words["fault"].get<std::string>();
}

}  // namespace

void Judge::fault(const TransportFault& fault, Clock::time_point now, double at) {
  const std::lock_guard guard(lock_);
  faults_.push_back({fault, at, since(now), std::nullopt});
}

void Judge::acceptingAgain(Clock::time_point now) {
  const std::lock_guard guard(lock_);
  for (auto it = faults_.rbegin(); it != faults_.rend(); ++it) {
    if (it->fault.kind == TransportFault::Kind::Restart) {
      it->until = since(now);
      return;
    }
  }
}

void Judge::opened(std::int64_t id) {
  const std::lock_guard guard(lock_);
  connections_.push_back(
      {id, since(Clock::now()), std::nullopt, End::ByServer, std::nullopt, {}, 0});
}

void Judge::refused() {
  const std::lock_guard guard(lock_);
  refusals_.push_back(since(Clock::now()));
}

void Judge::received(std::int64_t id, std::size_t bytes) {
  const std::lock_guard guard(lock_);
  if (Connection* connection = find(id))
    connection->received += bytes;
}

void Judge::stalled(std::int64_t id, const std::string& reason) {
  const std::lock_guard guard(lock_);
  if (Connection* connection = find(id); connection != nullptr && !connection->stalled) {
    connection->stalled = since(Clock::now());
    connection->stallReason = reason;
  }
}

void Judge::ended(std::int64_t id, End how) {
  const std::lock_guard guard(lock_);
  if (Connection* connection = find(id); connection != nullptr && !connection->ended) {
    connection->ended = since(Clock::now());
    connection->how = how;
  }
}

double Judge::since(Clock::time_point t) const {
  return std::chrono::duration<double>(t - start_).count();
}

Judge::Connection* Judge::find(std::int64_t id) {
  // Connections open in the order of their identifiers.
  const auto it = std::lower_bound(
      connections_.begin(), connections_.end(), id,
      [](const Connection& connection, std::int64_t wanted) { return connection.id < wanted; });
  return it != connections_.end() && it->id == id ? &*it : nullptr;
}

const Judge::Connection* Judge::openAt(double t) const {
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    if (it->opened <= t && (!it->ended || *it->ended > t))
      return &*it;
  }
  return nullptr;
}

std::optional<double> Judge::nextAttempt(double after) const {
  std::optional<double> next;
  for (const Connection& connection : connections_) {
    if (connection.opened > after && (!next || connection.opened < *next))
      next = connection.opened;
  }
  for (const double refusal : refusals_) {
    if (refusal > after && (!next || refusal < *next))
      next = refusal;
  }
  return next;
}

std::vector<Verdict> Judge::verdicts(Clock::time_point endedAt) const {
  const std::lock_guard guard(lock_);
  const double end = since(endedAt);
  std::vector<Verdict> all{connectVerdict()};
  if (!all.front().passed)
    return all;  // nothing else can be judged
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    const Fault& fault = faults_[i];
    const double windowEnd = i + 1 < faults_.size() ? faults_[i + 1].started : end;
    switch (fault.fault.kind) {
      case TransportFault::Kind::Split:
      case TransportFault::Kind::Pack:
      case TransportFault::Kind::Quiet:
        all.push_back(throughVerdict(fault, windowEnd));
        break;
      case TransportFault::Kind::Close:
        all.push_back(reconnectVerdict(fault, end));
        break;
      case TransportFault::Kind::Restart:
        all.push_back(restartVerdict(fault, end));
        break;
      case TransportFault::Kind::Malformed:
        switch (fault.fault.malformed) {
          case TransportFault::Frame::UnknownType:
            all.push_back(throughVerdict(fault, windowEnd));
            break;
          case TransportFault::Frame::Oversized:
            all.push_back(reconnectVerdict(fault, end));
            break;
          case TransportFault::Frame::OddLength:
          case TransportFault::Frame::NoByteOrderMark:
            all.push_back(dropVerdict(fault, end));
            break;
        }
        break;
    }
  }
  all.push_back(readingVerdict());
  return all;
}

Verdict Judge::connectVerdict() const {
  Verdict verdict{false, "connect", 0, "", "a client connects when it starts"};
  std::optional<double> first = nextAttempt(-1);
  if (!first) {
    verdict.seen = "no client connected within " + seconds(limits_.connectWithin);
    return verdict;
  }
  verdict.passed = *first <= limits_.connectWithin;
  verdict.seen = "connected " + seconds(*first) + " after the start";
  return verdict;
}

// Through split, pack, a frame of unknown type and quiet, the connection
// open when the fault came stays open until the next fault (or the end),
// and the client keeps reading.
Verdict Judge::throughVerdict(const Fault& fault, double windowEnd) const {
  Verdict verdict{false, checkName(fault.fault), fault.at, "", ""};
  switch (fault.fault.kind) {
    case TransportFault::Kind::Split:
      verdict.sound =
          "a client reads the pieces into one buffer and takes a frame once it is whole";
      break;
    case TransportFault::Kind::Pack:
      verdict.sound = "a client takes every whole frame out of one read";
      break;
    case TransportFault::Kind::Quiet:
      verdict.sound = "a silent connection is not a lost one";
      break;
    default:
      verdict.sound = "a client skips a frame of unknown type by its length and reads on";
      break;
  }
  const Connection* connection = openAt(fault.started);
  if (connection == nullptr) {
    verdict.seen = "no connection was open";
    return verdict;
  }
  const bool endedInside = connection->ended && *connection->ended <= windowEnd;
  if (connection->stalled && *connection->stalled <= windowEnd) {
    verdict.seen = "the client did not read what came, and " +
                   seconds(*connection->stalled - fault.started) +
                   " after it the player dropped it (" + connection->stallReason + ")";
    return verdict;
  }
  if (endedInside && connection->how != End::ByServer) {
    const double after = *connection->ended - fault.started;
    const std::string what = connection->how == End::Reset ? "reset" : "closed";
    if (fault.fault.kind == TransportFault::Kind::Quiet && after <= fault.fault.seconds)
      verdict.seen =
          "the client " + what + " the connection after " + seconds(after) + " of silence";
    else
      verdict.seen = "the client " + what + " the connection " + seconds(after) + " after it";
    return verdict;
  }
  verdict.passed = true;
  verdict.seen = fault.fault.kind == TransportFault::Kind::Quiet
                     ? "stayed connected through " + seconds(fault.fault.seconds) + " of silence"
                     : "stayed connected and read on";
  return verdict;
}

// After a close or an oversized frame (which the player follows with a
// close), the client connects again after a pause, within the ceiling.
Verdict Judge::reconnectVerdict(const Fault& fault, double end) const {
  Verdict verdict{false, checkName(fault.fault), fault.at, "",
                  "a client connects again after a pause of " + seconds(limits_.minReconnectGap) +
                      " at least and " + seconds(limits_.backoffCeiling) + " at most"};
  const Connection* connection = openAt(fault.started);
  if (connection == nullptr) {
    verdict.seen = "no connection was open";
    return verdict;
  }
  // The close comes with the next frame when it is mid-frame; a client may
  // also drop an oversized frame's connection itself, first.
  const double closedAt = connection->ended ? *connection->ended : fault.started;
  const std::optional<double> next = nextAttempt(closedAt);
  if (!next || *next - closedAt > limits_.backoffCeiling) {
    verdict.seen = "the client did not connect again within " +
                   seconds(std::min(limits_.backoffCeiling, end - closedAt)) + " of the close";
    return verdict;
  }
  const double gap = *next - closedAt;
  if (gap < limits_.minReconnectGap) {
    verdict.seen = "the client connected again " + seconds(gap) + " after the close, with no pause";
    return verdict;
  }
  verdict.passed = true;
  verdict.seen = "connected again " + seconds(gap) + " after the close";
  return verdict;
}

// Through a restart, each attempt is refused (closed at once); the client
// backs off between them, the pause growing, and gets in within the
// ceiling once the server accepts again.
Verdict Judge::restartVerdict(const Fault& fault, double end) const {
  Verdict verdict{false, "restart", fault.at, "",
                  "a client backs off while refused (0.5, 1, 2 s, …), and is in again within " +
                      seconds(limits_.backoffCeiling) + " once it may"};
  const double until = fault.until.value_or(end);
  std::vector<double> attempts{fault.started};
  for (const double refusal : refusals_) {
    if (refusal >= fault.started && refusal <= until)
      attempts.push_back(refusal);
  }
  const std::size_t refused = attempts.size() - 1;
  std::ostringstream pauses;
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    const double gap = attempts[i] - attempts[i - 1];
    pauses << (i > 1 ? ", " : "") << seconds(gap);
    if (gap < limits_.minReconnectGap) {
      verdict.seen = std::to_string(refused) + " attempts while refused, one " + seconds(gap) +
                     " after the one before: no back-off";
      return verdict;
    }
    if (i > 1 && gap < 0.9 * (attempts[i - 1] - attempts[i - 2])) {
      verdict.seen = "the pause between attempts shrank while refused (" + pauses.str() + ")";
      return verdict;
    }
  }
  const std::string tried = refused == 0 ? "no attempt while refused"
                                         : std::to_string(refused) +
                                               (refused == 1 ? " attempt" : " attempts") +
                                               " while refused, pausing " + pauses.str();
  std::optional<double> in;
  for (const Connection& connection : connections_) {
    if (connection.opened > until) {
      in = connection.opened;
      break;
    }
  }
  if (!in || *in - until > limits_.backoffCeiling) {
    verdict.seen = tried + "; not in again within " +
                   seconds(std::min(limits_.backoffCeiling, end - until)) + " of the restart's end";
    return verdict;
  }
  verdict.passed = true;
  verdict.seen = tried + "; in again " + seconds(*in - until) + " after the restart's end";
  return verdict;
}

// After a frame that breaks the stream, the client drops the connection at
// once and connects again.
Verdict Judge::dropVerdict(const Fault& fault, double end) const {
  Verdict verdict{false, checkName(fault.fault), fault.at, "",
                  "a client drops the connection within " + seconds(limits_.dropWithin) +
                      " and connects again"};
  const Connection* connection = openAt(fault.started);
  if (connection == nullptr) {
    verdict.seen = "no connection was open";
    return verdict;
  }
  if (!connection->ended) {
    verdict.seen = "the client kept the connection to the end, " + seconds(end - fault.started) +
                   " after the malformed frame";
    return verdict;
  }
  const double after = *connection->ended - fault.started;
  if (connection->how == End::ByServer || after > limits_.dropWithin) {
    verdict.seen = "the client kept the connection " + seconds(after) +
                   " after the malformed frame" +
                   (connection->how == End::ByServer ? ", until the player closed it" : "");
    return verdict;
  }
  const std::optional<double> next = nextAttempt(*connection->ended);
  if (!next || *next - *connection->ended > limits_.backoffCeiling) {
    verdict.seen = "the client dropped the connection after " + seconds(after) +
                   " but did not connect again within " + seconds(limits_.backoffCeiling);
    return verdict;
  }
  verdict.passed = true;
  verdict.seen = "dropped the connection after " + seconds(after) + " and connected again " +
                 seconds(*next - *connection->ended) + " later";
  return verdict;
}

Verdict Judge::readingVerdict() const {
  Verdict verdict{false, "reading", 0, "",
                  "a client reads as the stream comes: what it has not read drains within " +
                      seconds(limits_.writeLimit)};
  for (const Connection& connection : connections_) {
    if (connection.stalled) {
      verdict.seen = "at " + seconds(*connection.stalled) +
                     " the client had stopped reading: " + connection.stallReason +
                     ", and the player dropped it";
      return verdict;
    }
  }
  verdict.passed = true;
  verdict.seen = "every write drained within " + seconds(limits_.writeLimit);
  return verdict;
}

std::string verdictLine(const Verdict& verdict) {
  std::string line = verdict.passed ? "✔ " : "✘ ";
  line += verdict.check;
  if (verdict.check != "connect" && verdict.check != "reading")
    line += " at " + scenarioTime(verdict.at) + " s";
  return line + ": " + verdict.seen + "; " + verdict.sound;
}

std::string verdictsJson(const std::vector<Verdict>& verdicts, const std::string& scenario) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  bool passed = true;
  for (const Verdict& verdict : verdicts) {
    passed = passed && verdict.passed;
    nlohmann::ordered_json check = {{"check", verdict.check}};
    if (verdict.check != "connect" && verdict.check != "reading")
      check["at"] = verdict.at;
    check["passed"] = verdict.passed;
    check["seen"] = verdict.seen;
    check["sound"] = verdict.sound;
    checks.push_back(std::move(check));
  }
  nlohmann::ordered_json report = {
      {"scenario", scenario}, {"passed", passed}, {"checks", std::move(checks)}};
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
