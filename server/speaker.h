// The speaker record and the speaker source the monitoring loop polls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "result.h"

// One seat with its speaker. The JSON keys, for anyone who serialises the
// record: id, name, seatName, prio, prioOn, participantId, micOn.
struct Speaker {
  std::int64_t ID = 0;  // seat identifier: the key of all change tracking
  std::string Name;
  std::string SeatName;
  bool Prio = false;
  bool PrioOn = false;
  std::int64_t ParticipantID = 0;
  bool MicOn = false;

  // Equal when all seven fields are; vectors of records compare element-wise.
  bool operator==(const Speaker&) const = default;
};

// The speakers a source has, or why no list could be had this time.
using SpeakersResult = Result<std::vector<Speaker>>;

class PreparedDocuments;  // documents.h

// What one poll of a source gives: its speakers or its failure; and, from a
// live source, the documents of its latest change, built and checked where
// the change came in, for the change detection to send rather than build
// again.
struct SourcePoll {
  SourcePoll(SpeakersResult result, std::shared_ptr<PreparedDocuments> documents = nullptr)
      : speakers(std::move(result)), prepared(std::move(documents)) {}

  SpeakersResult speakers;
  std::shared_ptr<PreparedDocuments> prepared;  // those of `speakers`, or none
};

// A source of speakers, as the monitoring loop polls it: the simulated seat
// in seatcast, a live source, a scripted meeting in seatcast-play.
using SpeakerSource = std::function<SourcePoll()>;

// The state of the simulated seat 3539 "A05", whose microphone flips whenever
// five seconds have passed since the last flip. The program makes one as it
// starts, so the first five seconds count from then. Only the monitoring
// loop polls it.
struct MockSpeakerSource {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kTogglePeriod = std::chrono::seconds(5);

  explicit MockSpeakerSource(Clock::time_point start) : lastToggle(start) {}

  bool mockMicState = true;
  Clock::time_point lastToggle;
};

// Polls the simulated seat at `now` (the monotonic clock's; tests step it):
// flips the state first if at least kTogglePeriod has passed since the last
// flip (exactly the period counts), printing the toggle line; then returns
// the seat with the current state. Never fails. The program's `getSpeakers`
// is this at the clock's now.
SpeakersResult getMockSpeakers(MockSpeakerSource& source, MockSpeakerSource::Clock::time_point now);
