#include "monitor.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "documents.h"
#include "frame.h"
#include "log.h"
#include "platform.h"
#include "sleep.h"

namespace {

// Adds `document` to the poll's frames, its time stamp read now; one too
// large to frame is never sent (no reader would take it), and the log says
// so.
void addDocument(FrameBatch& frames, Notification document) {
  if (const std::optional<Error> fault = document.fault()) {
    logLine("⚠️ Cannot send " +
            std::string(messageTypeName(static_cast<std::uint32_t>(document.type()))) +
            " document: " + describe(*fault));
    return;
  }
  frames.add(document.stamp());
}

}  // namespace

FrameBatch ChangeDetector::process(const SpeakersResult& result, PreparedDocuments* prepared) {
  FrameBatch frames;
  failing_ = !result;
  if (!result) {
    logLine("⚠️ Cannot fetch speakers data: " + describe(result.error()));
    addDocument(frames, Notification::failure());
    return frames;
  }
  const std::vector<Speaker>& speakers = *result;
  // A document built already where the list came in is sent as it was
  // built (and checked); the others are built here.
  const auto seatDocument = [prepared](const Speaker& speaker, bool micState) {
    std::optional<Notification> built;
    if (prepared != nullptr)
      built = prepared->takeSeat(speaker, micState);
    return built ? std::move(*built) : Notification::seat(speaker, micState);
  };

  std::unordered_set<std::int64_t> currentSpeakerIDs;
  for (const Speaker& speaker : speakers) {
    currentSpeakerIDs.insert(speaker.ID);
    auto known = speakerStates_.find(speaker.ID);
    if (known == speakerStates_.end() || known->second != speaker.MicOn) {
      addDocument(frames, seatDocument(speaker, speaker.MicOn));
      speakerStates_[speaker.ID] = speaker.MicOn;
    }
  }

  // Seats that left the list with their microphone on, in the order of the
  // previous list, so that one scenario always gives the same frames. The
  // first record of a seat there is the one its "off" is built from.
  if (lastSpeakers_) {
    for (const Speaker& oldSpeaker : *lastSpeakers_) {
      if (currentSpeakerIDs.contains(oldSpeaker.ID))
        continue;
      auto state = speakerStates_.find(oldSpeaker.ID);
      if (state == speakerStates_.end() || !state->second)
        continue;
      addDocument(frames, seatDocument(oldSpeaker, false));
      state->second = false;
    }
  }

  if (lastSpeakers_ != speakers) {
    std::optional<Notification> built;
    if (prepared != nullptr)
      built = prepared->takeDiscussion();
    addDocument(frames, built ? std::move(*built) : Notification::discussion(speakers));
    lastSpeakers_ = speakers;
  }
  return frames;
}

LastSent ChangeDetector::lastSent() const {
  return LastSent{lastSpeakers_, {speakerStates_.begin(), speakerStates_.end()}, failing_};
}

void MonitorFigures::polled(const SpeakersResult& result, std::size_t sent, Clock::time_point at) {
  const std::lock_guard guard(lock_);
  ++figures_.polls;
  if (!result) {
    ++figures_.failures;
    if (!figures_.failingSince)
      figures_.failingSince = at;
    figures_.failure = describe(result.error());
    return;
  }
  figures_.failingSince.reset();
  figures_.failure.clear();
  if (sent > 0)
    figures_.lastChange = at;
}

MonitorFigures::Now MonitorFigures::now() const {
  const std::lock_guard guard(lock_);
  return figures_;
}

void monitorLoop(const SpeakerSource& source, const SendPoll& send, std::stop_token stop,
                 Wakeup* wake, const AfterPoll& afterPoll, MonitorFigures* figures) {
  ChangeDetector detector;
  for (;;) {
    const auto polledAt = std::chrono::steady_clock::now();
    const SourcePoll poll = source();
    FrameBatch frames = detector.process(poll.speakers, poll.prepared.get());
    const std::size_t sent = frames.size();
    if (!frames.empty())
      send(std::move(frames));
    if (figures != nullptr)
      figures->polled(poll.speakers, sent, polledAt);
    if (afterPoll)
      afterPoll(detector.lastSent());
    const auto next = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPollPause);
    if (!(wake != nullptr ? wake->sleepUntil(next, stop) : sleepUntil(next, stop)))
      return;
  }
}
