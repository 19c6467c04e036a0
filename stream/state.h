// The state a stream of notifications describes: each seat's name and
// microphone, and the active list. seatcast-listen --state keeps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

class StreamState {
 public:
  using Clock = std::chrono::steady_clock;

  struct Seat {
    std::string name;
    bool micOn = false;
    // Whether the stream since its last reconnect has said anything of it:
    // until then its microphone is as an earlier stream left it, and it is
    // never shown as speaking.
    bool confirmed = true;
    Clock::time_point lastMentioned{};  // by a seat or discussion notification

    // Equal as shown: the time of the last mention aside.
    bool operator==(const Seat& other) const {
      return name == other.name && micOn == other.micOn && confirmed == other.confirmed;
    }
  };

  // Takes in one frame's document (message type and XML text), received at
  // `now`. Returns whether the state changed, or an error naming what the
  // document lacks; then nothing of it is taken, its time stamp neither.
  // Frames of other types leave the state as it is. The active list of a
  // discussion notification is the truth about microphones: a seat it does
  // not hold is off.
  Result<bool> apply(std::uint32_t type, std::string_view document, Clock::time_point now);
  Result<bool> apply(std::uint32_t type, std::string_view document) {
    return apply(type, document, Clock::now());
  }

  // The stream was lost and is back: what it said before may have changed
  // meanwhile (a missed "off", say), so every seat is unconfirmed and the
  // active list unknown until the new stream says again.
  void reconnected();

  // Forgets the seats not mentioned since `before`: those of an earlier
  // meeting. Returns whether any was.
  bool forget(Clock::time_point before);

  // One line: "3539 A05 on, 3540 B12 off; speaking: A05", with "; source
  // failing" while the speaker source fails. Names are shown as visible.h
  // says, so neither this nor table() holds a control character (bar the
  // table's line feeds), a bidirectional control or anything but valid
  // UTF-8.
  std::string line() const;
  // A small table for a terminal, one seat a row, then the active list.
  std::string table() const;

  // What the state holds, for programs that show it their own way: every
  // seat seen, by identifier; the active list in its order (empty until a
  // discussion document has come, which knowsActiveList() tells); whether
  // the last discussion document was the source-failure one.
  const std::map<std::int64_t, Seat>& seats() const { return seats_; }
  const std::vector<std::int64_t>& active() const { return active_; }
  bool knowsActiveList() const { return knowActiveList_; }
  bool sourceFailing() const { return sourceFailing_; }
  // The TimeStamp of the last document taken in; empty before the first.
  const std::string& timeStamp() const { return timeStamp_; }

 private:
  std::string speaking() const;

  std::map<std::int64_t, Seat> seats_;  // by seat identifier
  std::vector<std::int64_t> active_;    // the active list, in its order
  bool knowActiveList_ = false;         // a discussion document has come
  bool sourceFailing_ = false;
  std::string timeStamp_;
};
