// What seatcast-listen --state makes of the documents.
#include <gtest/gtest.h>

#include "documents.h"
#include "state.h"

namespace {

const Speaker kA05{3539, "Ada", "A05", false, false, 17, true};
const Speaker kB07{4120, "Grace", "B<7>", false, false, 23, true};
constexpr const char* kStamp = "2026-12-15T10:00:00.0000000+00:00";

}  // namespace

TEST(StreamState, FollowsSeatsAndTheActiveListAndSaysOnlyWhenSomethingChanged) {
  StreamState state;
  EXPECT_EQ(state.line(), "speaking: unknown yet");
  struct Step {
    std::uint32_t type;
    std::string document;
    bool changes;
    std::string line;
  };
  const Step steps[] = {
      {5, seatXMLText(kA05, true, kStamp), true, "3539 A05 on; speaking: unknown yet"},
      {3, discussionXMLText({kA05}, kStamp), true, "3539 A05 on; speaking: A05"},
      {3, discussionXMLText({kA05}, kStamp), false, "3539 A05 on; speaking: A05"},
      {5, seatXMLText(kB07, true, kStamp), true, "3539 A05 on, 4120 B<7> on; speaking: A05"},
      {3, discussionXMLText({kA05, kB07}, kStamp), true,
       "3539 A05 on, 4120 B<7> on; speaking: A05, B<7>"},
      {5, seatXMLText(kA05, false, kStamp), true,
       "3539 A05 off, 4120 B<7> on; speaking: A05, B<7>"},
      {3, discussionXMLText({kB07}, kStamp), true, "3539 A05 off, 4120 B<7> on; speaking: B<7>"},
      {3, emptyXMLText(kStamp), true, "3539 A05 off, 4120 B<7> on; speaking: B<7>; source failing"},
      {3, emptyXMLText(kStamp), false,
       "3539 A05 off, 4120 B<7> on; speaking: B<7>; source failing"},
      {3, discussionXMLText({}, kStamp), true, "3539 A05 off, 4120 B<7> on; speaking: nobody"},
      {9, "anything", false, "3539 A05 off, 4120 B<7> on; speaking: nobody"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    const Result<bool> changed = state.apply(step.type, step.document);
    ASSERT_TRUE(changed) << changed.error().operation;
    EXPECT_EQ(*changed, step.changes);
    EXPECT_EQ(state.line(), step.line);
  }
  EXPECT_EQ(state.table(),
            "seat        microphone  name\n"
            "3539        off         A05\n"
            "4120        on          B<7>\n"
            "\n"
            "speaking: nobody\n");
}

TEST(StreamState, ADocumentWithoutWhatItShouldHoldIsAnErrorAndChangesNothing) {
  StreamState state;
  ASSERT_TRUE(state.apply(5, seatXMLText(kA05, true, kStamp)));
  for (const std::string bad : {"<SeatActivity></SeatActivity>", "<Seat Id=\"x\">",
                                "<Seat Id=\"1\"><SeatData MicrophoneActive=\"true\" /></Seat>"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(state.apply(5, bad));
  }
  EXPECT_FALSE(state.apply(3, "<DiscussionActivity />"));
  EXPECT_EQ(state.line(), "3539 A05 on; speaking: unknown yet");
}
