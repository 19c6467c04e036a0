#include "judge.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

// A client that ends each of its connections this soon after the
// connection's first frame takes the frames for what they are not.
constexpr double kFirstFrameWithin = 1;

// What a check that could not be judged says instead, and the check it
// depends on.
constexpr const char* kFirstFrame = "first-frame";
constexpr const char* kNotJudged =
    "not judged: every connection ended at its first frame (see first-frame)";

// "0.51 s", "5.0 s": hundredths where a gap of 0.1 s matters.
std::string seconds(double value) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(value < 1 ? 2 : 1) << value << " s";
  return text.str();
}

// A fault's name as the scenario writes it; a malformed frame by its kind.
std::string checkName(const TransportFault& fault) {
  const nlohmann::ordered_json words = faultJson(fault);
  if (fault.kind == TransportFault::Kind::Malformed)
    return words["kind"].get<std::string>();
  return words["fault"].get<std::string>();
}

// Whether a fault's check asks the client to read on through it, on the
// connection open when it came.
bool asksToReadOn(const TransportFault& fault) {
  switch (fault.kind) {
    case TransportFault::Kind::Split:
    case TransportFault::Kind::Pack:
    case TransportFault::Kind::Quiet:
      return true;
    case TransportFault::Kind::Malformed:
      return fault.malformed == TransportFault::Frame::UnknownType;
    default:
      return false;
  }
}

