// One browser's live feed (/live): the WebSocket over a connection that the
// HTTP session handed over, on which the board's state goes as one text
// message, at once and then at each change. Browsers (browsers.h) holds the
// sessions and hands each new state to every one.
//
// How a state is written: at once if no write is under way; else it waits as
// the next one, in place of any state that waited before it, so that a
// browser that is merely slow gets the newest state when its write is done,
// never a queue of old ones. A browser whose write has not finished within
// the write limit is dropped, as the server drops a client that stops
// reading.
//
// On the I/O thread, as every call here; nothing here blocks it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net.h"
#include "session.h"

class BrowserSession : public std::enable_shared_from_this<BrowserSession> {
 public:
  // Told once, when the session ends of itself: `why` is empty for a browser
  // that left (or whose upgrade failed), else why it was dropped ("not
  // reading for 2000 ms"). Not told after goAway().
  using Ended =
      std::function<void(const std::shared_ptr<BrowserSession>& session, const std::string& why)>;

  // Made with std::make_shared: the session's tasks keep it until they end.
  // `place` is the connection's place among those open, given back when the
  // session goes.
  BrowserSession(net::ip::tcp::socket socket, HttpPlace place, std::chrono::milliseconds writeLimit,
                 Ended ended);

  // Answers the upgrade `request`; once it is done, writes `first` (or the
  // newest state sent meanwhile), then reads what the browser sends (control
  // frames) and passes it over, until the browser goes.
  void start(HttpRequest request, std::shared_ptr<const std::string> first);

  // Sends `state` as the write policy above says. Nothing once the session
  // has ended.
  void send(std::shared_ptr<const std::string> state);

  // Ends the feed as a server that goes away should: a close frame ("going
  // away"), then the connection closed once the browser has answered it,
  // or after a second whatever it does. For a stop; Ended is not told.
  void goAway();

  // The browser's address, as addressText() writes it.
  const std::string& peer() const { return peer_; }

 private:
  // Upgrading: the answer to the upgrade is under way; states wait in
  // `next_`. Live: states are written. Over: ended, or going away.
  enum class Stage { Upgrading, Live, Over };

  // The tasks, each given the session to keep until it ends.
  net::awaitable<void> serve(std::shared_ptr<BrowserSession> self, HttpRequest request);
  // Writes `state`, then the newest state that came meanwhile, until none
  // waits; each write within the write limit.
  net::awaitable<void> writeStates(std::shared_ptr<BrowserSession> self,
                                   std::shared_ptr<const std::string> state);
  net::awaitable<void> closeFrame(std::shared_ptr<BrowserSession> self);
  // Closes the connection, which ends the read and the write under way, and
  // tells Ended. A dropped browser's connection is reset, not closed: what
  // waits for a browser that does not read would hold the system's buffers
  // until it timed out.
  void end(const std::string& why);

  boost::beast::websocket::stream<net::ip::tcp::socket> ws_;
  net::steady_timer deadline_;  // the write under way must end by then
  const HttpPlace place_;
  const std::chrono::milliseconds writeLimit_;
  Ended ended_;
  std::string peer_;
  Stage stage_ = Stage::Upgrading;
  bool writing_ = false;
  std::uint64_t writes_ = 0;                 // writes started: a late timer knows its write ended
  std::shared_ptr<const std::string> next_;  // the newest state not yet written
};
