/*
 * Feeds lists of speakers to a change detector, poll by poll, and compares the frames it returns
 * with short expected texts. The detector remembers the previous poll, so the order of polls
 * within a test matters, and each test starts with a detector of its own. Most tests go through a
 * wrapper that decodes each frame of a batch back into its document and boils it down to one line.
 * The last test reads the documents directly, because the summaries leave out the time stamps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "monitor.h"
#include "platform.h"
#include "test_support.h"
#include "time_stamp.h"
#include "xml_tags.h"

namespace {

// The same text fills both names, so a test that needs them to differ changes one afterwards.
Speaker seat(std::int64_t id, bool micOn, std::string seatName = "A05") {
  return {id, seatName, seatName, false, false, id * 10, micOn};
}

SpeakersResult good(std::vector<Speaker> speakers) {
  return speakers;
}

// Each frame summarised as "seat <Id> <MicrophoneActive> <Name>" or
// "discussion <Id>: <seat ids of the entries>", from its decoded document.
std::string summary(std::string_view frame) {
  // The type comes from the header and the document from the bytes after it, so a header that
  // disagrees with its document ends up as "unexpected".
  const std::uint32_t type = FrameHeader::decode(frame.data()).type;
  const std::string text = decodePayload(std::string(frame.substr(FrameHeader::kSize)));
  StartTags tags(text);
  if (type == 5 && tags.next("Seat")) {
    // Read before the scan moves on to SeatData, which carries the other two values.
    const auto id = tags.attribute("Id");
    std::optional<std::string> name, mic;
    if (tags.next("SeatData")) {
      name = tags.attribute("Name");
      mic = tags.attribute("MicrophoneActive");
    }
    // A missing attribute shows as "?", so the comparison fails with readable text instead of
    // reading an empty optional.
    return "seat " + id.value_or("?") + " " + mic.value_or("?") + " " + name.value_or("?");
  }
  if (type == 3 && tags.next("Discussion")) {
    // With no Seat entries the text ends at the colon, without a space: "discussion 71:".
    std::string out = "discussion " + tags.attribute("Id").value_or("?") + ":";
    while (tags.next("Seat"))
      out += " " + tags.attribute("Id").value_or("?");
    return out;
  }
  return "unexpected frame type " + std::to_string(type) + ": " + text;
}

// Feeds polls to a detector and records the frames of each poll.
class Monitor {
 public:
  std::vector<std::string> poll(const SpeakersResult& result) {
    const FrameBatch batch = detector_.process(result);
    std::vector<std::string> frames;
    for (std::size_t i = 0; i < batch.size(); ++i)
      frames.push_back(summary(batch.frame(i)));
    return frames;
  }

 private:
  ChangeDetector detector_;
};

using Frames = std::vector<std::string>;

}  // namespace

TEST(ChangeDetector, SendsOnlyChangesOfTheSimulatedSeat) {
  Monitor monitor;
  EXPECT_EQ(monitor.poll(good({seat(3539, true)})),
            (Frames{"seat 3539 true A05", "discussion 71: 3539"}));
  EXPECT_EQ(monitor.poll(good({seat(3539, true)})), Frames{});
  EXPECT_EQ(monitor.poll(good({seat(3539, false)})),
            (Frames{"seat 3539 false A05", "discussion 71:"}));
  EXPECT_EQ(monitor.poll(good({seat(3539, false)})), Frames{});
  EXPECT_EQ(monitor.poll(good({seat(3539, true)})),
            (Frames{"seat 3539 true A05", "discussion 71: 3539"}));
}

TEST(ChangeDetector, AnyOtherFieldChangeSendsOnlyTheDiscussion) {
  Monitor monitor;
  monitor.poll(good({seat(1, true)}));
  Speaker changed = seat(1, true);
  changed.SeatName = "B07";
  EXPECT_EQ(monitor.poll(good({changed})), Frames{"discussion 71: 1"});
  // The unary plus turns each lambda into a plain function pointer; without it the list would hold
  // three different types and not compile.
  for (auto mutate : {+[](Speaker& s) { s.Name = "Chair"; }, +[](Speaker& s) { s.Prio = true; },
                      +[](Speaker& s) { s.PrioOn = true; }}) {
    // The changes add up on one record, so each poll differs from the one before in a single
    // field.
    mutate(changed);
    EXPECT_EQ(monitor.poll(good({changed})), Frames{"discussion 71: 1"});
  }
}

TEST(ChangeDetector, SeatLeavingWithMicrophoneOnIsSwitchedOffFromItsLastRecord) {
  Monitor monitor;
  monitor.poll(good({seat(1, true, "Old"), seat(2, true)}));
  // The new list has no record of seat 1, so the name "Old" can only come from the previous poll.
  EXPECT_EQ(monitor.poll(good({seat(2, true)})), (Frames{"seat 1 false Old", "discussion 71: 2"}));
  EXPECT_EQ(monitor.poll(good({seat(2, true)})), Frames{});
  // The microphone was on when seat 1 left, yet its return counts as switching on: leaving cleared
  // that state. The discussion follows the list's order, 2 before 1.
  EXPECT_EQ(monitor.poll(good({seat(2, true), seat(1, true, "New")})),
            (Frames{"seat 1 true New", "discussion 71: 2 1"}));
}

// Seats that leave together are switched off in the order of the list they
// left, so that one scenario always gives the same frames, and from their
// first record there.
TEST(ChangeDetector, SeatsLeavingTogetherAreSwitchedOffInTheOrderOfTheirList) {
  Monitor monitor;
  // Neither ascending nor descending, so frames sent in order of Id would fail.
  const std::vector<std::int64_t> ids{100, 7, 55, 3, 999, 42, 8, 61, 12345, 2};
  std::vector<Speaker> all;
  for (const std::int64_t id : ids)
    all.push_back(seat(id, true, "S" + std::to_string(id)));
  // Seat 55 must still be switched off in third place and as "S55", not under this later name.
  all.push_back(seat(55, true, "second record"));
  monitor.poll(good(all));
  Frames expected;
  for (const std::int64_t id : ids)
    expected.push_back("seat " + std::to_string(id) + " false S" + std::to_string(id));
  expected.push_back("discussion 71:");
  EXPECT_EQ(monitor.poll(good({})), expected);
}

TEST(ChangeDetector, SeatLeavingWithMicrophoneOffSendsNoSeatFrame) {
  Monitor monitor;
  monitor.poll(good({seat(1, false), seat(2, true)}));
  // The active seats are the same as before, but the list itself changed, and that is enough for a
  // discussion.
  EXPECT_EQ(monitor.poll(good({seat(2, true)})), Frames{"discussion 71: 2"});
}

TEST(ChangeDetector, RecordsWithTheSameSeatAreComparedOneAfterTheOther) {
  Monitor monitor;
  // The second record is compared with the first, hence on and then off. The discussion still
  // lists seat 1, whose first record is on.
  EXPECT_EQ(monitor.poll(good({seat(1, true), seat(1, false)})),
            (Frames{"seat 1 true A05", "seat 1 false A05", "discussion 71: 1"}));
  // The last record left the seat off, so no seat frame follows; the first record's change alone
  // brings the discussion.
  EXPECT_EQ(monitor.poll(good({seat(1, false), seat(1, false)})), Frames{"discussion 71:"});
}

TEST(ChangeDetector, EmptyFirstPollSendsOneEmptyDiscussion) {
  Monitor monitor;
  // An empty list still differs from having had no poll at all; the second one is equal to the
  // first and sends nothing.
  EXPECT_EQ(monitor.poll(good({})), Frames{"discussion 71:"});
  EXPECT_EQ(monitor.poll(good({})), Frames{});
}

TEST(ChangeDetector, SourceFailureSendsTheFailureDocumentEachTimeAndKeepsTheState) {
  LogCapture log;
  Monitor monitor;
  monitor.poll(good({seat(1, true)}));
  const SpeakersResult failure =
      Error{"read speakers", std::make_error_code(std::errc::host_unreachable)};
  EXPECT_EQ(monitor.poll(failure), Frames{"discussion 80:"});
  EXPECT_EQ(monitor.poll(failure), Frames{"discussion 80:"});
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>(2, "⚠️ Cannot fetch speakers data: read speakers: " +
                                             errorText(failure.error().code))));
  // Equal to the last good list, so nothing is sent: the failures in between neither cleared nor
  // replaced it.
  EXPECT_EQ(monitor.poll(good({seat(1, true)})), Frames{});
  EXPECT_EQ(monitor.poll(good({seat(1, false)})), (Frames{"seat 1 false A05", "discussion 71:"}));
}

// A poll's frames go out together, so each document reads the clock as it
// is built: every one carries a time of that poll, none the stamp it was
// built with, and in the order they were built.
TEST(ChangeDetector, EachDocumentIsStampedAsItIsBuilt) {
  // Stamps are compared as text, which follows time only while the UTC offset stays the same.
  const auto stampOf = [](std::chrono::system_clock::time_point when) {
    return formatTimeStamp(when, utcOffset(when));
  };
  ChangeDetector detector;
  const std::string before = stampOf(std::chrono::system_clock::now());
  const FrameBatch frames = detector.process(good({seat(1, true), seat(2, true)}));
  const std::string after = stampOf(std::chrono::system_clock::now());
  // Two seat frames and one discussion.
  ASSERT_EQ(frames.size(), 3u);
  std::vector<std::string> stamps;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string text = decodePayload(std::string(frames.frame(i).substr(FrameHeader::kSize)));
    // A missing stamp becomes empty text, which sorts before any time and fails the lower bound.
    stamps.push_back(attributeOf(text, "TimeStamp").value_or(""));
    EXPECT_GE(stamps.back(), before) << i;
    EXPECT_LE(stamps.back(), after) << i;
  }
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
}
