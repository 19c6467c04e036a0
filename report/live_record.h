// A meeting's record kept from a live stream: what the one follower tells
// (stream/follower.h), each event as it came, taken into a RecordKeeper, with
// the times only the follow knows (a loss, a reconnect, the record's end)
// placed on the server's clock. seatcast-report --follow and seatcast-web
// keep their records through it, so that both are fed the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "follower.h"
#include "frame_decoder.h"
#include "record.h"
#include "result.h"

// This machine's clock onto the record's: the server's clock stands
// `ahead` of this one, as the last document's time stamp, against when it
// came, showed (the network's delay within it). Times the follow itself
// knows (a loss, a reconnect, the end) are placed by it.
class ServerClock {
 public:
  using Time = std::chrono::system_clock::time_point;

  // A document came at `now`: the keeper's last document is it.
  void documentCame(const RecordKeeper& keeper, Time now);
  // `now` on the record's clock; this machine's own until a document came.
  std::int64_t recordAt(const RecordKeeper& keeper, Time now) const;
  // `now` in the meeting's local time, in 100 ns units since the epoch as
  // if that time were UTC (the documents' offset; this machine's before the
  // first document).
  std::int64_t meetingLocalAt(Time now) const;

 private:
  std::int64_t ahead_ = 0;  // the server's UTC minus this machine's, in ticks
  std::optional<std::chrono::minutes> offset_;
};

class LiveRecord {
 public:
  using Time = ServerClock::Time;
  // Told of each frame the keeper skipped or found at fault ("frame at
  // offset 14: ...").
  using Note = std::function<void(const std::string& message)>;

  // `stream` is how the follower follows: how long a cut path may go
  // unnoticed.
  explicit LiveRecord(const FollowOptions& stream);

  // The follower's events (StreamFollower::Events), each given the time it
  // came. connected() returns whether it was a reconnect of a record under
  // way: then the time since the loss is unknown, and what the stream says
  // is, until its next active list.
  bool connected(bool again, Time now);
  void frames(const std::vector<DecodedFrame>& frames, Time now, const Note& note = {});
  // A path cut, or a frame that stopped halfway, is noticed only when the
  // follower gives up on it: the loss is placed the longest it may have gone
  // unnoticed before `now` (never before the last document). A connection
  // that ended is gone at `now`.
  void lost(const Error& why, Time now);

  // Whether a document has come: before, there is nothing to report.
  bool started() const { return keeper_.started(); }
  // The record as it stands at `now` (RecordKeeper::record): what is on
  // runs to then, open. Copies the record: the keeper goes on.
  MeetingRecord record(Time now) const;

  const RecordKeeper& keeper() const { return keeper_; }
  const ServerClock& clock() const { return clock_; }

 private:
  std::chrono::milliseconds unnoticed_;
  RecordKeeper keeper_;
  ServerClock clock_;
};