// Whether a check is about a fault, at its time in the scenario.
bool timed(const Verdict& verdict) {
  return verdict.check != "connect" && verdict.check != kFirstFrame && verdict.check != "reading";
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

void Judge::wrote(Clock::time_point began, Clock::time_point done) {
  const std::lock_guard guard(lock_);
  writes_.push_back({since(began), since(done)});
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

// The first write that can have reached `connection`: the first one done
// after it opened. A connection registers under the registry's lock, which
// a write holds from start to end, so it registered either before that
// write took the lock, and got it, or once the write was done; then its
// first frame came later still, and it is only judged the more kindly.
const Judge::Write* Judge::firstWrite(const Connection& connection) const {
  for (const Write& write : writes_) {
    if (write.done > connection.opened)
      return &write;
  }
  return nullptr;
}

std::vector<Verdict> Judge::verdicts(Clock::time_point endedAt) const {
  const std::lock_guard guard(lock_);
  const double end = since(endedAt);
  std::vector<Verdict> all{verdict("connect", 0, "a client connects when it starts", connected())};
  if (!all.front().passed)
    return all;  // nothing else can be judged
  // A client that ends each connection at its first frame can stay through
  // no fault: that is its first fault, told once, and the checks it leaves
  // unjudged say so rather than blame a fault of their own.
  const std::optional<Finding> atFirstFrame = closedAtFirstFrame(end);
  if (atFirstFrame) {
    all.push_back(verdict(kFirstFrame, 0,
                          "a client reads frame after frame on one connection: does it read the "
                          "frame as UTF-16LE?",
                          *atFirstFrame));
  }
  for (std::size_t i = 0; i < faults_.size(); ++i) {
    const Fault& fault = faults_[i];
    const double windowEnd = i + 1 < faults_.size() ? faults_[i + 1].started : end;
    Verdict judged = faultVerdict(fault, windowEnd, end);
    // A restart asks for no connection, only attempts: it is judged still.
    if (atFirstFrame && !judged.passed &&
        (asksToReadOn(fault.fault) ||
         (fault.fault.kind != TransportFault::Kind::Restart && openAt(fault.started) == nullptr))) {
      judged.seen = kNotJudged;
      judged.dependsOn = kFirstFrame;
    }
    all.push_back(std::move(judged));
  }
  all.push_back(verdict("reading", 0,
                        "a client reads as the stream comes: what it has not read drains within " +
                            seconds(limits_.writeLimit),
                        keptReading()));
  return all;
}

Verdict Judge::verdict(std::string check, double at, std::string sound, Finding finding) {
  return {finding.passed, std::move(check), at, std::move(finding.seen), std::move(sound), {}};
}

// Each fault is judged by what its kind asks of a client: to read on
// through it (split, pack, quiet, a frame of unknown type), to connect
// again after its close (close, oversized), to back off through a restart,
// or to drop a stream it broke (odd-length, no-bom). All but the restart
// look at the connection open when the fault came.
Verdict Judge::faultVerdict(const Fault& fault, double windowEnd, double end) const {
  enum class Asks { ReadOn, Reconnect, BackOff, Drop };
  Asks asks = Asks::ReadOn;
  std::string sound;
  switch (fault.fault.kind) {
    case TransportFault::Kind::Split:
      sound = "a client reads the pieces into one buffer and takes a frame once it is whole";
      break;
    case TransportFault::Kind::Pack:
      sound = "a client takes every whole frame out of one read";
      break;
    case TransportFault::Kind::Quiet:
      sound = "a silent connection is not a lost one";
      break;
    case TransportFault::Kind::Close:
      asks = Asks::Reconnect;
      break;
    case TransportFault::Kind::Restart:
      asks = Asks::BackOff;
      sound = "a client backs off while refused (0.5, 1, 2 s, …), and is in again within " +
              seconds(limits_.backoffCeiling) + " once it may";
      break;
    case TransportFault::Kind::Malformed:
      switch (fault.fault.malformed) {
        case TransportFault::Frame::UnknownType:
          sound = "a client skips a frame of unknown type by its length and reads on";
          break;
        case TransportFault::Frame::Oversized:
          asks = Asks::Reconnect;
          break;
        case TransportFault::Frame::OddLength:
        case TransportFault::Frame::NoByteOrderMark:
          asks = Asks::Drop;
          sound = "a client drops the connection within " + seconds(limits_.dropWithin) +
                  " and connects again";
          break;
      }
      break;
  }
  if (asks == Asks::Reconnect) {
    sound = "a client connects again after a pause of " + seconds(limits_.minReconnectGap) +
            " at least and " + seconds(limits_.backoffCeiling) + " at most";
  }
  const std::string check = checkName(fault.fault);
  if (asks == Asks::BackOff)
    return verdict(check, fault.at, std::move(sound), backedOff(fault, end));
  const Connection* connection = openAt(fault.started);
  if (connection == nullptr)
    return verdict(check, fault.at, std::move(sound), failed("no connection was open"));
  switch (asks) {
    case Asks::ReadOn:
      return verdict(check, fault.at, std::move(sound), readOn(fault, *connection, windowEnd));
    case Asks::Reconnect:
      return verdict(check, fault.at, std::move(sound), reconnected(*connection, fault, end));
    default:
      return verdict(check, fault.at, std::move(sound), dropped(*connection, fault, end));
  }
}

Judge::Finding Judge::connected() const {
  std::optional<double> first = nextAttempt(-1);
  if (!first)
    return failed("no client connected within " + seconds(limits_.connectWithin));
  return {*first <= limits_.connectWithin, "connected " + seconds(*first) + " after the start"};
}

// Every connection that had a frame, and whose end the client chose (a
// connection the player closed says nothing of it), ended within
// kFirstFrameWithin of its first: a failed finding; none when one stayed
// longer, or is open at the play's `end` with its first frame longer ago.
std::optional<Judge::Finding> Judge::closedAtFirstFrame(double end) const {
  std::size_t closed = 0;
  double longest = 0;
  for (const Connection& connection : connections_) {
    const Write* first = firstWrite(connection);
    if (first == nullptr || (connection.ended && *connection.ended < first->began))
      continue;  // no frame came
    if (!connection.ended) {
      if (end - first->began > kFirstFrameWithin)
        return std::nullopt;
      continue;
    }
    if (connection.how == End::ByServer)
      continue;
    const double after = *connection.ended - first->began;
    if (after > kFirstFrameWithin)
      return std::nullopt;
    ++closed;
    longest = std::max(longest, after);
  }
  if (closed == 0)
    return std::nullopt;
  return failed("the client closes each connection at its first frame (" +
                (closed == 1 ? std::string("its one that had one ended ")
                             : "all " + std::to_string(closed) + " that had one ended within ") +
                seconds(longest) + " of it)");
}

// Through split, pack, a frame of unknown type and quiet, the connection
// open when the fault came stays open until the next fault (or the end),
// and the client keeps reading.
Judge::Finding Judge::readOn(const Fault& fault, const Connection& connection,
                             double windowEnd) const {
  const bool endedInside = connection.ended && *connection.ended <= windowEnd;
  if (connection.stalled && *connection.stalled <= windowEnd) {
    return failed("the client did not read what came, and " +
                  seconds(*connection.stalled - fault.started) +
                  " after it the player dropped it (" + connection.stallReason + ")");
  }
  if (endedInside && connection.how != End::ByServer) {
    const double after = *connection.ended - fault.started;
    const std::string what = connection.how == End::Reset ? "reset" : "closed";
    if (fault.fault.kind == TransportFault::Kind::Quiet && after <= fault.fault.seconds)
      return failed("the client " + what + " the connection after " + seconds(after) +
                    " of silence");
    return failed("the client " + what + " the connection " + seconds(after) + " after it");
  }
  return passed(fault.fault.kind == TransportFault::Kind::Quiet
                    ? "stayed connected through " + seconds(fault.fault.seconds) + " of silence"
                    : "stayed connected and read on");
}

// After a close or an oversized frame (which the player follows with a
// close), the client connects again after a pause, within the ceiling.
Judge::Finding Judge::reconnected(const Connection& connection, const Fault& fault,
                                  double end) const {
  // The close comes with the next frame when it is mid-frame; a client may
  // also drop an oversized frame's connection itself, first.
  const double closedAt = connection.ended ? *connection.ended : fault.started;
  const std::optional<double> next = nextAttempt(closedAt);
  if (!next || *next - closedAt > limits_.backoffCeiling) {
    return failed("the client did not connect again within " +
                  seconds(std::min(limits_.backoffCeiling, end - closedAt)) + " of the close");
  }
  const double gap = *next - closedAt;
  if (gap < limits_.minReconnectGap)
    return failed("the client connected again " + seconds(gap) + " after the close, with no pause");
  return passed("connected again " + seconds(gap) + " after the close");
}

// Through a restart, each attempt is refused (closed at once); the client
// backs off between them, the pause growing, and gets in within the
// ceiling once the server accepts again.
Judge::Finding Judge::backedOff(const Fault& fault, double end) const {
  const double until = fault.until.value_or(end);
  // The first pause runs from the close of the connection the restart
  // ended, or, when none was open, from the end of the last one: an attempt
  // the client had already timed may fall just after the restart began.
  std::optional<double> lastEnd;
  if (openAt(fault.started) == nullptr) {
    for (const Connection& connection : connections_) {
      if (connection.ended && *connection.ended <= fault.started &&
          (!lastEnd || *connection.ended > *lastEnd))
        lastEnd = connection.ended;
    }
  }
  std::vector<double> attempts{lastEnd.value_or(fault.started)};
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
      return failed(std::to_string(refused) + " attempts while refused, one " + seconds(gap) +
                    " after the one before: no back-off");
    }
    if (i > 1 && gap < 0.9 * (attempts[i - 1] - attempts[i - 2]))
      return failed("the pause between attempts shrank while refused (" + pauses.str() + ")");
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
    return failed(tried + "; not in again within " +
                  seconds(std::min(limits_.backoffCeiling, end - until)) + " of the restart's end");
  }
  return passed(tried + "; in again " + seconds(*in - until) + " after the restart's end");
}

