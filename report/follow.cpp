#include "follow.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "platform.h"
#include "time_stamp.h"

namespace {

std::int64_t ticksOf(ServerClock::Time time) {
  return std::chrono::duration_cast<Ticks>(time.time_since_epoch()).count();
}

// How often the follow looks whether --until has come.
constexpr auto kUntilLooks = std::chrono::milliseconds(200);

}  // namespace

void ServerClock::documentCame(const RecordKeeper& keeper, Time now) {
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

int followStream(const FollowRun& run) {
  using Clock = std::chrono::system_clock;
  net::io_context io;
  RecordKeeper keeper;
  ServerClock clock;
  std::optional<int> failed;
  bool stopping = false;
  net::steady_timer every(io), until(io);

  const auto writeNow = [&](bool last) {
    if (!keeper.started() || failed)
      return;
    failed = run.write(keeper.record(clock.recordAt(keeper, Clock::now())), last);
  };

  StreamFollower::Events events;
  events.connected = [&](const net::ip::tcp::endpoint& peer, bool again) {
    if (again && keeper.started()) {
      keeper.reconnected(clock.recordAt(keeper, Clock::now()));
      run.note("connected to " + addressText(peer) +
               " again: the time since the stream was lost is unknown, and what it said is "
               "unknown until its next active list");
    } else {
      run.note("connected to " + addressText(peer));
    }
  };
  events.frames = [&](std::vector<DecodedFrame>& frames) {
    const Clock::time_point now = Clock::now();
    for (const DecodedFrame& frame : frames) {
      const std::size_t before = keeper.documents();
      if (std::optional<std::string> said = keeper.take(frame.type, frame.payload))
        run.note("frame at offset " + std::to_string(frame.offset) + ": " + *said);
      if (keeper.documents() != before)
        clock.documentCame(keeper, now);
    }
  };
  StreamFollower* follower = nullptr;
  EndRequest* endRequest = nullptr;
  const auto stop = [&] {
    if (std::exchange(stopping, true))
      return;
    every.cancel();
    until.cancel();
    if (follower != nullptr)
      follower->stop();
    if (endRequest != nullptr)
      endRequest->cancel();  // when it ends by itself: --until, or a write that failed
  };
  events.lost = [&](const Error& why, std::optional<std::chrono::milliseconds> retryIn) {
    // A path cut, or a frame that stopped halfway, is noticed only when the
    // follower gives up on it: the stream may have been gone for that long
    // already. A connection that ended is gone now.
    Clock::time_point when = Clock::now();
    if (why.code == std::errc::timed_out || why.code == make_error_code(StreamError::FrameStalled))
      when -= run.stream.keepAliveIdle + run.stream.keepAliveInterval * run.stream.keepAliveProbes;
    keeper.lost(clock.recordAt(keeper, when));
    run.note(describe(why) +
             (retryIn ? "; retrying in " + std::to_string(retryIn->count()) + " ms" : ""));
  };
  StreamFollower follow(io, run.stream, std::move(events));
  follower = &follow;

  EndRequest end(io, EndRequest::Stop{}, stop);
  endRequest = &end;
  if (run.every) {
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          for (;;) {
            every.expires_after(*run.every);
            boost::system::error_code cancelled;
            co_await every.async_wait(net::redirect_error(net::use_awaitable, cancelled));
            if (cancelled || stopping)
              co_return;
            writeNow(false);
            if (failed)
              stop();
          }
        },
        net::detached);
  }
  if (run.until) {
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          std::optional<std::int64_t> target;  // local, or UTC when the time has an offset
          for (;;) {
            const Clock::time_point now = Clock::now();
            const std::int64_t local = clock.meetingLocalAt(now);
            const std::int64_t utc = clock.recordAt(keeper, now) - keeper.lastShift();
            if (!target) {
              const LocalTime& time = *run.until;
              constexpr std::int64_t kDay = 24LL * 3600 * kTicksPerSecond;
              if (time.date) {
                target = std::chrono::duration_cast<Ticks>(
                             std::chrono::sys_days{*time.date}.time_since_epoch())
                             .count() +
                         time.timeOfDay.count();
                if (time.utcOffset)
                  *target -= std::chrono::duration_cast<Ticks>(*time.utcOffset).count();
              } else {
                // The next such time of day.
                target = local / kDay * kDay + time.timeOfDay.count();
                if (*target <= local)
                  *target += kDay;
              }
            }
            if ((run.until->utcOffset ? utc : local) >= *target) {
              run.note("the meeting's clock reached --until");
              stop();
              co_return;
            }
            until.expires_after(kUntilLooks);
            boost::system::error_code cancelled;
            co_await until.async_wait(net::redirect_error(net::use_awaitable, cancelled));
            if (cancelled || stopping)
              co_return;
          }
        },
        net::detached);
  }
  net::co_spawn(io, follow.run(), net::detached);
  io.run();
  if (failed)
    return *failed;
  if (!keeper.started()) {
    run.note("no document came from " + hostPort(run.stream.host, run.stream.port) +
             ": there is nothing to report");
    return 1;
  }
  writeNow(true);
  return failed.value_or(0);
}
