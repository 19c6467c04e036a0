/*
 * Runs one io_context on the calling thread until the stream follower, the optional report timer
 * and the optional watch for the end time have run out of work, then writes the last report. The
 * follower's events feed one LiveRecord, and the timer writes from that same record; no lock is
 * needed, since one thread runs all the handlers. An end request, a reached end time and a failed
 * timed write share one stop function, which cancels what is pending so that io.run() can return.
 */
#include "follow.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "platform.h"

namespace {

// How often the follow looks whether --until has come.
constexpr auto kUntilLooks = std::chrono::milliseconds(200);

}  // namespace

int followStream(const FollowRun& run) {
  using Clock = std::chrono::system_clock;
  net::io_context io;
  LiveRecord record(run.stream);
  // Holds the status of the first write that failed. Once it is set, writeNow does nothing, so no
  // later write can replace it.
  std::optional<int> failed;
  bool stopping = false;
  net::steady_timer every(io), until(io);

  const auto writeNow = [&](bool last) {
    if (!record.started() || failed)
      return;
    failed = run.write(record.record(Clock::now()), last);
  };

  StreamFollower::Events events;
  events.connected = [&](const net::ip::tcp::endpoint& peer, bool again) {
    if (record.connected(again, Clock::now())) {
      run.note("connected to " + addressText(peer) +
               " again: the time since the stream was lost is unknown, and what it said is "
               "unknown until its next active list");
    } else {
      run.note("connected to " + addressText(peer));
    }
  };
  events.frames = [&](std::vector<DecodedFrame>& frames) {
    record.frames(frames, Clock::now(), run.note);
  };
  // stop is built before the two objects it has to end, so it reaches them through pointers that
  // are null until each object exists.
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
    record.lost(why, Clock::now());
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
            // A wait that had already expired when stop cancelled the timer completes without an
            // error, so the flag is tested as well.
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
            const RecordKeeper& keeper = record.keeper();
            const std::int64_t local = record.clock().meetingLocalAt(now);
            const std::int64_t utc = record.clock().recordAt(keeper, now) - keeper.lastShift();
            // The target is fixed on the first pass. Worked out anew each time, a bare time of day
            // would move on by a day at the moment it was reached, and the follow would not end.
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
                // At 23:30 with 00:15 asked for, today's 00:15 has passed, so the target becomes
                // 00:15 tomorrow. A time equal to the present one also moves on a day.
                if (*target <= local)
                  *target += kDay;
              }
            }
            if ((run.until->utcOffset ? utc : local) >= *target) {
              run.note("the meeting's clock reached --until");
              stop();
              co_return;
            }
            // Short waits instead of one long one: both clocks are read again at each look, so a
            // change in the record's clock still counts.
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
  if (!record.started()) {
    run.note("no document came from " + hostPort(run.stream.host, run.stream.port) +
             ": there is nothing to report");
    return 1;
  }
  // The loop has ended, so no event can change the record during this write.
  writeNow(true);
  return failed.value_or(0);
}
