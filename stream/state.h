// The state a stream of notifications describes: each seat's name and
// microphone, the active list, and whether the speaker source is failing.
// seatcast-listen --state and seatcast-web keep it. The time is the
// caller's: each call that takes the state forward is given `now`, so that
// a test's clock, or a recording's, serves as well as the steady clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

class StreamState {
 public:
  using Clock = std::chrono::steady_clock;

  // The server sends the source-failure document at every poll (once a
  // second) while its speaker source fails, and nothing once it answers
  // again unless the list changed. So the source is failing from a failure
  // document on, and well again once no failure document has come for a
  // little more than two polls: this long.
  static constexpr std::chrono::milliseconds kSourceWellAfter{2500};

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
  // `now`. Returns whether the state changed (a source well again by `now`
  // included), or an error naming what the document lacks; then nothing of
  // it is taken, its time stamp neither. Frames of other types leave the
  // state as it is. The active list of a discussion notification is the
  // truth about microphones: a seat it does not hold is off. A document
  // other than the failure one says that the source answered: it is well.
  Result<bool> apply(std::uint32_t type, std::string_view document, Clock::time_point now);
  Result<bool> apply(std::uint32_t type, std::string_view document) {
    return apply(type, document, Clock::now());
  }

  // It is `now`, and no document has come since the last one taken in:
  // returns whether the state changed, which is a failing source well
  // again. Called at sourceWellAt(), it tells a reader that shows the state
  // when to show it again. Only for time the stream was followed: time
  // without a connection is not time in which no failure document came.
  bool advance(Clock::time_point now);

  // The stream was lost and is back at `now`: what it said before may have
  // changed meanwhile (a missed "off", say), so every seat is unconfirmed
  // and the active list unknown until the new stream says again. Whether
  // the source fails is not known either, and the new stream says it within
  // a poll if it does: a source that was failing stays so until the new
  // stream has been followed for kSourceWellAfter without a failure
  // document, one that was well stays well until a failure document comes.
  void reconnected(Clock::time_point now);
  void reconnected() { reconnected(Clock::now()); }

  // Forgets the seats not mentioned since `before`: those of an earlier
  // meeting. Returns whether any was.
  bool forget(Clock::time_point before);

  // One line: "3539 A05 on, 3540 B12 off; speaking: A05", with "; source
  // failing" while the speaker source fails (as of the last time given). Names are shown as
  // visible.h says, so neither this nor table() holds a control character (bar the table's line
  // feeds), a bidirectional control or anything but valid UTF-8.
  std::string line() const;
  // A small table for a terminal, one seat a row, then the active list.
  std::string table() const;

  // What the state holds, for programs that show it their own way: every
  // seat seen, by identifier; the active list in its order (empty until a
  // discussion document has come, which knowsActiveList() tells); whether
  // the speaker source is failing, as of the last time given (apply,
  // advance, reconnected).
  const std::map<std::int64_t, Seat>& seats() const { return seats_; }
  const std::vector<std::int64_t>& active() const { return active_; }
  bool knowsActiveList() const { return knowActiveList_; }
  bool sourceFailing() const { return sourceFailing_; }
  // Whether the source is failing at `now`, if no document comes before
  // then; the state is left as it is.
  bool sourceFailing(Clock::time_point now) const { return sourceFailing_ && now < failingUntil_; }
  // When a failing source counts as well again if no failure document
  // comes before then; nothing while it is well.
  std::optional<Clock::time_point> sourceWellAt() const {
    return sourceFailing_ ? std::optional(failingUntil_) : std::nullopt;
  }
  // The TimeStamp of the last document taken in; empty before the first.
  const std::string& timeStamp() const { return timeStamp_; }

 private:
  std::string speaking() const;

  std::map<std::int64_t, Seat> seats_;  // by seat identifier
  std::vector<std::int64_t> active_;    // the active list, in its order
  bool knowActiveList_ = false;         // a discussion document has come
  bool sourceFailing_ = false;
  Clock::time_point failingUntil_{};  // while sourceFailing_: kSourceWellAfter after the last
  std::string timeStamp_;
};
