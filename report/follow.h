// A meeting's record kept live: the stream followed through the one
// follower (stream/follower.h) into a RecordKeeper, which knows exactly
// when the stream went and came back, and the report written on a timer
// and at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "follower.h"
#include "local_time.h"
#include "record.h"

struct FollowRun {
  FollowOptions stream;
  // Write the report this often (and at the end); none: at the end only.
  std::optional<std::chrono::seconds> every;
  // End at this local time of the meeting (its documents' clock; this
  // machine's until the first document has come).
  std::optional<LocalTime> until;
  // Writes the report of `record`, the `last` one at the end; an exit
  // status when that failed, which ends the follow.
  std::function<std::optional<int>(const MeetingRecord& record, bool last)> write;
  // What a user should be told: connections, losses, frames skipped.
  std::function<void(const std::string& message)> note;
};

// Follows the stream until Ctrl+C, SIGTERM or `until`, then writes the
// report as of then. Returns the exit status: 0 once the last report is
// written; that of `write` when one failed; 1 when no document came at all
// (nothing to report).
int followStream(const FollowRun& run);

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
