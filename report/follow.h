// A meeting's record kept live: the stream followed through the one
// follower (stream/follower.h) into a LiveRecord, which knows exactly when
// the stream went and came back, and the report written on a timer and at
// the end.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "follower.h"
#include "live_record.h"
#include "local_time.h"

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
