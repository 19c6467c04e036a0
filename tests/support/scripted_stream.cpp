/*
 * Plays a script of sends, pauses and closes to each client that connects on the loopback address,
 * and holds the cases and checks shared by the follower tests. Accepting and serving are
 * coroutines on one io_context run by one thread, so accepted_, links_ and stopping_ need no lock;
 * the destructor posts its work there for the same reason. followerCases() pairs scripts with the
 * notes a follower should give, and expectNotes() compares those notes, in order, with the lines
 * it wrote.
 */
#include "scripted_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <future>

#include "follower.h"
#include "frame.h"
#include "utf16.h"

using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Errors come back as values instead of exceptions, so a coroutine can leave its loop and still
// clean up.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

}  // namespace

// Shared by links_ and the coroutine serving it, so that the destructor can reach a socket or
// timer the coroutine is waiting on.
struct ScriptedStream::Link {
  explicit Link(tcp::socket connection)
      : socket(std::move(connection)), timer(socket.get_executor()) {}
  tcp::socket socket;
  net::steady_timer timer;  // a Pause step
};

// Port 0 lets the system choose a free one. The acceptor listens as soon as it is built, so a
// client may connect once the constructor returns.
ScriptedStream::ScriptedStream(std::vector<Script> scripts)
    : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()),
      scripts_(std::move(scripts)) {
  // Spawned before the thread starts: run() returns at once when it finds no work.
  net::co_spawn(io_, acceptAll(), net::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedStream::~ScriptedStream() {
  net::post(io_, [this] {
    stopping_ = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    // Closing and cancelling only queue the waiting coroutines, so none erases its link while this
    // loop walks the set. Once all have finished, run() returns and the join succeeds.
    for (const auto& link : links_) {
      link->socket.close(ignored);
      link->timer.cancel();
    }
  });
  thread_.join();
}

net::awaitable<void> ScriptedStream::acceptAll() {
  for (;;) {
    auto [error, socket] = co_await acceptor_.async_accept(kTuple);
    // An accept may have succeeded just before the acceptor was closed; stopping_ catches that
    // one.
    if (error || stopping_)
      co_return;
    const std::size_t n = accepted_++;
    auto link = std::make_shared<Link>(std::move(socket));
    links_.insert(link);
    // Connections take scripts in order of arrival. With three scripts the fourth has n = 3 and
    // gets an empty one, which keeps it open and silent.
    net::co_spawn(io_, serve(link, n < scripts_.size() ? scripts_[n] : Script{}), net::detached);
  }
}

// Link and script are taken by value because the coroutine outlives the call that made them.
net::awaitable<void> ScriptedStream::serve(std::shared_ptr<Link> link, Script script) {
  bool closed = false;
  for (const Step& step : script) {
    if (stopping_)
      break;
    if (step.kind == Step::Kind::Send) {
      auto [error, n] = co_await net::async_write(link->socket, net::buffer(step.bytes), kTuple);
      (void)n;
      if (error)
        break;
    } else if (step.kind == Step::Kind::Pause) {
      link->timer.expires_after(step.pause);
      // The result is not looked at: whether the timer ran out or was cancelled, the loop checks
      // stopping_ next.
      co_await link->timer.async_wait(kTuple);
    } else {
      closed = true;
      break;
    }
  }
  // A script without a close step leaves the connection open. Reading and dropping input holds it
  // until the peer goes away; returning here would close it and cause a loss the script does not
  // name.
  if (!closed) {
    std::string sink(1024, '\0');
    while (!stopping_) {
      auto [error, n] = co_await link->socket.async_read_some(net::buffer(sink), kTuple);
      (void)n;
      if (error)
        break;
    }
  }
  boost::system::error_code ignored;
  link->socket.close(ignored);
  links_.erase(link);
}

// The name goes into the XML unescaped, so it must not hold a quote, an ampersand or a less-than
// sign.
std::string seatFrame(const std::string& name) {
  const std::string document =
      R"(<?xml version="1.0" encoding="utf-8"?><SeatActivity Version="1" )"
      R"(TimeStamp="2026-12-15T10:15:05.1234567+01:00" Topic="Seat" Type="SeatUpdated">)"
      R"(<Seat Id="7"><SeatData Name=")" +
      name + R"(" MicrophoneActive="true" SeatType="Delegate" /></Seat></SeatActivity>)";
  return *frameMessage(MessageType::Seat, toUTF16LEString(document));
}

