#include "transport.h"
#include "net.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "documents.h"
#include "frame.h"
#include "io_thread.h"
#include "log.h"

namespace {

// A split frame goes out in pieces of 1 to 7 bytes with this pause between
// them: long enough for each piece to leave as a segment of its own and be
// read alone, short enough that a frame of a kilobyte or two takes well
// under the second between two polls.
constexpr std::chrono::milliseconds kPiecePause{1};
constexpr int kLargestPiece = 7;

std::string framesText(int n) {
  return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

// Writes the first half of `frame` to every client, then closes every
// connection. A client whose socket cannot take the half at once is
// reported; its cut comes earlier, still within the frame.
net::awaitable<void> cutAndClose(Server& server, std::string frame) {
  const std::size_t half = frame.size() / 2;
  std::vector<std::size_t> onePiece(1, half);
  co_await server.writeInPieces(frame.substr(0, half), std::move(onePiece),
                                std::chrono::milliseconds(0));
  co_await server.closeAll();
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

FaultyTransport::FaultyTransport(Server& server, Serving& serving, Judge* judge)
    : server_(server), serving_(serving), judge_(judge), random_(1) {}

void FaultyTransport::start(const TransportFault& fault, Clock::time_point now, double at) {
  if (judge_ != nullptr)
    judge_->fault(fault, now, at);
  const auto after = [now](double seconds) {
    return now +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  switch (fault.kind) {
    case TransportFault::Kind::Split:
      flushPack();
      pack_ = 0;
      split_ = fault.frames;
      logLine("✂️ Splitting the next " + framesText(fault.frames) + " into pieces of 1 to " +
              std::to_string(kLargestPiece) + " bytes");
      return;
    case TransportFault::Kind::Pack:
      flushPack();
      split_ = 0;
      pack_ = fault.frames;
      logLine("📦 Packing the next " + framesText(fault.frames) + " into one write");
      return;
    case TransportFault::Kind::Close:
      flushPack();
      if (fault.midFrame) {
        closeMidFrame_ = true;
        logLine("🔌 Closing every connection half-way through the next frame");
      } else {
        logLine("🔌 Closing every connection between two frames");
        runOnIOThread(server_.executor(), server_.closeAll());
      }
      return;
    case TransportFault::Kind::Quiet:
      flushPack();
      quiet_ = true;
      quietUntil_ = after(fault.seconds);
      logLine("🤫 Quiet for " + secondsText(fault.seconds) +
              " s: frames are made as usual and held until then");
      return;
    case TransportFault::Kind::Restart:
      flushPack();
      restarting_ = true;
      restartUntil_ = after(fault.seconds);
      if (judge_ != nullptr) {
        // A refused connect never reaches the server: under a judge each
        // one is accepted and closed at once instead, so that the judge
        // sees how the client backs off.
        logLine("🛑 Restarting: every connection closes for " + secondsText(fault.seconds) +
                " s, and each connect is closed at once");
        Server& server = server_;
        runOnIOThread(server_.executor(), [&server] { server.setRefusing(true); });
        runOnIOThread(server_.executor(), server_.closeAll());
        return;
      }
      logLine("🛑 Restarting: the listener and every connection close for " +
              secondsText(fault.seconds) + " s, and connects are refused");
      runOnIOThread(server_.executor(), serving_.stop());
      return;
    case TransportFault::Kind::Malformed: {
      flushPack();
      const std::string frame = malformedFrame(fault);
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
      broadcastAndWait(server_, frame);
      if (fault.malformed == TransportFault::Frame::Oversized)
        runOnIOThread(server_.executor(), server_.closeAll());
      return;
    }
  }
}

void FaultyTransport::tick(Clock::time_point now) {
  if (restarting_ && now >= restartUntil_)
    listenAgain();
  if (quiet_ && now >= quietUntil_)
    sendHeld();
}

void FaultyTransport::send(std::string frame) {
  if (quiet_) {
    held_.push_back(std::move(frame));
    return;
  }
  write(std::move(frame));
}

void FaultyTransport::finish() {
  if (restarting_)
    listenAgain();
  if (quiet_)
    sendHeld();
  flushPack();
}

void FaultyTransport::write(std::string frame) {
  if (closeMidFrame_) {
    closeMidFrame_ = false;
    logLine("🔌 Cutting a frame of " + std::to_string(frame.size()) + " bytes after " +
            std::to_string(frame.size() / 2) + " and closing every connection");
    runOnIOThread(server_.executor(), cutAndClose(server_, std::move(frame)));
    return;
  }
  if (split_ > 0) {
    std::vector<std::size_t> pieces;
    std::uniform_int_distribution<std::size_t> size(1, kLargestPiece);
    for (std::size_t left = frame.size(); left > 0;) {
      pieces.push_back(std::min(size(random_), left));
      left -= pieces.back();
    }
    const std::size_t count = pieces.size();
    runOnIOThread(server_.executor(),
                  server_.writeInPieces(std::move(frame), std::move(pieces), kPiecePause));
    if (--split_ == 0)
      logLine("✂️ Split the last frame (" + std::to_string(count) + " pieces)");
    return;
  }
  if (pack_ > 0) {
    packed_ += frame;
    ++packedFrames_;
    if (--pack_ == 0)
      flushPack();
    return;
  }
  broadcastAndWait(server_, std::move(frame));
}

void FaultyTransport::flushPack() {
  if (packedFrames_ == 0)
    return;
  logLine("📦 Writing " + framesText(packedFrames_) + " (" + std::to_string(packed_.size()) +
          " bytes) in one write");
  broadcastAndWait(server_, std::exchange(packed_, {}));
  packedFrames_ = 0;
}

void FaultyTransport::sendHeld() {
  quiet_ = false;
  logLine("🔊 Quiet over: sending the " + framesText(static_cast<int>(held_.size())) +
          " made meanwhile");
  while (!held_.empty()) {
    std::string frame = std::move(held_.front());
    held_.pop_front();
    write(std::move(frame));
  }
}

void FaultyTransport::listenAgain() {
  restarting_ = false;
  if (judge_ != nullptr) {
    Server& server = server_;
    runOnIOThread(server_.executor(), [&server] { server.setRefusing(false); });
    logLine("🚀 Accepting connections again");
    judge_->acceptingAgain(Clock::now());
    return;
  }
  // On the I/O thread, which owns the listener; the accept loop of the old
  // one ended when it was closed, seconds ago. It prints the start line, or
  // why it cannot listen.
  Serving& serving = serving_;
  const bool listening = runOnIOThread(server_.executor(), [&serving] { return serving.listen(); });
  reopenFailed_ = !listening;
}
