#include "transport.h"
#include "net.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cmath>
#include <exception>
#include <utility>
#include <vector>

#include "documents.h"
#include "frame.h"
#include "live_source.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;

// A split frame goes out in pieces of 1 to 7 bytes with this pause between
// them: long enough for each piece to leave as a segment of its own and be
// read alone, short enough that a frame of a kilobyte or two takes well
// under the second between two polls.
constexpr std::chrono::milliseconds kPiecePause{1};
constexpr int kLargestPiece = 7;

std::string framesText(int n) {
  return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

// The times a file may name are at most a year (json_fields.h): a due time
// stays far inside what the clock can count.
Clock::duration after(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::string malformedFrame(TransportFault::Frame kind) {
  const auto header = [](std::uint32_t type, std::uint32_t length) {
    const auto bytes = FrameHeader{type, length}.encode();
    return std::string(bytes.data(), bytes.size());
  };
  switch (kind) {
    case TransportFault::Frame::OddLength:
      // A mark and two and a half UTF-16 code units.
      return header(5, 7) + std::string("\xFF\xFE<\0?\0x", 7);
    case TransportFault::Frame::NoByteOrderMark:
      // The source-failure document with its mark taken off.
      return *frameMessage(MessageType::Discussion, generateEmptyXML().substr(2));
    case TransportFault::Frame::Oversized:
      // Its header and mark only: the connection is closed after them.
      return header(3, kMaxPayloadBytes + 2) + "\xFF\xFE";
    case TransportFault::Frame::UnknownType:
      return *frameMessage(9u, generateEmptyXML());
  }
  return {};
}

std::string malformedFrame(const TransportFault& fault) {
  if (fault.malformed != TransportFault::Frame::UnknownType || fault.bytes == 0)
    return malformedFrame(fault.malformed);
  // The mark, then spaces: what a client skips unread is no document.
  std::string payload(fault.bytes, '\0');
  payload[0] = '\xFF';
  payload[1] = '\xFE';
  for (std::size_t i = 2; i < payload.size(); i += 2)
    payload[i] = ' ';
  return *frameMessage(9u, payload);
}

Clock::time_point ScenarioClock::when(std::uint64_t round, double at) const {
  return start + after(static_cast<double>(round) * end + at);
}

std::uint64_t ScenarioClock::roundAt(Clock::time_point now) const {
  if (!loop || now <= start)
    return 0;
  const double elapsed = std::chrono::duration<double>(now - start).count();
  auto round = static_cast<std::uint64_t>(std::floor(elapsed / end));
  // The division may land a tick off the instants when() names.
  while (round > 0 && when(round, 0) > now)
    --round;
  while (when(round + 1, 0) <= now)
    ++round;
  return round;
}

FaultyTransport::FaultyTransport(Stage& stage, Judge* judge)
    : stage_(stage), judge_(judge), timer_(stage.executor()), random_(1) {
  net::co_spawn(stage_.executor(), run(),
                [](std::exception_ptr failure) { logTaskFailure(failure); });
}

void FaultyTransport::schedule(const Scenario& scenario, ScenarioClock clock, LiveSource* notes) {
  std::vector<Step> steps;
  for (const ScenarioStep& step : scenario.steps) {
    if (step.fault)
      steps.push_back({*step.fault, step.at});
  }
  stage_.perform(install(std::move(steps), clock, notes));
}

void FaultyTransport::send(FrameBatch frames, Clock::time_point polledAt) {
  stage_.perform(ask({Request::Kind::Frame, std::move(frames), polledAt}));
}

void FaultyTransport::pollDone() {
  stage_.perform(ask({Request::Kind::PollDone, {}, {}}));
}

void FaultyTransport::start(const TransportFault& fault) {
  net::post(stage_.executor(), [this, asked = Due{fault, Clock::now(), 0}] {
    asked_.push_back(asked);
    timer_.cancel();
  });
}

void FaultyTransport::finish() {
  stage_.perform(ask({Request::Kind::Finish, {}, {}}));
}

net::awaitable<void> FaultyTransport::install(std::vector<Step> steps, ScenarioClock clock,
                                              LiveSource* notes) {
  steps_ = std::move(steps);
  clock_ = clock;
  notes_ = notes;
  next_ = 0;
  round_ = 0;
  timer_.cancel();
  co_return;
}

net::awaitable<void> FaultyTransport::ask(Request request) {
  if (finished_)
    co_return;
  net::steady_timer done(stage_.executor(), Clock::time_point::max());
  request.done = &done;
  requests_.push_back(std::move(request));
  timer_.cancel();
  co_await done.async_wait(net::as_tuple(net::use_awaitable));
}

// The one task: requests in order, and between them, unless a poll's frames
// are going out, whatever has fallen due; then a sleep until the next thing
// is due or a request comes (which cancels the timer).
net::awaitable<void> FaultyTransport::run() {
  while (!finished_) {
    if (!requests_.empty()) {
      Request request = std::move(requests_.front());
      requests_.pop_front();
      co_await handle(request);
      if (request.done != nullptr)
        request.done->cancel();
      continue;
    }
    std::optional<Clock::time_point> next;
    if (!pollSending_) {
      co_await catchUp(Clock::now());
      if (!requests_.empty())
        continue;
      next = nextDue();
    }
    timer_.expires_at(next.value_or(Clock::time_point::max()));
    co_await timer_.async_wait(net::as_tuple(net::use_awaitable));
  }
}

net::awaitable<void> FaultyTransport::handle(Request& request) {
  switch (request.kind) {
    case Request::Kind::Frame:
      // What was due when the poll read the clock comes before its frames.
      co_await catchUp(request.polledAt);
      pollSending_ = true;
      // Each frame in a write of its own, as a fault may split, pack, cut
      // or hold it; a judge's clients meet several frames in one read
      // through the pack fault alone.
      for (std::size_t i = 0; i < request.frames.size(); ++i) {
        std::string frame(request.frames.frame(i));
        if (quietUntil_) {
          held_.push_back(std::move(frame));
        } else {
          co_await write(std::move(frame));
        }
      }
      break;
    case Request::Kind::PollDone:
      pollSending_ = false;
      break;
    case Request::Kind::Finish:
      finished_ = true;
      pollSending_ = false;
      if (restartUntil_)
        listenAgain();
      if (quietUntil_)
        co_await endQuiet();
      co_await flushPack();
      break;
  }
}

std::optional<Clock::time_point> FaultyTransport::nextStep() const {
  if (next_ >= steps_.size())
    return std::nullopt;
  return clock_.when(round_, steps_[next_].at);
}

std::optional<Clock::time_point> FaultyTransport::nextDue() const {
  std::optional<Clock::time_point> next = nextStep();
  for (const auto& until : {restartUntil_, quietUntil_}) {
    if (until && (!next || *until < *next))
      next = until;
  }
  if (!asked_.empty() && (!next || asked_.front().due < *next))
    next = asked_.front().due;
  return next;
}

net::awaitable<void> FaultyTransport::catchUp(Clock::time_point now) {
  // At equal times a restart ends first, then a quiet, then a scenario's
  // step starts, then a fault the control API asked for: the order the
  // poll used to take them in.
  for (;;) {
    const std::optional<Clock::time_point> due = nextDue();
    if (!due || *due > now)
      co_return;
    if (restartUntil_ && *restartUntil_ == *due) {
      listenAgain();
    } else if (quietUntil_ && *quietUntil_ == *due) {
      co_await endQuiet();
    } else if (const std::optional<Clock::time_point> step = nextStep(); step && *step == *due) {
      const Step& fault = steps_[next_];
      if (++next_ == steps_.size() && clock_.loop) {
        next_ = 0;
        ++round_;
      }
      if (notes_ != nullptr)
        notes_->note(faultJson(fault.fault));
      co_await begin(fault.fault, *step, fault.at);
    } else {
      const Due asked = asked_.front();
      asked_.pop_front();
      co_await begin(asked.fault, asked.due, asked.at);
    }
  }
}

net::awaitable<void> FaultyTransport::begin(const TransportFault& fault, Clock::time_point due,
                                            double at) {
  if (judge_ != nullptr)
    judge_->fault(fault, Clock::now(), at);
  switch (fault.kind) {
    case TransportFault::Kind::Split:
      co_await flushPack();
      pack_ = 0;
      split_ = fault.frames;
      logLine("✂️ Splitting the next " + framesText(fault.frames) + " into pieces of 1 to " +
              std::to_string(kLargestPiece) + " bytes");
      co_return;
    case TransportFault::Kind::Pack:
      co_await flushPack();
      split_ = 0;
      pack_ = fault.frames;
      logLine("📦 Packing the next " + framesText(fault.frames) + " into one write");
      co_return;
    case TransportFault::Kind::Close:
      co_await flushPack();
      if (fault.midFrame) {
        closeMidFrame_ = true;
        logLine("🔌 Closing every connection half-way through the next frame");
      } else {
        logLine("🔌 Closing every connection between two frames");
        co_await stage_.closeAll();
      }
      co_return;
    case TransportFault::Kind::Quiet:
      co_await flushPack();
      quietUntil_ = due + after(fault.seconds);
      logLine("🤫 Quiet for " + secondsText(fault.seconds) +
              " s: frames are made as usual and held until then");
      co_return;
    case TransportFault::Kind::Restart:
      co_await flushPack();
      restartUntil_ = due + after(fault.seconds);
      if (judge_ != nullptr) {
        // A refused connect never reaches the server: under a judge each
        // one is accepted and closed at once instead, so that the judge
        // sees how the client backs off.
        logLine("🛑 Restarting: every connection closes for " + secondsText(fault.seconds) +
                " s, and each connect is closed at once");
        stage_.refuseConnects(true);
        co_await stage_.closeAll();
        co_return;
      }
      logLine("🛑 Restarting: the listener and every connection close for " +
              secondsText(fault.seconds) + " s, and connects are refused");
      co_await stage_.stopServing();
      co_return;
    case TransportFault::Kind::Malformed: {
      co_await flushPack();
      std::string frame = malformedFrame(fault);
      switch (fault.malformed) {
        case TransportFault::Frame::OddLength:
          logLine("💥 Sending a malformed frame: payload length 7, which is odd");
          break;
        case TransportFault::Frame::NoByteOrderMark:
          logLine("💥 Sending a malformed frame: a payload without its byte-order mark");
          break;
        case TransportFault::Frame::Oversized:
          logLine("💥 Sending a malformed frame: payload length " +
                  std::to_string(kMaxPayloadBytes + 2) +
                  ", over 16 MiB, then closing every connection");
          break;
        case TransportFault::Frame::UnknownType:
          logLine("💥 Sending a frame of unknown message type 9" +
                  (fault.bytes > 0 ? " (" + std::to_string(fault.bytes) + " bytes)" : "") +
                  ", which a client skips");
          break;
      }
      co_await broadcast(FrameBatch::of(std::move(frame)));
      if (fault.malformed == TransportFault::Frame::Oversized)
        co_await stage_.closeAll();
      co_return;
    }
  }
}

net::awaitable<void> FaultyTransport::write(std::string frame) {
  if (closeMidFrame_) {
    closeMidFrame_ = false;
    // The first half to every client, then every connection closed. A
    // client whose socket cannot take the half at once is reported; its
    // cut comes earlier, still within the frame.
    const std::size_t half = frame.size() / 2;
    logLine("🔌 Cutting a frame of " + std::to_string(frame.size()) + " bytes after " +
            std::to_string(half) + " and closing every connection");
    frame.resize(half);
    std::vector<std::size_t> onePiece(1, half);
    co_await writeInPieces(std::move(frame), std::move(onePiece), std::chrono::milliseconds(0));
    co_await stage_.closeAll();
    co_return;
  }
  if (split_ > 0) {
    std::vector<std::size_t> pieces;
    std::uniform_int_distribution<std::size_t> size(1, kLargestPiece);
    for (std::size_t left = frame.size(); left > 0;) {
      pieces.push_back(std::min(size(random_), left));
      left -= pieces.back();
    }
    const std::size_t count = pieces.size();
    co_await writeInPieces(std::move(frame), std::move(pieces), kPiecePause);
    if (--split_ == 0)
      logLine("✂️ Split the last frame (" + std::to_string(count) + " pieces)");
    co_return;
  }
  if (pack_ > 0) {
    packed_ += frame;
    ++packedFrames_;
    if (--pack_ == 0)
      co_await flushPack();
    co_return;
  }
  co_await broadcast(FrameBatch::of(std::move(frame)));
}

net::awaitable<void> FaultyTransport::broadcast(FrameBatch frames) {
  const Clock::time_point began = Clock::now();
  co_await stage_.broadcast(std::move(frames));
  if (judge_ != nullptr)
    judge_->wrote(began, Clock::now());
}

net::awaitable<void> FaultyTransport::writeInPieces(std::string frame,
                                                    std::vector<std::size_t> pieces,
                                                    std::chrono::milliseconds pause) {
  const Clock::time_point began = Clock::now();
  co_await stage_.writeInPieces(std::move(frame), std::move(pieces), pause);
  if (judge_ != nullptr)
    judge_->wrote(began, Clock::now());
}

net::awaitable<void> FaultyTransport::flushPack() {
  if (packedFrames_ == 0)
    co_return;
  logLine("📦 Writing " + framesText(packedFrames_) + " (" + std::to_string(packed_.size()) +
          " bytes) in one write");
  packedFrames_ = 0;
  co_await broadcast(FrameBatch::of(std::exchange(packed_, {})));
}

net::awaitable<void> FaultyTransport::endQuiet() {
  quietUntil_.reset();
  logLine("🔊 Quiet over: sending the " + framesText(static_cast<int>(held_.size())) +
          " made meanwhile");
  while (!held_.empty()) {
    std::string frame = std::move(held_.front());
    held_.pop_front();
    co_await write(std::move(frame));
  }
}

void FaultyTransport::listenAgain() {
  restartUntil_.reset();
  if (judge_ != nullptr) {
    stage_.refuseConnects(false);
    logLine("🚀 Accepting connections again");
    judge_->acceptingAgain(Clock::now());
    return;
  }
  // The accept loop of the old listener ended when it was closed, seconds
  // ago. serve() prints the start line, or why it cannot listen.
  reopenFailed_ = !stage_.serve();
}