std::string malformedFrame() {
  // The length is given because the bytes hold zeros, the first of which would end a plain C
  // string.
  return std::string("\x05\x00\x00\x00\x01\x00\x00\x00x", 9);
}

const std::vector<FollowerCase>& followerCases() {
  using Step = ScriptedStream;
  const Note connected{Note::Kind::Connected, {}, {}, {}};
  const auto closedAfter = [](std::chrono::milliseconds pause) {
    return Note{Note::Kind::Lost, "connection closed by the server", pause,
                make_error_code(StreamError::ClosedByServer)};
  };
  const std::string frame = seatFrame("A05");
  // The pauses double with each loss in a row, 500, 1000, 2000 ms, and a frame received brings
  // back 500. Each case ends in a connection beyond its scripts, which stays open so that no
  // further loss follows. In the last case the server does not close after half a frame, so it is
  // the follower's deadline that ends the connection.
  static const std::vector<FollowerCase> cases = {
      {"a malformed frame ends the connection, which is made again",
       {{Step::send(malformedFrame())}},
       {connected,
        {Note::Kind::Lost, "frame at offset 0 (payload length 1)", 500ms,
         make_error_code(FrameError::PayloadTooShort)},
        connected}},
      {"a server that accepts and closes at once is retried ever later",
       {{Step::close()}, {Step::close()}, {Step::close()}},
       {connected, closedAfter(500ms), connected, closedAfter(1000ms), connected,
        closedAfter(2000ms), connected}},
      {"once a frame has come the pause is the first again",
       {{Step::close()}, {Step::close()}, {Step::send(frame), Step::close()}},
       {connected, closedAfter(500ms), connected, closedAfter(1000ms), connected,
        closedAfter(500ms), connected}},
      {"a frame that stops halfway is given up at the deadline",
       {{Step::send(frame.substr(0, frame.size() / 2))}},
       {connected,
        {Note::Kind::Lost, "waiting 300 ms for the rest of a frame", 500ms,
         make_error_code(StreamError::FrameStalled)},
        connected},
       true},
  };
  return cases;
}

std::optional<std::chrono::milliseconds> retryPauseIn(const std::string& line) {
  const std::string marker = "; retrying in ";
  const std::size_t at = line.find(marker);
  if (at == std::string::npos)
    return std::nullopt;
  std::size_t end = 0;
  const long long ms = std::stoll(line.substr(at + marker.size()), &end);
  // `end` counts the characters of the number, so the unit must follow it directly: "; retrying in
  // 500 ms" gives end = 3 and a pause of 500 ms.
  if (line.compare(at + marker.size() + end, 3, " ms") != 0)
    return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// Each call of nextLine must go on from where the last one stopped; that is what checks the order.
// A failed ASSERT leaves only this function, and the caller runs on.
void expectNotes(const std::vector<Note>& notes, const std::string& connectedMarker,
                 const NextLine& nextLine, double jitter) {
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const Note& note = notes[i];
    SCOPED_TRACE("note " + std::to_string(i));
    if (note.kind == Note::Kind::Connected) {
      ASSERT_TRUE(nextLine(connectedMarker)) << "no line with: " << connectedMarker;
      continue;
    }
    const std::optional<std::string> line = nextLine("; retrying in ");
    ASSERT_TRUE(line) << "no retry for: " << note.reason;
    EXPECT_NE(line->find(note.reason), std::string::npos) << *line;
    const std::optional<std::chrono::milliseconds> pause = retryPauseIn(*line);
    ASSERT_TRUE(pause) << *line;
    // Jitter only shortens a pause: with 0.25, a note of 500 ms accepts 375 to 500, and with 0
    // exactly 500. Rounding up keeps the lower bound from falling below the exact product.
    const auto shortest = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(note.retryIn.count()) * (1 - jitter)));
    EXPECT_GE(pause->count(), shortest) << *line;
    EXPECT_LE(pause->count(), note.retryIn.count()) << *line;
  }
}
