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
      // The active list is the truth: a seat it does not hold is off.
      {3, discussionXMLText({}, kStamp), true, "3539 A05 off, 4120 B<7> off; speaking: nobody"},
      {9, "anything", false, "3539 A05 off, 4120 B<7> off; speaking: nobody"},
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
            "4120        off         B<7>\n"
            "\n"
            "speaking: nobody\n");
}

// A connection lost while a seat's "off" was on the way: the seat stays
// on until the new stream says otherwise, which its first list does.
// Meanwhile no seat counts as confirmed, nor anybody as speaking.
TEST(StreamState, AnOffMissedInACutIsSetRightByTheNextList) {
  StreamState state;
  ASSERT_TRUE(state.apply(5, seatXMLText(kA05, true, kStamp)));
  ASSERT_TRUE(state.apply(3, discussionXMLText({kA05}, kStamp)));
  // The cut: A05's "off" and the empty list never arrive.
  state.reconnected();
  EXPECT_EQ(state.line(), "3539 A05 unconfirmed; speaking: unknown yet");
  EXPECT_FALSE(state.seats().at(3539).confirmed);
  EXPECT_TRUE(state.active().empty());
  // The new stream's first change is another seat's, then the list.
  ASSERT_TRUE(*state.apply(5, seatXMLText(kB07, true, kStamp)));
  EXPECT_EQ(state.line(), "3539 A05 unconfirmed, 4120 B<7> on; speaking: unknown yet");
  ASSERT_TRUE(*state.apply(3, discussionXMLText({kB07}, kStamp)));
  EXPECT_EQ(state.line(), "3539 A05 off, 4120 B<7> on; speaking: B<7>");
}

TEST(StreamState, SeatsNotMentionedForAWhileAreForgotten) {
  StreamState state;
  const auto start = StreamState::Clock::time_point{} + std::chrono::hours(1);
  ASSERT_TRUE(state.apply(5, seatXMLText(kA05, false, kStamp), start));
  ASSERT_TRUE(state.apply(5, seatXMLText(kB07, true, kStamp), start + std::chrono::minutes(30)));
  ASSERT_TRUE(state.apply(3, discussionXMLText({kB07}, kStamp), start + std::chrono::minutes(40)));
  EXPECT_FALSE(state.forget(start)) << "nothing older than its first mention";
  // A05 was last mentioned at the start: an earlier meeting's seat.
  EXPECT_TRUE(state.forget(start + std::chrono::minutes(20)));
  EXPECT_EQ(state.line(), "4120 B<7> on; speaking: B<7>");
  // A list mentions the seats it holds; B07 stays while it speaks.
  EXPECT_FALSE(state.forget(start + std::chrono::minutes(35)));
  EXPECT_TRUE(state.forget(start + std::chrono::minutes(45)));
  EXPECT_EQ(state.line(), "speaking: nobody");
}

// Nothing of a document that fails is taken, even of one that fails
// part-way: neither its time stamp nor the participants listed before the
// one that lacks its seat.
TEST(StreamState, ADocumentWithoutWhatItShouldHoldIsAnErrorAndChangesNothing) {
  StreamState state;
  ASSERT_TRUE(state.apply(5, seatXMLText(kA05, true, kStamp)));
  const std::string later = R"(TimeStamp="2026-12-15T11:00:00.0000000+00:00")";
  const std::string listed = R"(<ParticipantContainer><Seat Id="4120"><SeatData Name="B07" />)"
                             R"(</Seat></ParticipantContainer>)";
  const std::pair<std::uint32_t, std::string> bad[] = {
      {5, "<SeatActivity></SeatActivity>"},
      {5, "<Seat Id=\"x\">"},
      {5, "<Seat Id=\"1\"><SeatData MicrophoneActive=\"true\" /></Seat>"},
      {5, "<SeatActivity " + later + R"(><Seat Id="4120"></Seat></SeatActivity>)"},
      {3, "<DiscussionActivity />"},
      {3, "<DiscussionActivity " + later + " />"},
      {3, "<DiscussionActivity " + later + R"(><Discussion Id="71">)" + listed +
              R"(<ParticipantContainer><Seat Id="x" /></ParticipantContainer>)"},
      {3, "<DiscussionActivity " + later + R"(><Discussion Id="71">)" + listed +
              "<ParticipantContainer />"},
  };
  for (const auto& [type, document] : bad) {
    SCOPED_TRACE(document);
    EXPECT_FALSE(state.apply(type, document));
    EXPECT_EQ(state.line(), "3539 A05 on; speaking: unknown yet");
    EXPECT_EQ(state.timeStamp(), kStamp);
  }
}

