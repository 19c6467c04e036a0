/*
 * Takes a live stream's frames into a RecordKeeper and puts moments that no document tells onto
 * the record's clock. frames() renews the difference between the two clocks whenever the keeper
 * counts a new document; connected(), lost() and record() convert this machine's time with it
 * before handing it to the keeper.
 */
#include "live_record.h"

#include "platform.h"
#include "time_stamp.h"

namespace {

std::int64_t ticksOf(ServerClock::Time time) {
  return std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
}

}  // namespace

void ServerClock::documentCame(const RecordKeeper& keeper, Time now) {
  // Taking the shift off `at` leaves plain UTC, so `ahead_` holds no shift and recordAt() can add
  // the current one. Server UTC 1000 against 990 here gives 10; at 995 with shift 5 the record's
  // clock reads 1010.
  const std::int64_t serverUtc = keeper.lastDocument().at - keeper.lastShift();
  ahead_ = serverUtc - ticksOf(now);
  if (const std::optional<TimeStampParts> parts = readTimeStamp(keeper.lastDocument().stamp))
    offset_ = parts->utcOffset;
}

std::int64_t ServerClock::recordAt(const RecordKeeper& keeper, Time now) const {
  return ticksOf(now) + ahead_ + keeper.lastShift();
}

std::int64_t ServerClock::meetingLocalAt(Time now) const {
  const std::chrono::minutes offset =
      offset_ ? *offset_ : std::chrono::duration_cast<std::chrono::minutes>(utcOffset(now));
  return ticksOf(now) + ahead_ + std::chrono::duration_cast<Ticks>(offset).count();
}

LiveRecord::LiveRecord(const FollowOptions& stream)
    : unnoticed_(stream.keepAliveIdle + stream.keepAliveInterval * stream.keepAliveProbes) {}

bool LiveRecord::connected(bool again, Time now) {
  if (!again || !keeper_.started())
    return false;
  keeper_.reconnected(clock_.recordAt(keeper_, now));
  return true;
}

void LiveRecord::frames(const std::vector<DecodedFrame>& frames, Time now, const Note& note) {
  for (const DecodedFrame& frame : frames) {
    const std::size_t before = keeper_.documents();
    if (std::optional<std::string> said = keeper_.take(frame.type, frame.payload); said && note)
      note("frame at offset " + std::to_string(frame.offset) + ": " + *said);
    // A frame that leaves the count unchanged brought no new time stamp, so the clock keeps its
    // last setting.
    if (keeper_.documents() != before)
      clock_.documentCame(keeper_, now);
  }
}

void LiveRecord::lost(const Error& why, Time now) {
  if (why.code == std::errc::timed_out || why.code == make_error_code(StreamError::FrameStalled))
    now -= unnoticed_;
  keeper_.lost(clock_.recordAt(keeper_, now));
}

MeetingRecord LiveRecord::record(Time now) const {
  return keeper_.record(clock_.recordAt(keeper_, now));
}
