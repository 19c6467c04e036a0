// A stream server of the test's own, doing to each connection what the test
// wrote for it, and the cases of following a stream that every follower of
// it (StreamFollower itself, seatcast-listen, seatcast-web) is run through.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "net.h"

// A listener on a free loopback port, on a thread of its own. The n-th
// connection it accepts gets the n-th script; once its script is done, or
// without one, a connection is held open (what comes from it read and
// dropped) until the peer closes it or the server ends.
class ScriptedStream {
 public:
  struct Step {
    enum class Kind { Send, Pause, Close } kind;
    std::string bytes;                // Send
    std::chrono::milliseconds pause;  // Pause
  };
  using Script = std::vector<Step>;

  static Step send(std::string bytes) { return {Step::Kind::Send, std::move(bytes), {}}; }
  static Step pause(std::chrono::milliseconds pause) { return {Step::Kind::Pause, {}, pause}; }
  static Step close() { return {Step::Kind::Close, {}, {}}; }

  explicit ScriptedStream(std::vector<Script> scripts = {});
  // Closes the listener and every connection, and waits for its thread.
  ~ScriptedStream();
  ScriptedStream(const ScriptedStream&) = delete;
  ScriptedStream& operator=(const ScriptedStream&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_; }

 private:
  struct Link;
  net::awaitable<void> acceptAll();
  net::awaitable<void> serve(std::shared_ptr<Link> link, Script script);

  net::io_context io_{1};
  net::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  const std::vector<Script> scripts_;
  std::set<std::shared_ptr<Link>> links_;  // on the server's thread
  bool stopping_ = false;                  // likewise
  std::atomic<std::size_t> accepted_{0};
  std::thread thread_;
};

// The frames the cases send: a seat's document, and a frame whose payload is
// one byte (shorter than any byte-order mark: PayloadTooShort at offset 0).
std::string seatFrame(const std::string& name);
std::string malformedFrame();

// What a follower is expected to say, in order: that it connected, or that
// the stream was lost, why and after what pause it connects again.
struct Note {
  enum class Kind { Connected, Lost } kind;
  std::string reason;                   // Lost: held by the reason's text
  std::chrono::milliseconds retryIn{};  // Lost
  std::error_code code;                 // Lost: the error's kind, for who sees the Error
};

// The deadline on the rest of a frame in the cases that need it, short so
// that no test waits the 30 s of the programs.
inline constexpr std::chrono::milliseconds kShortFrameDeadline{300};

struct FollowerCase {
  std::string name;
  std::vector<ScriptedStream::Script> scripts;  // for each connection in turn
  std::vector<Note> notes;
  bool shortDeadline = false;  // needs FollowOptions::restOfAFrame = kShortFrameDeadline
};

// A malformed frame, a server that accepts and closes at once, the first
// pause again once a frame has come, a frame that stops halfway. Every
// follower is run with the default pauses (0.5 s doubling up to 10 s).
const std::vector<FollowerCase>& followerCases();

// The next line of a follower's output that holds `marker` (those before it
// dropped); nothing once the output ended or within a few seconds.
using NextLine = std::function<std::optional<std::string>(const std::string& marker)>;

// Checks `notes` against a follower's lines: a Connected note is the next
// line holding `connectedMarker`; a Lost one the next holding "; retrying in
// ", which must also hold its reason and its pause: the note's, or with the
// follower's `jitter` (FollowOptions::retryJitter) one from (1 - jitter)
// times it to it.
void expectNotes(const std::vector<Note>& notes, const std::string& connectedMarker,
                 const NextLine& nextLine, double jitter);

// The pause in a follower's line "...; retrying in N ms"; nothing without.
std::optional<std::chrono::milliseconds> retryPauseIn(const std::string& line);