// Names come from the stream, raw or as character references: whatever they
// hold, the line and the table show it with escapes (visible.h) and hold no
// control character of it.
TEST(StreamState, ANameIsShownWithItsControlCharactersEscaped) {
  struct Case {
    std::string name;  // as written in the document's attribute
    std::string shown;
  };
  const Case cases[] = {
      {"&#x1b;]0;PWNED&#x7;&#x1b;[2J", R"(\u001b]0;PWNED\u0007\u001b[2J)"},
      {"\x1b[31mred\x1b[0m", R"(\u001b[31mred\u001b[0m)"},
      {"A&#0;B&#xD800;C&#x85;D&#x9b;E&#x7f;", R"(A\u0000B\ud800C\u0085D\u009bE\u007f)"},
      {"tab&#9;line&#10;return&#13;", R"(tab\u0009line\u000areturn\u000d)"},
      {"C:\\seats\\u001b", R"(C:\\seats\\u001b)"},
      {"&#x202E;gnp.exe &#x2066;&#x2069;", R"(\u202egnp.exe \u2066\u2069)"},
      {"\xff\xc0\x80", R"(\xff\xc0\x80)"},
      {"Zoë &amp; 東京 🎤", "Zoë & 東京 🎤"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    StreamState state;
    const std::string document = R"(<SeatActivity><Seat Id="7"><SeatData Name=")" + c.name +
                                 R"(" MicrophoneActive="true" /></Seat></SeatActivity>)";
    ASSERT_TRUE(state.apply(5, document));
    ASSERT_TRUE(state.apply(3, R"(<DiscussionActivity><Discussion Id="1"><ParticipantContainer>)"
                               R"(<Seat Id="7"><SeatData Name=")" +
                                   c.name + R"(" /></Seat></ParticipantContainer>)"));
    EXPECT_EQ(state.line(), "7 " + c.shown + " on; speaking: " + c.shown);
    EXPECT_EQ(state.table(), "seat        microphone  name\n7           on          " + c.shown +
                                 "\n\nspeaking: " + c.shown + "\n");
  }
}

