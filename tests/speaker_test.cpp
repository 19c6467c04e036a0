#include <gtest/gtest.h>

#include "speaker.h"
#include "test_support.h"

namespace {

using Clock = MockSpeakerSource::Clock;

bool micOn(const SpeakersResult& result) {
  EXPECT_FALSE(result.failed());
  EXPECT_EQ(result.speakers.size(), 1u);
  return !result.speakers.empty() && result.speakers.front().MicOn;
}

}  // namespace

TEST(MockSpeakerSource, ReturnsTheSimulatedSeat) {
  MockSpeakerSource source(Clock::now());
  const SpeakersResult result = source.poll(source.lastToggle);
  ASSERT_EQ(result.speakers.size(), 1u);
  const Speaker& seat = result.speakers.front();
  EXPECT_EQ(seat.ID, 3539);
  EXPECT_EQ(seat.Name, "A05");
  EXPECT_EQ(seat.SeatName, "A05");
  EXPECT_FALSE(seat.Prio);
  EXPECT_FALSE(seat.PrioOn);
  EXPECT_EQ(seat.ParticipantID, 0);
  EXPECT_TRUE(seat.MicOn);
}

TEST(MockSpeakerSource, FlipsOnceAtLeastFiveSecondsHavePassed) {
  LogCapture log;
  const Clock::time_point start = Clock::now();
  MockSpeakerSource source(start);

  EXPECT_TRUE(micOn(source.poll(start + 1s)));
  EXPECT_TRUE(micOn(source.poll(start + 5s - 1ns)));
  EXPECT_TRUE(log.lines().empty());

  EXPECT_FALSE(micOn(source.poll(start + 5s)));  // exactly five seconds counts
  EXPECT_EQ(log.lines(), std::vector<std::string>{"🔄 Toggle mic state to: false"});
  EXPECT_FALSE(micOn(source.poll(start + 5s)));
  EXPECT_FALSE(micOn(source.poll(start + 10s - 1ns)));
  EXPECT_EQ(log.lines().size(), 1u);

  // A late poll counts the next period from the flip, not from the schedule.
  EXPECT_TRUE(micOn(source.poll(start + 11s)));
  EXPECT_FALSE(micOn(source.poll(start + 16s)));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"🔄 Toggle mic state to: false", "🔄 Toggle mic state to: true",
                                      "🔄 Toggle mic state to: false"}));
}

TEST(MockSpeakerSource, PollsWithoutAFlipReturnEqualLists) {
  MockSpeakerSource source(Clock::now());
  EXPECT_EQ(source.poll(source.lastToggle + 1s).speakers,
            source.poll(source.lastToggle + 2s).speakers);
}

TEST(Speaker, RecordsAreEqualOnlyWhenEveryFieldIs) {
  const Speaker base{3539, "A05", "A05", false, false, 0, true};
  std::vector<Speaker> variants(7, base);
  variants[0].ID = 1;
  variants[1].Name = "B";
  variants[2].SeatName = "B";
  variants[3].Prio = true;
  variants[4].PrioOn = true;
  variants[5].ParticipantID = 7;
  variants[6].MicOn = false;
  for (const Speaker& other : variants)
    EXPECT_FALSE(other == base);
  EXPECT_EQ(base, Speaker(base));
  EXPECT_NE(std::vector<Speaker>{base}, (std::vector<Speaker>{base, base}));
}

TEST(GetSpeakers, ServesTheSimulatedSeat) {
  // The process-wide source counts its five seconds from program start, so
  // its state depends on how long the test binary has run; the flip itself
  // is tested above with a stepped clock.
  const SpeakersResult result = getSpeakers();
  EXPECT_FALSE(result.failed());
  ASSERT_EQ(result.speakers.size(), 1u);
  EXPECT_EQ(result.speakers.front().ID, 3539);
  EXPECT_EQ(result.speakers.front().SeatName, "A05");
}
