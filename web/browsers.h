// The browsers that follow the board live, and the fan-out of each new state
// to them: every browser gets the newest state, and none holds up another
// (browser_session.h says how a state is written to one, and when one is
// dropped). Beast's advanced server keeps its WebSocket sessions the same
// way: a set that each session leaves when it ends.
//
// On the I/O thread, as every call here.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "browser_session.h"
#include "net.h"
#include "session.h"

class Browsers : public std::enable_shared_from_this<Browsers> {
 public:
  // Made with std::make_shared. `newest` is what a browser gets first until
  // send() gives another; `writeLimit` is how long a write to a browser may
  // take before it is dropped.
  Browsers(std::chrono::milliseconds writeLimit, std::shared_ptr<const std::string> newest);

  // Serves the live feed on a connection that the HTTP session handed over
  // with its upgrade request (an HttpUpgrade's take): the browser gets the
  // newest state once upgraded, then each one sent. After closeAll(), the
  // connection is closed at once.
  void take(net::ip::tcp::socket socket, HttpRequest upgrade, HttpPlace place);

  // `state` to every browser, and to those that come later as their first.
  void send(std::shared_ptr<const std::string> state);

  // Closes every browser's feed with a close frame, "going away", each
  // within a second whatever the browser does: for the server's stop.
  void closeAll();

  // The browsers with the live feed open, their upgrade under way included.
  std::size_t count() const { return sessions_.size(); }
  // The browsers dropped so far for not reading their updates.
  std::uint64_t dropped() const { return dropped_; }

 private:
  // A session ended of itself: it leaves the set; a dropped one is counted
  // and logged ("⚠️ Dropped browser ADDRESS: not reading for 2000 ms").
  void ended(const std::shared_ptr<BrowserSession>& session, const std::string& why);

  const std::chrono::milliseconds writeLimit_;
  std::shared_ptr<const std::string> newest_;
  std::unordered_set<std::shared_ptr<BrowserSession>> sessions_;
  std::uint64_t dropped_ = 0;
  bool closed_ = false;
};
