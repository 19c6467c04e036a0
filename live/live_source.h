// A speaker source fed from outside as things happen (standard input, the
// control API), in place of the simulated seat: the list or the failure it
// was last given, and what the change detection last sent from it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "monitor.h"
#include "sleep.h"
#include "speaker.h"
#include "speaker_list.h"

// Set from the feed's thread (or the I/O thread), polled by the monitoring
// thread: every member takes the source's own lock, briefly, and none waits
// for anything else. Each change wakes the monitoring loop, so that it goes
// out at once. Every change is also kept, with its time, as a scenario step,
// so that a session can be saved and served again by seatcast-play.
class LiveSource {
 public:
  using Clock = std::chrono::steady_clock;

  // Wakes the loop through `wake`; times count from `start`.
  LiveSource(Wakeup& wake, Clock::time_point start) : wake_(wake), start_(start) {}
  LiveSource(const LiveSource&) = delete;
  LiveSource& operator=(const LiveSource&) = delete;

  // What the monitoring loop polls: the list, or the failure; an empty list
  // before anything was set. The documents prepared with the list (see
  // set()) go with the first good poll after it, once.
  SourcePoll poll();
  // The list as it stands (kept while the source fails).
  std::vector<Speaker> speakers() const;
  std::optional<std::string> failure() const;

  // From now on the source returns `input`: a list (which also ends a
  // failure) or a failure (the list stays, for when it ends). `asWritten`
  // is the step as the feed wrote it ({"changes": [...]}, say), kept for
  // the saved scenario. `wake` false when the monitoring loop sets it
  // itself, in the middle of a poll, which then takes it. `prepared` are
  // documents of exactly `input`'s list, built where it came in (feed.h),
  // for the change detection to send as they are.
  void set(SourceInput input, nlohmann::ordered_json asWritten, bool wake = true,
           std::shared_ptr<PreparedDocuments> prepared = nullptr);
  // Ends a failure; the list stands again. False when there was none.
  bool heal();
  // Keeps a step that is not the source's (a transport fault of
  // seatcast-play) in the saved scenario, at its time.
  void note(nlohmann::ordered_json step);

  // The wakeup each change notifies, for the loop that polls the source.
  Wakeup& wakeup() const { return wake_; }

  // Times count from `start` from now on, and the steps kept so far are
  // dropped: seatcast-play's session starts when the play does.
  void restartClock(Clock::time_point start);

  // What the change detection last sent; the monitoring loop tells it.
  void sent(const LastSent& sent);
  LastSent lastSent() const;

  // The session so far as a scenario (docs/scenario.md): each change as a
  // step at its time from the start, served as it came ("timing": "live"),
  // and an end two seconds after the last.
  nlohmann::ordered_json scenario() const;

 private:
  void keep(nlohmann::ordered_json step);  // under lock_

  Wakeup& wake_;
  Clock::time_point start_;
  mutable std::mutex lock_;
  std::vector<Speaker> speakers_;
  std::shared_ptr<PreparedDocuments> prepared_;  // of speakers_, until a poll takes them
  std::optional<std::string> failure_;
  LastSent lastSent_;
  nlohmann::ordered_json steps_ = nlohmann::ordered_json::array();
};
