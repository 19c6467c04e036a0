/*
 * Simulates one seat whose microphone state follows the time the caller passes in, without a
 * timer.
 */
#include "speaker.h"

#include "log.h"

SpeakersResult getMockSpeakers(MockSpeakerSource& source,
                               MockSpeakerSource::Clock::time_point now) {
  if (now - source.lastToggle >= MockSpeakerSource::kTogglePeriod) {
    source.mockMicState = !source.mockMicState;
    // Restarting from now means a poll after 12 s flips once, not twice.
    source.lastToggle = now;
    logLine(std::string("🔄 Toggle mic state to: ") + (source.mockMicState ? "true" : "false"));
  }
  Speaker seat;
  seat.ID = 3539;
  seat.Name = "A05";
  seat.SeatName = "A05";
  seat.ParticipantID = 0;
  seat.MicOn = source.mockMicState;
  return std::vector<Speaker>{seat};
}
