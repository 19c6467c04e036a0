// A speaker source fed from outside as things happen (standard input, the
// control API), in place of the simulated seat: the list or the failure it
// was last given, and what the change detection last sent from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor.h"
#include "sleep.h"
#include "speaker.h"
#include "speaker_list.h"

// The session a live source keeps for "Save as scenario", in bytes of its
// steps as the scenario writes them, unless told otherwise (seatcast
// --session-bytes): hours of a meeting's changes, minutes of a gateway that
// sends a 500-seat list that changes every second.
inline constexpr std::size_t kDefaultSessionBytes = 16u << 20;
// The most a session may be given: a saved scenario stays well within what
// seatcast-play reads.
inline constexpr std::size_t kMostSessionBytes = 32u << 20;

// The session as a scenario's text, in pieces that are shared with the
// source and never change: handed out a piece at a time, it costs no copy
// of the whole, however many read it at once.
class SessionText {
 public:
  // The whole text's size, and the next piece of it; nothing after the last.
  std::size_t size() const { return size_; }
  std::optional<std::string_view> next();

 private:
  friend class LiveSource;
  struct Piece {
    std::shared_ptr<const std::string> text;
    std::size_t from = 0;  // the first byte of the text that is part of it
  };
  void add(std::shared_ptr<const std::string> text, std::size_t from = 0);
  std::vector<Piece> pieces_;
  std::size_t next_ = 0;
  std::size_t size_ = 0;
};

// Set from the feed's thread (or the I/O thread), polled by the monitoring
// thread: every member takes the source's own lock, briefly, and none waits
// for anything else. Each change wakes the monitoring loop, so that it goes
// out at once. Every change that changes what goes out is also kept, with
// its time, as a scenario step, so that a session can be saved and served
// again by seatcast-play; at most `sessionBytes` of steps are kept, the
// oldest dropped first (see session()).
class LiveSource {
 public:
  using Clock = std::chrono::steady_clock;

  // Wakes the loop through `wake`; times count from `start`. A source that
  // nobody can ask for its session (standard input's) keeps none: 0.
  LiveSource(Wakeup& wake, Clock::time_point start, std::size_t sessionBytes = kDefaultSessionBytes)
      : wake_(wake), start_(start), sessionBytes_(sessionBytes) {}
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
  // the saved scenario unless it changes nothing (the same list again while
  // the source does not fail, as a gateway that sends its whole list every
  // second does). `wake` false when the monitoring loop sets it itself, in
  // the middle of a poll, which then takes it. `prepared` are documents of
  // exactly `input`'s list, built where it came in (feed.h), for the change
  // detection to send as they are.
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
  // and an end two seconds after the last. When older steps had to go, the
  // list (and failure) they left stands in their place, at the time of the
  // last of them, and the description says how many went and why. Taken in
  // a moment, whatever its size.
  SessionText session() const;
  // The same, parsed: for a test, or a session known to be small.
  nlohmann::ordered_json scenario() const;

 private:
  void keep(nlohmann::ordered_json step);  // under lock_
  void dropOldest();                       // under lock_
  void seal();                             // under lock_

  Wakeup& wake_;
  Clock::time_point start_;
  mutable std::mutex lock_;
  std::vector<Speaker> speakers_;
  std::shared_ptr<PreparedDocuments> prepared_;  // of speakers_, until a poll takes them
  std::optional<std::string> failure_;
  LastSent lastSent_;

  // The steps kept, as the scenario writes them, each after a comma: in
  // blocks that never change once sealed, and the one being filled.
  const std::size_t sessionBytes_;
  std::deque<std::shared_ptr<const std::string>> blocks_;
  std::string filling_;
  std::size_t keptBytes_ = 0;  // of blocks_ and filling_
  double lastAt_ = 0;          // of the last step kept or dropped
  // What the dropped steps left: the list, a failure, the last one's time,
  // how many went; and the steps that say so, as the scenario writes them.
  std::vector<Speaker> droppedList_;
  std::optional<std::string> droppedFailure_;
  double droppedUntil_ = 0;
  std::size_t dropped_ = 0;
  std::shared_ptr<const std::string> droppedText_;
};
