// The control API of a live source, and its page: HTTP on an address of its
// own, on the I/O thread, served through the one HTTP session (session.h).
// Its routes are one table, kRoutes in control_api.cpp (method, path,
// whether it needs the token, what answers it); docs/control.md tells them
// to users. Bodies are JSON in the vocabulary of the scenarios
// (speaker_list.h), checked whole: a fault gets 400 naming its place by JSON
// pointer, and changes nothing. Every request that changes something needs
// the bearer token; every request must name this server in its Host, and
// one from a page must come from this server's own page.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json_fields.h"
#include "live_source.h"
#include "net.h"
#include "result.h"
#include "session.h"

// The largest body a request may have; a larger one gets 413.
inline constexpr std::size_t kControlBodyLimit = 4u << 20;
// The most a token file may hold, and the fewest characters a token in one
// may have.
inline constexpr std::size_t kMaxTokenFileBytes = 4096;
inline constexpr std::size_t kShortestToken = 16;

struct ControlOptions {
  net::ip::tcp::endpoint listen;  // where to serve; port 0 picks a free one
  // What a request that changes something must give as "Authorization:
  // Bearer TOKEN".
  std::string token;
  // Names a request's Host may give beside localhost and the listen address.
  std::vector<std::string> allowedHosts;
  // Connections open at once, in all and from one address (503 beyond),
  // lowered at start to fit an eighth of the open-file limit. An operator's
  // page keeps a few; seatcast's stream clients need the descriptors more.
  ConnectionCaps caps{64, 16};
};

// Starts a transport fault of seatcast-play: `body` is a scenario's fault
// step without its "at"; the fault is checked whole, or named. Called on the
// I/O thread.
using FaultStarter = std::function<std::optional<Error>(const JsonField& body)>;

class ControlApi {
 public:
  // Serves `source` on `io`; with `faults`, POST /faults too; with
  // `morePages`, those pages beside the API, for paths it does not have (a
  // program's status pages).
  ControlApi(net::io_context& io, LiveSource& source, ControlOptions options,
             FaultStarter faults = {}, HttpMorePages morePages = {});
  ~ControlApi();
  ControlApi(const ControlApi&) = delete;
  ControlApi& operator=(const ControlApi&) = delete;

  // Listens and starts serving. Returns the address listened on, or what
  // failed ("listen tcp 127.0.0.1:20080: bind"). Before the I/O thread
  // runs, or on it.
  Result<net::ip::tcp::endpoint> start();

  // Closes the listener and every connection, so that the I/O context runs
  // out of this work. On the I/O thread.
  void stop();

  // Logs the page's address with a one-time code ("🎛️ Open the control page
  // at http://ADDR/?code=CODE ..."), unless the last one named may still be
  // used. The code, used within a minute, gives the browser a session that
  // it keeps in a cookie; the page is opened so without the token ever
  // being in an address. A page asked for without a session logs a new
  // one the same way. Once started; on the I/O thread or before it runs.
  void offerPageCode();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A token for the control API: 32 random bytes in hex, from the system's
// random source.
std::string makeToken();

// The token in `tokenFile`'s first line: a regular file of kMaxTokenFileBytes
// at most, that other users may not read (POSIX), holding a token of
// kShortestToken visible ASCII characters at least; or why not.
Result<std::string> readTokenFile(const std::string& tokenFile);

// The control API as a program's options ask for it.
struct ControlSettings {
  std::string address;    // ADDR:PORT, a host name looked up (its first address)
  std::string tokenFile;  // the token's file; empty: a token made now
  std::vector<std::string> allowHosts;
  HttpMorePages morePages = {};  // see ControlApi
};

// Starts `control` on `io` for `live`: the token read from its file (a
// regular file others may not read, kMaxTokenFileBytes at most, a token of
// kShortestToken characters at least), or made and, once the API listens,
// written to a file of this instance's own that only this user may read
// (writePrivateFile(), "control-token-127.0.0.1_20080"); logs where the API
// serves, which file holds the token (never the token) and the page's
// link with a one-time code. False, with the reason logged ("❌ Cannot
// serve the control API: ..."), when it cannot.
bool startControl(std::optional<ControlApi>& control, net::io_context& io, LiveSource& live,
                  const ControlSettings& settings, FaultStarter faults = {});
