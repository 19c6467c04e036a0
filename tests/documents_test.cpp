/*
 * Compares the XML documents, and the frames that carry them, with expected texts written out by
 * hand. The first tests pass one fixed time stamp to the text builders, so whole documents can be
 * compared byte for byte and their lengths pinned. Later ones cover names that need escaping or
 * replacing, then the payloads and notifications that stamp themselves; there the stamp is read
 * back out of the decoded text and checked by itself. The simulated seat is the common input, and
 * tests that need another name change a copy of it.
 */
#include <gtest/gtest.h>

#include <functional>

#include "documents.h"
#include "test_support.h"
#include "time_stamp.h"

namespace {

const std::string kStamp = "2026-01-15T12:34:56.1234567+00:00";
// Built from kStamp during static initialization, so it must stay below it in this file. The root
// element is left open: each expected document adds its own Discussion and the closing tag.
const std::string kRoot =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    R"(<DiscussionActivity xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
    R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema" Version="1" TimeStamp=")" +
    kStamp + R"(" Topic="Discussion" Type="ActiveListUpdated">)";
const std::string kEntry =
    R"(<ParticipantContainer Id="0"><Seat Id="3539"><SeatData Name="A05" )"
    R"(MicrophoneActive="true" SeatType="Delegate" IsSpecialStation="false" />)"
    R"(<IsReposnding>false</IsReposnding></Seat></ParticipantContainer>)";

// `micState` goes in as the literal word, so the two documents differ only there: "false" makes
// the text one character longer than "true", 663 against 662.
std::string seatDocument(const std::string& micState) {
  return R"(<?xml version="1.0" encoding="utf-8"?>)"
         R"(<SeatActivity xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
         R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema" Version="1" TimeStamp=")" +
         kStamp +
         R"(" Topic="Seat" Type="SeatUpdated"><Seat Id="3539">)"
         R"(<SeatData Name="A05" MicrophoneActive=")" +
         micState +
         R"(" SeatType="Delegate" IsSpecialStation="false" /><Participant Id="0">)"
         R"(<ParticipantData Present="false" VotingWeight="1" VotingAuthorisation="true" )"
         R"(MicrophoneAuthorisation="true" FirstName="" MiddleName="" LastName="A05" Title="" )"
         R"(Country="" RemainingSpeechTime="-1" SpeechTimerOnHold="false" /></Participant>)"
         R"(<IsReposnding>false</IsReposnding></Seat></SeatActivity>)";
}

Speaker simulatedSeat(bool micOn) {
  return {3539, "A05", "A05", false, false, 0, micOn};
}

}  // namespace

TEST(SeatDocument, MatchesTheNotificationByteForByte) {
  EXPECT_EQ(seatXMLText(simulatedSeat(true), true, kStamp), seatDocument("true"));
  EXPECT_EQ(seatDocument("true").size(), 662u);
  // The speaker says its microphone is on while the argument says off, and the document must
  // follow the argument.
  EXPECT_EQ(seatXMLText(simulatedSeat(true), false, kStamp), seatDocument("false"));
  EXPECT_EQ(seatDocument("false").size(), 663u);
}

TEST(DiscussionDocument, HasOneEntryPerSpeakerWithMicrophoneOnInListOrder) {
  EXPECT_EQ(kEntry.size(), 201u);
  const std::string withEntry = kRoot + R"(<Discussion Id="71"><ActiveList><Participants>)" +
                                kEntry +
                                R"(</Participants></ActiveList></Discussion></DiscussionActivity>)";
  EXPECT_EQ(discussionXMLText({simulatedSeat(true)}, kStamp), withEntry);
  EXPECT_EQ(withEntry.size(), 568u);

  // Values unlike the simulated seat's show where each one goes: -7 becomes the container's Id, -1
  // the seat's Id and "B12" the Name. "Chair" and the two true flags leave no trace in the
  // expected entry.
  Speaker second{-1, "Chair", "B12", true, true, -7, true};
  const std::string secondEntry =
      R"(<ParticipantContainer Id="-7"><Seat Id="-1"><SeatData Name="B12" )"
      R"(MicrophoneActive="true" SeatType="Delegate" IsSpecialStation="false" />)"
      R"(<IsReposnding>false</IsReposnding></Seat></ParticipantContainer>)";
  // The speaker in the middle has its microphone off and must vanish without leaving an empty
  // container or changing the order of the others.
  EXPECT_EQ(discussionXMLText({simulatedSeat(true), simulatedSeat(false), second}, kStamp),
            kRoot + R"(<Discussion Id="71"><ActiveList><Participants>)" + kEntry + secondEntry +
                R"(</Participants></ActiveList></Discussion></DiscussionActivity>)");
}

