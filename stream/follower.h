// Following a seatcast stream, the one way every reader does it: connect,
// read frames however TCP cuts them and hand them on, notice a path that was
// cut and a frame that stopped halfway, and after a loss connect again after
// a pause that grows. seatcast-listen and seatcast-web follow the stream
// through it; what they do with the frames is theirs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "frame_decoder.h"
#include "net.h"
#include "result.h"

struct FollowOptions {
  std::string host = "localhost";  // an address (connected at once) or a name (looked up)
  std::uint16_t port = 20000;
  // After a loss (the stream not there, gone, cut or malformed) connect
  // again, after `firstRetry`, doubled after each failure up to `lastRetry`,
  // and `firstRetry` again once a frame has come: a server that sends frames
  // is one to come back to quickly, one that accepts and closes at once is
  // not. Without `retry` the first loss ends the follow.
  bool retry = true;
  std::chrono::milliseconds firstRetry{500};
  std::chrono::milliseconds lastRetry{10000};
  // Each pause drawn at random between half of its step and all of it, and
  // never shorter than the one before (Backoff): the followers of a server
  // that restarts come back over the pause, not in one storm. 0: the steps
  // themselves.
  double retryJitter = 0.5;
  // A path that was cut (no FIN, no reset) is noticed by TCP keep-alive: a
  // probe after `keepAliveIdle` of silence, then one every
  // `keepAliveInterval`, and after `keepAliveProbes` unanswered the
  // connection fails: within 30 s with these.
  std::chrono::seconds keepAliveIdle{10};
  std::chrono::seconds keepAliveInterval{5};
  int keepAliveProbes = 4;
  // The server sends a frame as one write: once part of one has come, the
  // rest does not take longer than this unless something is wrong. Between
  // frames the stream may be silent for as long as nothing changes.
  std::chrono::milliseconds restOfAFrame{30000};
};

// Why a connection ended, where the system gives no error of its own. A
// loss is one of these, a FrameError (a malformed frame), or the system's
// error for the connect or the read; never told apart by its text.
enum class StreamError {
  ClosedByServer = 1,  // end of stream
  FrameStalled,        // the rest of a frame did not come within restOfAFrame
};
std::error_code make_error_code(StreamError error);
template <>
struct std::is_error_code_enum<StreamError> : std::true_type {};

// Whether `code` says that the stream held a malformed frame.
bool isMalformedFrame(const std::error_code& code);

class StreamFollower {
 public:
  // What the follower tells its user, each on the I/O thread. Any of them may
  // call stop(), which then holds from that moment: no event follows.
  struct Events {
    // A connection is up, to `peer`. `again` after a loss: what the last
    // stream said may have changed meanwhile (StreamState::reconnected()).
    std::function<void(const net::ip::tcp::endpoint& peer, bool again)> connected;
    // The whole frames that one read completed, in stream order; a user that
    // acts once per read (a poll's frames come together) does it here.
    std::function<void(std::vector<DecodedFrame>& frames)> frames;
    // The stream could not be connected or was lost: `why` names the step
    // ("dial tcp localhost:20000", "read tcp 127.0.0.1:20000", "frame at
    // offset 14 ...") and its code tells the kind. `retryIn` is the pause
    // before the next connect; nothing when the follow ends here.
    std::function<void(const Error& why, std::optional<std::chrono::milliseconds> retryIn)> lost;
  };

  StreamFollower(net::io_context& io, FollowOptions options, Events events);
  ~StreamFollower();
  StreamFollower(const StreamFollower&) = delete;
  StreamFollower& operator=(const StreamFollower&) = delete;

  // Follows the stream until stop(), or without options.retry until the
  // first loss. One run at a time; the follower must outlive it.
  net::awaitable<void> run();

  // Ends the run soon: the connection closed, a lookup, connect or pause
  // under way cancelled, no event after this. On the I/O thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