// The source's health as a reader must infer it: the failure document comes
// at every poll while the source fails, and nothing comes once it is well
// again. Failing from the first failure document; well again
// kSourceWellAfter after the last, not a moment before, however long the
// failure. The clock is the test's.
TEST(StreamState, ASourceIsWellAgainOnceTheFailureDocumentsHaveStopped) {
  using namespace std::chrono_literals;
  const auto start = StreamState::Clock::time_point{} + 1h;
  const auto heldFor = StreamState::kSourceWellAfter;
  struct Case {
    const char* what;
    int failures;                               // failure documents
    StreamState::Clock::duration pollInterval;  // between them
  };
  const Case cases[] = {
      {"one poll", 1, 1s},
      {"ten polls", 10, 1s},
      {"ten polls, each a little late", 10, 1100ms},
      {"polls that come just within the time", 4, heldFor - 1ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamState state;
    ASSERT_TRUE(*state.apply(3, discussionXMLText({kA05}, kStamp), start));
    EXPECT_FALSE(state.sourceWellAt());
    auto last = start;
    for (int i = 0; i < c.failures; ++i) {
      last = start + 1s + i * c.pollInterval;
      // Just before this document, the source was still failing.
      EXPECT_FALSE(state.advance(last - 1ms)) << "healed before failure document " << i;
      const Result<bool> changed = state.apply(3, emptyXMLText(kStamp), last);
      ASSERT_TRUE(changed);
      EXPECT_EQ(*changed, i == 0) << "failure document " << i;
      EXPECT_TRUE(state.sourceFailing());
      EXPECT_EQ(state.sourceWellAt(), last + heldFor);
    }
    EXPECT_EQ(state.line(), "3539 A05 on; speaking: A05; source failing");
    EXPECT_TRUE(state.sourceFailing(last + heldFor - 1ms));
    EXPECT_FALSE(state.sourceFailing(last + heldFor));
    EXPECT_TRUE(state.sourceFailing()) << "asking of a time changes nothing";
    EXPECT_FALSE(state.advance(last + heldFor - 1ms));
    EXPECT_TRUE(state.advance(last + heldFor));
    EXPECT_FALSE(state.sourceFailing());
    EXPECT_FALSE(state.sourceWellAt());
    EXPECT_EQ(state.line(), "3539 A05 on; speaking: A05");
    EXPECT_FALSE(state.advance(last + heldFor + 1h)) << "told once";
  }
}

// A document other than the failure one comes of a poll the source
// answered: the source is well at once. An unreadable one says nothing.
TEST(StreamState, ASourceThatAnswersIsWellAtOnce) {
  using namespace std::chrono_literals;
  const auto start = StreamState::Clock::time_point{} + 1h;
  struct Case {
    const char* what;
    std::uint32_t type;
    std::string document;
    bool well;
  };
  const Case cases[] = {
      {"the same list", 3, discussionXMLText({kA05}, kStamp), true},
      {"another list", 3, discussionXMLText({}, kStamp), true},
      {"a seat notification", 5, seatXMLText(kB07, true, kStamp), true},
      {"an unreadable document", 3, "<DiscussionActivity />", false},
      {"a frame of another type", 9, "anything", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamState state;
    ASSERT_TRUE(state.apply(3, discussionXMLText({kA05}, kStamp), start));
    ASSERT_TRUE(*state.apply(3, emptyXMLText(kStamp), start + 1s));
    const Result<bool> changed = state.apply(c.type, c.document, start + 1500ms);
    EXPECT_EQ(changed.ok() && *changed, c.well);
    EXPECT_EQ(state.sourceFailing(), !c.well);
    EXPECT_EQ(state.line().find("source failing") == std::string::npos, c.well) << state.line();
  }
}

// After a loss, whether the source fails is not known until the new stream
// has had the time to say it: the time away is not counted.
TEST(StreamState, AReconnectGivesTheNewStreamTheWholeTimeToSayTheSourceFails) {
  using namespace std::chrono_literals;
  const auto start = StreamState::Clock::time_point{} + 1h;
  const auto heldFor = StreamState::kSourceWellAfter;
  StreamState state;
  ASSERT_TRUE(*state.apply(3, emptyXMLText(kStamp), start));
  // Lost at once, back a minute later.
  state.reconnected(start + 1min);
  EXPECT_TRUE(state.sourceFailing());
  EXPECT_EQ(state.sourceWellAt(), start + 1min + heldFor);
  EXPECT_FALSE(state.advance(start + 1min + heldFor - 1ms));
  // The new stream still says it fails.
  ASSERT_FALSE(*state.apply(3, emptyXMLText(kStamp), start + 1min + 1s));
  EXPECT_TRUE(state.advance(start + 1min + 1s + heldFor));

  // A source that was well stays well: a failure would be said within a poll.
  state.reconnected(start + 2min);
  EXPECT_FALSE(state.sourceFailing());
  EXPECT_FALSE(state.sourceWellAt());
}
