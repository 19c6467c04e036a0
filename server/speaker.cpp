#include "speaker.h"

#include "log.h"

namespace {

// Constructed during static initialisation, so the first five seconds count
// from program start. Only the monitoring thread polls it afterwards.
MockSpeakerSource processSource(MockSpeakerSource::Clock::now());

}  // namespace

SpeakersResult MockSpeakerSource::poll(Clock::time_point now) {
  if (now - lastToggle >= kTogglePeriod) {
    mockMicState = !mockMicState;
    lastToggle = now;
    logLine(std::string("🔄 Toggle mic state to: ") + (mockMicState ? "true" : "false"));
  }
  Speaker seat;
  seat.ID = 3539;
  seat.Name = "A05";
  seat.SeatName = "A05";
  seat.ParticipantID = 0;
  seat.MicOn = mockMicState;
  return {{seat}, {}};
}

SpeakersResult getMockSpeakers() {
  return processSource.poll(MockSpeakerSource::Clock::now());
}

SpeakersResult getSpeakers() {
  return getMockSpeakers();
}
