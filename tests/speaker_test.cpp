/*
 * Checks the simulated speaker source and the equality of speaker records. The time is an argument
 * of getMockSpeakers(), so the tests step through the toggle period without waiting. The source
 * keeps the time of its last flip between calls, so the polls of a test depend on their order.
 */
#include <gtest/gtest.h>

#include "speaker.h"
#include "test_support.h"

namespace {

using Clock = MockSpeakerSource::Clock;

// A failed result is reported here because the false returned for it would satisfy a caller that
// expects the microphone to be off. The size check does not end the function, hence the second
// look at empty() before front().
bool micOn(const SpeakersResult& result) {
  if (!result) {
    ADD_FAILURE() << "the simulated source failed";
    return false;
  }
  EXPECT_EQ(result->size(), 1u);
  return !result->empty() && result->front().MicOn;
}

}  // namespace

TEST(MockSpeakerSource, ReturnsTheSimulatedSeat) {
  MockSpeakerSource source(Clock::now());
  const SpeakersResult result = getMockSpeakers(source, source.lastToggle);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  const Speaker& seat = result->front();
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

  EXPECT_TRUE(micOn(getMockSpeakers(source, start + 1s)));
  EXPECT_TRUE(micOn(getMockSpeakers(source, start + 5s - 1ns)));
  EXPECT_TRUE(log.lines().empty());

  EXPECT_FALSE(micOn(getMockSpeakers(source, start + 5s)));  // exactly five seconds counts
  EXPECT_EQ(log.lines(), std::vector<std::string>{"🔄 Toggle mic state to: false"});
  // The flip started a new period at 5 s, so a second poll at the same instant must not flip back.
  EXPECT_FALSE(micOn(getMockSpeakers(source, start + 5s)));
  EXPECT_FALSE(micOn(getMockSpeakers(source, start + 10s - 1ns)));
  EXPECT_EQ(log.lines().size(), 1u);

  // A late poll counts the next period from the flip, not from the schedule.
  EXPECT_TRUE(micOn(getMockSpeakers(source, start + 11s)));
  EXPECT_FALSE(micOn(getMockSpeakers(source, start + 16s)));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"🔄 Toggle mic state to: false", "🔄 Toggle mic state to: true",
                                      "🔄 Toggle mic state to: false"}));
}

TEST(MockSpeakerSource, PollsWithoutAFlipReturnEqualLists) {
  MockSpeakerSource source(Clock::now());
  // The two polls may run in either order, which is harmless as both fall within five seconds of
  // lastToggle.
  EXPECT_EQ(*getMockSpeakers(source, source.lastToggle + 1s),
            *getMockSpeakers(source, source.lastToggle + 2s));
}

TEST(Speaker, RecordsAreEqualOnlyWhenEveryFieldIs) {
  const Speaker base{3539, "A05", "A05", false, false, 0, true};
  // Each variant differs from base in one field, so a comparison that skips that field fails here.
  // A field added to Speaker needs a variant too.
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
