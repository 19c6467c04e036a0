#include "speaker.h"

#include "log.h"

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
  return std::vector<Speaker>{seat};
}

SpeakersResult getMockSpeakers(MockSpeakerSource& source) {
  return source.poll(MockSpeakerSource::Clock::now());
}

SpeakersResult getSpeakers(MockSpeakerSource& source) {
  return getMockSpeakers(source);
}
