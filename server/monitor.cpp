#include "monitor.h"

#include <unordered_set>

#include "documents.h"
#include "frame.h"
#include "log.h"
#include "platform.h"
#include "sleep.h"

namespace {

// Sends `payload` framed as `type`; a document too large to frame is never
// sent (no reader would take it), and the log says so.
void sendFramed(const ChangeDetector::Send& send, MessageType type, const std::string& payload) {
  const Result<std::string> frame = frameMessage(type, payload);
  if (!frame) {
    logLine("⚠️ Cannot send " + std::string(messageTypeName(static_cast<std::uint32_t>(type))) +
            " document: " + describe(frame.error()));
    return;
  }
  send(*frame);
}

}  // namespace

void ChangeDetector::process(const SpeakersResult& result, const Send& send) {
  failing_ = !result;
  if (!result) {
    logLine("⚠️ Cannot fetch speakers data: " + describe(result.error()));
    sendFramed(send, MessageType::Discussion, generateEmptyXML());
    return;
  }
  const std::vector<Speaker>& speakers = *result;

  std::unordered_set<std::int64_t> currentSpeakerIDs;
  for (const Speaker& speaker : speakers) {
    currentSpeakerIDs.insert(speaker.ID);
    auto known = speakerStates_.find(speaker.ID);
    if (known == speakerStates_.end() || known->second != speaker.MicOn) {
      sendFramed(send, MessageType::Seat, generateSeatXML(speaker, speaker.MicOn));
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
      sendFramed(send, MessageType::Seat, generateSeatXML(oldSpeaker, false));
      state->second = false;
    }
  }

  if (lastSpeakers_ != speakers) {
    sendFramed(send, MessageType::Discussion, generateDiscussionXML(speakers));
    lastSpeakers_ = speakers;
  }
}

LastSent ChangeDetector::lastSent() const {
  return LastSent{lastSpeakers_, {speakerStates_.begin(), speakerStates_.end()}, failing_};
}

void monitorLoop(const SpeakerSource& source, const ChangeDetector::Send& send,
                 std::stop_token stop, Wakeup* wake, const AfterPoll& afterPoll) {
  ChangeDetector detector;
  for (;;) {
    detector.process(source(), send);
    if (afterPoll)
      afterPoll(detector.lastSent());
    const auto next = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPollPause);
    if (!(wake != nullptr ? wake->sleepUntil(next, stop) : sleepUntil(next, stop)))
      return;
  }
}