// After a frame that breaks the stream, the client drops the connection at
// once and connects again.
Judge::Finding Judge::dropped(const Connection& connection, const Fault& fault, double end) const {
  if (!connection.ended) {
    return failed("the client kept the connection to the end, " + seconds(end - fault.started) +
                  " after the malformed frame");
  }
  const double after = *connection.ended - fault.started;
  if (connection.how == End::ByServer || after > limits_.dropWithin) {
    return failed("the client kept the connection " + seconds(after) +
                  " after the malformed frame" +
                  (connection.how == End::ByServer ? ", until the player closed it" : ""));
  }
  const std::optional<double> next = nextAttempt(*connection.ended);
  if (!next || *next - *connection.ended > limits_.backoffCeiling) {
    return failed("the client dropped the connection after " + seconds(after) +
                  " but did not connect again within " + seconds(limits_.backoffCeiling));
  }
  return passed("dropped the connection after " + seconds(after) + " and connected again " +
                seconds(*next - *connection.ended) + " later");
}

Judge::Finding Judge::keptReading() const {
  for (const Connection& connection : connections_) {
    if (connection.stalled) {
      return failed("at " + seconds(*connection.stalled) + " the client had stopped reading: " +
                    connection.stallReason + ", and the player dropped it");
    }
  }
  return passed("every write drained within " + seconds(limits_.writeLimit));
}

std::string verdictLine(const Verdict& verdict) {
  std::string line = verdict.passed ? "✔ " : "✘ ";
  line += verdict.check;
  if (timed(verdict))
    line += " at " + secondsText(verdict.at) + " s";
  line += ": " + verdict.seen;
  return verdict.dependsOn.empty() ? line + "; " + verdict.sound : line;
}

std::string verdictsJson(const std::vector<Verdict>& verdicts, const std::string& scenario) {
  nlohmann::ordered_json checks = nlohmann::ordered_json::array();
  bool passed = true;
  for (const Verdict& verdict : verdicts) {
    passed = passed && verdict.passed;
    nlohmann::ordered_json check = {{"check", verdict.check}};
    if (timed(verdict))
      check["at"] = verdict.at;
    check["passed"] = verdict.passed;
    check["seen"] = verdict.seen;
    check["sound"] = verdict.sound;
    if (!verdict.dependsOn.empty())
      check["depends_on"] = verdict.dependsOn;
    checks.push_back(std::move(check));
  }
  nlohmann::ordered_json report = {
      {"scenario", scenario}, {"passed", passed}, {"checks", std::move(checks)}};
  return report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}