TEST(DiscussionDocument, NoMicrophoneOnGivesAnEmptyActiveList) {
  const std::string empty =
      kRoot + R"(<Discussion Id="71"><ActiveList></ActiveList></Discussion></DiscussionActivity>)";
  // With no entry the Participants element itself is left out, not just its content. The lengths
  // add up: 338, plus 29 for the two Participants tags, plus 201 for one entry, gives the 568
  // above.
  EXPECT_EQ(empty.size(), 338u);
  EXPECT_EQ(discussionXMLText({}, kStamp), empty);
  EXPECT_EQ(discussionXMLText({simulatedSeat(false), simulatedSeat(false)}, kStamp), empty);
}

TEST(SourceFailureDocument, HasDiscussion80WithEmptyParticipants) {
  const std::string expected = kRoot +
                               R"(<Discussion Id="80"><ActiveList><Participants></Participants>)"
                               R"(</ActiveList></Discussion></DiscussionActivity>)";
  // Unlike the empty active list, this document keeps the empty Participants pair, which makes it
  // 338 + 29 = 367 characters. The Discussion Id differs too, so a client can tell the two apart.
  EXPECT_EQ(emptyXMLText(kStamp), expected);
  EXPECT_EQ(expected.size(), 367u);
}

TEST(Documents, EscapeMarkupAndKeepOtherCharactersInSeatNames) {
  Speaker odd = simulatedSeat(true);
  odd.SeatName = R"(<A&"B'>)";
  const std::string escaped = "&lt;A&amp;&quot;B&apos;&gt;";
  const std::string seat = seatXMLText(odd, true, kStamp);
  // The seat document carries SeatName twice, as the seat's Name and as the participant's
  // LastName, and both places must be escaped.
  EXPECT_NE(seat.find(R"(<SeatData Name=")" + escaped + R"(" )"), std::string::npos);
  EXPECT_NE(seat.find(R"( LastName=")" + escaped + R"(" )"), std::string::npos);
  EXPECT_EQ(seat.find(odd.SeatName), std::string::npos);
  EXPECT_NE(discussionXMLText({odd}, kStamp).find(R"(Name=")" + escaped + '"'), std::string::npos);

  // Outside the BMP: a surrogate pair on the wire, the same text decoded.
  odd.SeatName = "Sitz 🎤";
  EXPECT_EQ(decodePayload(toUTF16LEString(seatXMLText(odd, true, kStamp))),
            seatXMLText(odd, true, kStamp));
  // Invalid UTF-8 in a name turns into U+FFFD, never into broken markup.
  odd.SeatName = "A\xFF";
  EXPECT_NE(
      decodePayload(toUTF16LEString(seatXMLText(odd, true, kStamp))).find("Name=\"A\xEF\xBF\xBD\""),
      std::string::npos);
}

// Tab, line feed and carriage return would reach a parser as blanks inside
// an attribute; characters XML cannot carry would keep it from parsing.
// (documents/parse_test.cpp reads such documents back with a real parser.)
TEST(Documents, WriteBlanksAsReferencesAndReplaceWhatXMLCannotCarrySayingSoOnce) {
  LogCapture log;
  Speaker odd = simulatedSeat(true);
  odd.SeatName = "a\tb\nc\rd";
  EXPECT_NE(seatXMLText(odd, true, kStamp).find(R"(Name="a&#9;b&#10;c&#13;d")"), std::string::npos);
  EXPECT_EQ(log.count("⚠️"), 0u);

  // The explicit length of 8 keeps the NUL inside the string; without it the name would end after
  // "y". U+0001, NUL and U+FFFF must each become one U+FFFD.
  odd.SeatName = std::string("x\x01y\0z\xEF\xBF\xBF", 8);
  const std::string seat = seatXMLText(odd, true, kStamp);
  EXPECT_NE(seat.find("Name=\"x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBD\""), std::string::npos)
      << seat;
  odd.SeatName = "\x1b]0;title\x07";
  EXPECT_EQ(discussionXMLText({odd}, kStamp).find('\x1b'), std::string::npos);
  // One line stands for everything replaced above: three characters in a name written twice, then
  // more in a second document. It names U+0001 because that was met first, and the tab, line feed
  // and carriage return add nothing.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "⚠️ A name holds U+0001, which XML cannot carry: sent as U+FFFD "
                             "(said once; later ones are replaced too)"}));
}

