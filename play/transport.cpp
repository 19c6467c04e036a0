#include "transport.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "accept_loop.h"
#include "documents.h"
#include "frame.h"
#include "io_thread.h"
#include "log.h"
#include "platform.h"
#include "player.h"

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;

// A split frame goes out in pieces of 1 to 7 bytes with this pause between
// them: long enough for each piece to leave as a segment of its own and be
// read alone, short enough that a frame of a kilobyte or two takes well
// under the second between two polls.
constexpr std::chrono::milliseconds kPiecePause{1};
constexpr int kLargestPiece = 7;

std::string secondsText(double seconds) {
  std::ostringstream text;
  text << seconds;
  return text.str();
}

std::string framesText(int n) {
  return std::to_string(n) + (n == 1 ? " frame" : " frames");
}

// Writes `bytes` to `client` without waiting: a piece this small goes into
// any socket buffer that a reading client keeps from filling up. An error,
// or a buffer too full to take it, is returned.
std::error_code writeNow(Connection& conn, std::string_view bytes) {
  std::error_code error;
  const std::size_t written =
      conn.socket.write_some(asio::buffer(bytes.data(), bytes.size()), error);
  if (!error && written < bytes.size())
    error = asio::error::would_block;
  return error;
}

// A client whose write failed leaves, as a broadcast's would: reported once
// and removed, so that it is never written to again. One that has gone
// already (its own task removed it) is left alone.
asio::awaitable<void> dropClient(Server& server, const Client& client, std::error_code error) {
  if (server.connection(client.id) != client.conn)
    co_return;
  const bool full = error == asio::error::would_block || error == asio::error::try_again;
  logLine("⚠️ Cannot send data to Client " + std::to_string(client.id) + ": " +
          client.conn->writeOperation() + ": " +
          (full ? std::string("its socket buffer is full: it does not read") : errorText(error)));
  co_await server.RemoveClient(client.id);
}

// Writes `frame` to every healthy client in pieces of 1 to kLargestPiece
// bytes, each piece to all of them before a pause on a timer. A client that
// connects meanwhile gets nothing of this frame.
asio::awaitable<void> writeInPieces(Server& server, std::string frame,
                                    std::vector<std::size_t> pieces) {
  std::vector<Client> to = server.healthyClients();
  asio::steady_timer pause(server.executor());
  std::size_t sent = 0;
  for (const std::size_t piece : pieces) {
    for (auto client = to.begin(); client != to.end();) {
      if (const std::error_code error =
              writeNow(*client->conn, std::string_view(frame).substr(sent, piece))) {
        co_await dropClient(server, *client, error);
        client = to.erase(client);
      } else {
        ++client;
      }
    }
    sent += piece;
    if (to.empty())
      co_return;
    if (sent < frame.size()) {
      pause.expires_after(kPiecePause);
      co_await pause.async_wait(as_tuple(use_awaitable));
    }
  }
}

// Writes the first half of `frame` to every healthy client, then closes
// every connection.
asio::awaitable<void> cutAndClose(Server& server, std::string frame) {
  const std::string_view half = std::string_view(frame).substr(0, frame.size() / 2);
  for (const Client& client : server.healthyClients()) {
    // Part of it, or none, is what a full buffer leaves: the cut comes
    // earlier, still within the frame.
    std::error_code ignored;
    client.conn->socket.write_some(asio::buffer(half.data(), half.size()), ignored);
  }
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

FaultyTransport::FaultyTransport(Serving serving)
    : serving_(serving), port_(serving.listener.port()), random_(1) {}

void FaultyTransport::start(const TransportFault& fault, Clock::time_point now) {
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
        runOnIOThread(serving_.server.executor(), serving_.server.closeAll());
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
      restartWork_.emplace(serving_.io.get_executor());
      logLine("🛑 Restarting: the listener and every connection close for " +
              secondsText(fault.seconds) + " s, and connects are refused");
      runOnIOThread(serving_.server.executor(), stopServing(serving_.server, serving_.listener));
      return;
    case TransportFault::Kind::Malformed: {
      flushPack();
      const std::string frame = malformedFrame(fault.malformed);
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
          logLine("💥 Sending a frame of unknown message type 9, which a client skips");
          break;
      }
      broadcastAndWait(serving_.server, frame);
      if (fault.malformed == TransportFault::Frame::Oversized)
        runOnIOThread(serving_.server.executor(), serving_.server.closeAll());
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
    runOnIOThread(serving_.server.executor(), cutAndClose(serving_.server, std::move(frame)));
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
    runOnIOThread(serving_.server.executor(),
                  writeInPieces(serving_.server, std::move(frame), std::move(pieces)));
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
  broadcastAndWait(serving_.server, std::move(frame));
}

void FaultyTransport::flushPack() {
  if (packedFrames_ == 0)
    return;
  logLine("📦 Writing " + framesText(packedFrames_) + " (" + std::to_string(packed_.size()) +
          " bytes) in one write");
  broadcastAndWait(serving_.server, std::exchange(packed_, {}));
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
  Server& server = serving_.server;
  asio::io_context& io = serving_.io;
  Listener& listener = serving_.listener;
  const std::uint16_t port = port_;
  // On the I/O thread, which owns the listener; the accept loop of the old
  // one ended when it was closed, seconds ago.
  const std::optional<Error> failure =
      runOnIOThread(server.executor(), [&server, &io, &listener, port]() -> std::optional<Error> {
        Result<Listener> reopened = openListener(io, port);
        if (!reopened)
          return reopened.error();
        listener = std::move(*reopened);
        asio::co_spawn(io, acceptLoop(server, listener), logTaskFailure);
        return std::nullopt;
      });
  restartWork_.reset();
  if (failure) {
    reopenFailed_ = true;
    logLine("❌ Cannot start server: " + describe(*failure));
    return;
  }
  logLine("🚀 Server running on port " + std::to_string(port));
}
