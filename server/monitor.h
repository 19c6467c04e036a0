// The monitoring loop: what changed since the last poll, and what to send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "documents.h"
#include "frame_batch.h"
#include "speaker.h"

inline constexpr std::chrono::nanoseconds kPollPause = std::chrono::seconds(1);

class Wakeup;

// What the change detection last sent, as a live source's control API
// shows it.
struct LastSent {
  // The list as of the last discussion notification; absent before the
  // first.
  std::optional<std::vector<Speaker>> speakers;
  // Each seat's microphone in its last seat notification.
  std::map<std::int64_t, bool> microphones;
  // Whether the last poll failed, and sent the source-failure document.
  bool sourceFailing = false;
};

// Remembers, across polls, what was last sent, and turns each poll's result
// into frames. Server::ProcessAndBroadcast feeds it once a second.
class ChangeDetector {
 public:
  // One poll's frames, in the order they go out: seat frames for seats
  // whose microphone state changed (list order), then "off" seat frames for
  // seats that left the list with their microphone on, then a discussion
  // frame if the list differs from the last one sent. A failed poll makes
  // the source-failure document and leaves the remembered state as it was.
  // The documents in `prepared` (those of exactly this list, built where it
  // came in) are taken as they are, once each; the others are built here.
  // Each document's time stamp is read as it is built and added, so the
  // stamps of one poll's frames are in order and a few microseconds apart;
  // a document too large to frame is left out, and the log says so. The
  // caller sends the frames, all of them together.
  FrameBatch process(const SpeakersResult& result, PreparedDocuments* prepared = nullptr);

  LastSent lastSent() const;

 private:
  // Microphone state last sent per seat; entries are never removed.
  std::unordered_map<std::int64_t, bool> speakerStates_;
  // The list as of the last discussion frame; absent before the first.
  std::optional<std::vector<Speaker>> lastSpeakers_;
  bool failing_ = false;  // the last poll failed
};

// What the monitoring loop has done, for a status page: told once a poll by
// the loop's thread, read by any (the I/O thread's status pages), under a
// lock of its own that no broadcast takes.
class MonitorFigures {
 public:
  using Clock = std::chrono::steady_clock;

  struct Now {
    std::uint64_t polls = 0;
    std::uint64_t failures = 0;  // polls that failed
    // The last poll that sent a change (a seat or a discussion document);
    // none before the first.
    std::optional<Clock::time_point> lastChange;
    // While the source fails: since its first failed poll in a row, and the
    // failure as the log gives it.
    std::optional<Clock::time_point> failingSince;
    std::string failure;
  };

  // One poll, begun at `at`, its result, and how many documents it sent.
  void polled(const SpeakersResult& result, std::size_t sent, Clock::time_point at);
  Now now() const;

 private:
  mutable std::mutex lock_;
  Now figures_;
};

// Told what was sent after each poll, on the monitoring thread.
using AfterPoll = std::function<void(const LastSent&)>;

// Sends one poll's frames (never none), and returns once they are sent.
using SendPoll = std::function<void(FrameBatch frames)>;

// The monitoring loop: polls `source` at once and then once a second (the
// pause counted from the end of each poll's sending), and hands each poll's
// frames, when it made any, to `send` as one batch, until `stop` is
// requested. A live source's `wake` ends the pause early, so that its
// change goes out at once; `afterPoll`, if given, hears what was sent after
// each poll, and `figures`, if given, counts it.
// Server::ProcessAndBroadcast is this loop with the registry's broadcast of
// the batch as `send`; seatcast-play gives it a transport that can
// misbehave.
void monitorLoop(const SpeakerSource& source, const SendPoll& send, std::stop_token stop,
                 Wakeup* wake = nullptr, const AfterPoll& afterPoll = {},
                 MonitorFigures* figures = nullptr);