TEST(Documents, GeneratedPayloadsAreStampedNowAndHaveTheDocumentedLengths) {
  struct Case {
    std::string payload;
    std::size_t characters;
  };
  const Case cases[] = {
      {generateSeatXML(simulatedSeat(true), true), 662},
      {generateSeatXML(simulatedSeat(true), false), 663},
      {generateDiscussionXML({simulatedSeat(true)}), 568},
      {generateDiscussionXML({}), 338},
      {generateEmptyXML(), 367},
  };
  for (const Case& c : cases) {
    // Two bytes for each UTF-16 unit and two for the byte-order mark, so 662 characters give 1326
    // bytes. This works because these documents are pure ASCII, and because a generated stamp is
    // as long as kStamp, 33 characters.
    EXPECT_EQ(c.payload.size(), 2 * c.characters + 2);
    const std::string text = decodePayload(c.payload);
    const auto stamp = attributeOf(text, "TimeStamp");
    ASSERT_TRUE(stamp) << text;
    EXPECT_TRUE(parseTimeStamp(*stamp)) << *stamp;
  }
}

// A notification is built once and stamped as it goes out: the frame is the
// document with the time of the stamp, its size is the one known when it
// was built, and a later stamp changes the time alone.
TEST(Documents, ANotificationIsTheDocumentStampedWhenItGoesOut) {
  Speaker named = simulatedSeat(true);
  named.SeatName = "Zoë <R&D> 東京 🎤";
  struct Case {
    Notification notification;
    MessageType type;
    // Rebuilds the expected text around whatever stamp the frame turns out to carry. The lambdas
    // hold `named` by reference, so it has to outlive the cases.
    std::function<std::string(std::string_view)> text;  // the document with a stamp
  };
  Case cases[] = {
      {Notification::seat(named, true), MessageType::Seat,
       [&](std::string_view stamp) { return seatXMLText(named, true, stamp); }},
      {Notification::seat(named, false), MessageType::Seat,
       [&](std::string_view stamp) { return seatXMLText(named, false, stamp); }},
      {Notification::discussion({named, simulatedSeat(false)}), MessageType::Discussion,
       [&](std::string_view stamp) {
         return discussionXMLText({named, simulatedSeat(false)}, stamp);
       }},
      {Notification::failure(), MessageType::Discussion,
       [](std::string_view stamp) { return emptyXMLText(stamp); }},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.text(kStamp));
    EXPECT_FALSE(c.notification.fault());
    EXPECT_EQ(c.notification.type(), c.type);
    std::vector<std::string> stamps;
    for (int i = 0; i < 2; ++i) {
      const std::string frame(c.notification.stamp());
      const FrameHeader header = FrameHeader::decode(frame.data());
      EXPECT_EQ(header.type, static_cast<std::uint32_t>(c.type));
      // The size announced before stamping must match both the header and the bytes that follow
      // it, so a stamp may never change the length.
      ASSERT_EQ(header.payloadLength, c.notification.payloadBytes());
      ASSERT_EQ(frame.size(), FrameHeader::kSize + header.payloadLength);
      const std::string text = decodePayload(frame.substr(FrameHeader::kSize));
      stamps.push_back(attributeOf(text, "TimeStamp").value_or(""));
      EXPECT_TRUE(parseTimeStamp(stamps.back())) << stamps.back();
      EXPECT_EQ(text, c.text(stamps.back()));
    }
    // Comparing as text follows time order because the stamps have a fixed width with the largest
    // unit first, provided both have the same UTC offset. Equal stamps are allowed, as two calls
    // can fall on the same clock reading.
    EXPECT_LE(stamps[0], stamps[1]);
  }
  // The microphone's word is all that tells a seat's two documents apart.
  for (const Speaker& seat : {simulatedSeat(true), named}) {
    // One more letter is two more bytes in UTF-16: 1328 against 1326 for the simulated seat. The
    // second seat shows that the difference doesn't depend on the name.
    EXPECT_EQ(Notification::seat(seat, false).payloadBytes(),
              Notification::seat(seat, true).payloadBytes() + kSeatOffLonger);
  }
}

// A document over the 16 MiB a client accepts is counted, never sent, and
// says why as the frame builder does.
TEST(Documents, ANotificationOverTheLimitHasItsFault) {
  Speaker huge = simulatedSeat(true);
  // The two copies of the name alone come to exactly the limit (a quarter of it in letters, times
  // two copies, times two bytes), so the markup around them takes the seat document over. The
  // discussion document holds one copy, about half the limit, and has no fault.
  huge.SeatName.assign(kMaxPayloadBytes / 4, 'x');  // named twice, two bytes a letter
  const Notification seat = Notification::seat(huge, false);
  EXPECT_GT(seat.payloadBytes(), kMaxPayloadBytes);
  const std::optional<Error> fault = seat.fault();
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->code, make_error_code(FrameError::PayloadTooLarge));
  EXPECT_EQ(fault->operation, "frame " + std::to_string(seat.payloadBytes()) + " payload bytes");
  EXPECT_FALSE(Notification::discussion({huge}).fault()) << "named once there";
}
