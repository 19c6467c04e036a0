#include "monitor.h"

#include <unordered_set>

#include "client_registry.h"
#include "documents.h"
#include "frame.h"
#include "io_thread.h"
#include "log.h"
#include "platform.h"

void ChangeDetector::process(const SpeakersResult& result, const Send& send) {
  if (!result) {
    logLine("⚠️ Cannot fetch speakers data: " + describe(result.error()));
    send(frameMessage(MessageType::Discussion, generateEmptyXML()));
    return;
  }
  const std::vector<Speaker>& speakers = *result;

  std::unordered_set<std::int64_t> currentSpeakerIDs;
  for (const Speaker& speaker : speakers) {
    currentSpeakerIDs.insert(speaker.ID);
    auto known = speakerStates_.find(speaker.ID);
    if (known == speakerStates_.end() || known->second != speaker.MicOn) {
      send(frameMessage(MessageType::Seat, generateSeatXML(speaker, speaker.MicOn)));
      speakerStates_[speaker.ID] = speaker.MicOn;
    }
  }

  for (auto& [id, micOn] : speakerStates_) {
    if (!micOn || currentSpeakerIDs.contains(id) || !lastSpeakers_)
      continue;
    for (const Speaker& oldSpeaker : *lastSpeakers_) {
      if (oldSpeaker.ID != id)
        continue;
      send(frameMessage(MessageType::Seat, generateSeatXML(oldSpeaker, false)));
      micOn = false;
      break;
    }
  }

  if (lastSpeakers_ != speakers) {
    send(frameMessage(MessageType::Discussion, generateDiscussionXML(speakers)));
    lastSpeakers_ = speakers;
  }
}

void monitorLoop(const SpeakerSource& source, const ChangeDetector::Send& send,
                 std::stop_token stop) {
  ChangeDetector detector;
  do {
    detector.process(source(), send);
  } while (
      sleepUntil(std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPollPause),
                 stop));
}

void Server::ProcessAndBroadcast(const SpeakerSource& source, std::stop_token stop) {
  monitorLoop(
      source, [this](std::string_view frame) { broadcastAndWait(*this, std::string(frame)); },
      stop);
}
