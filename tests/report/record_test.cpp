// What the record keeps of a stream: every intervention with its ends, and
// the time it cannot vouch for, meeting by meeting (times in seconds from
// 10:00, the documents' own time stamps).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>

#include "meeting.h"

namespace {

using meeting::Meeting;

struct Spoke {
  std::int64_t seat;
  double from, to;
  bool openStart = false, openEnd = false;
};
struct NotKnown {
  double from, to;
  Unknown why;
};

std::string show(const MeetingRecord& record) {
  std::ostringstream out;
  for (const Intervention& i : record.interventions) {
    out << "  seat " << i.seat << " " << (i.openStart ? "…" : "") << meeting::seconds(i.from.at)
        << " to " << meeting::seconds(i.to.at) << (i.openEnd ? "…" : "") << "\n";
  }
  for (const UnknownSpan& span : record.unknown) {
    out << "  unknown " << meeting::seconds(span.from.at) << " to " << meeting::seconds(span.to.at)
        << " " << unknownText(span.why) << "\n";
  }
  return out.str();
}

void expectRecord(const MeetingRecord& record, std::vector<Spoke> spoke,
                  const std::vector<NotKnown>& unknown) {
  SCOPED_TRACE("record:\n" + show(record));
  std::vector<Intervention> got = record.interventions;
  std::sort(got.begin(), got.end(), [](const Intervention& a, const Intervention& b) {
    return std::pair(a.from.at, a.seat) < std::pair(b.from.at, b.seat);
  });
  ASSERT_EQ(got.size(), spoke.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].seat, spoke[i].seat) << i;
    EXPECT_NEAR(meeting::seconds(got[i].from.at), spoke[i].from, 1e-6) << i;
    EXPECT_NEAR(meeting::seconds(got[i].to.at), spoke[i].to, 1e-6) << i;
    EXPECT_EQ(got[i].openStart, spoke[i].openStart) << i;
    EXPECT_EQ(got[i].openEnd, spoke[i].openEnd) << i;
  }
  ASSERT_EQ(record.unknown.size(), unknown.size());
  for (std::size_t i = 0; i < unknown.size(); ++i) {
    EXPECT_NEAR(meeting::seconds(record.unknown[i].from.at), unknown[i].from, 1e-6) << i;
    EXPECT_NEAR(meeting::seconds(record.unknown[i].to.at), unknown[i].to, 1e-6) << i;
    EXPECT_EQ(record.unknown[i].why, unknown[i].why) << i;
  }
}

constexpr std::int64_t A = 3539, B = 4120, C = 5000;

}  // namespace

// Meetings as a recording holds them: every frame from the first poll the
// listener saw.
TEST(Record, KeepsWhatTheDocumentsProve) {
  struct Case {
    const char* what;
    std::function<void(Meeting&)> meeting;
    std::vector<Spoke> spoke;
    std::vector<NotKnown> unknown;
  };
  const Case cases[] = {
      {"one speaker, the recording from the meeting's first poll (B appears, off)",
       [](Meeting& m) {
         m.seat(0, A, true);
         m.seat(0.0005, B, false);
         m.list(0.001, {A});
         m.poll(5, A, false, {});
       },
       {{A, 0, 5}},
       {}},
      {"two overlapping, and a seat that leaves the list while speaking",
       [](Meeting& m) {
         m.poll(0, A, true, {A});
         m.poll(3, B, true, {A, B});
         m.poll(6, A, false, {B});  // the "off" the server sends for a seat gone from the list
         m.poll(9, B, false, {});
       },
       {{A, 0, 6}, {B, 3, 9}},
       {}},
      {"a recording that starts while two speak: they began before it",
       [](Meeting& m) {
         m.list(0, {A, B});
         m.poll(4, A, false, {B});
       },
       {{A, 0, 4, true}, {B, 0, 4.001, true, true}},
       {}},
      {"the source fails mid-speech and comes back unchanged: well again 2.5 s after its last "
       "failure document",
       [](Meeting& m) {
         m.poll(0, A, true, {A});
         m.failure(3);
         m.failure(4);
         m.failure(5);
         m.poll(12, A, false, {});
       },
       {{A, 0, 3, false, true}, {A, 7.5, 12, true, false}},
       {{3, 7.5, Unknown::SourceFailing}}},
      {"the source fails and its first poll back says what changed meanwhile",
       [](Meeting& m) {
         m.poll(0, A, true, {A});
         m.failure(3);
         m.failure(4);
         m.seat(5, A, false);
         m.seat(5.0005, B, true);
         m.list(5.001, {B});
         m.poll(8, B, false, {});
       },
       {{A, 0, 3, false, true}, {B, 5, 8, true}},
       {{3, 5, Unknown::SourceFailing}}},
      {"frames went missing (a reconnect in the recording): A's off was never seen",
       [](Meeting& m) {
         m.poll(0, A, true, {A});
         m.poll(2, B, true, {A, B});
         m.poll(9, C, true, {B, C});  // A is not listed, with no "off" for it
         m.poll(12, B, false, {C});
       },
       {{A, 0, 2.001, false, true},
        {B, 2, 2.001, false, true},
        {B, 9.001, 12, true},
        {C, 9.001, 12.001, true, true}},
       {{2.001, 9.001, Unknown::FramesMissing}}},
      {"a frame that is not a document: the time to the next list is unknown",
       [](Meeting& m) {
         m.poll(0, A, true, {A});
         m.keeper.take(5, "not UTF-16");
         m.poll(4, B, true, {A, B});
         m.poll(6, A, false, {B});
       },
       {{A, 0, 0.001, false, true}, {A, 4.001, 6, true}, {B, 4.001, 6.001, true, true}},
       {{0.001, 4.001, Unknown::FramesMissing}}},
      {"the system's clock set back an hour mid-speech: the speech is in two parts",
       [](Meeting& m) {
         m.poll(0, A, true, {A});
         m.poll(10 - 3600, B, true, {A, B});  // B joins 10 s later, the clock an hour behind
         m.poll(20 - 3600, A, false, {B});
       },
       {{A, 0, 0.001, false, true}, {A, 0.001, 10.001, true}, {B, 0.001, 10.002, false, true}},
       {{0.001, 0.001, Unknown::ClockSetBack}}},
      {"no active list ever: nothing is known",
       [](Meeting& m) {
         m.seat(0, A, true);
         m.failure(1);
         m.failure(2);
       },
       {},
       {{0, 1, Unknown::NotYetKnown}, {1, 2, Unknown::SourceFailing}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Meeting m;
    c.meeting(m);
    expectRecord(m.keeper.record(), c.spoke, c.unknown);
  }
}

// A change of the system's time zone changes the documents' local times,
// not the instants: 10:00:00+01:00 to 09:30:00+00:00 is thirty minutes. So
// does midnight.
TEST(Record, CountsAcrossAZoneChangeAndMidnight) {
  Meeting m;
  m.take(5, meeting::seatDocument("2026-12-15T10:00:00.0000000+01:00", A, "A05", true));
  m.take(3, meeting::listDocument("2026-12-15T10:00:00.0010000+01:00", {A}));
  m.take(5, meeting::seatDocument("2026-12-15T09:30:00.0000000+00:00", A, "A05", false));
  m.take(3, meeting::listDocument("2026-12-15T09:30:00.0010000+00:00", {}));
  m.take(5, meeting::seatDocument("2026-12-15T23:50:00.0000000+00:00", B, "B07", true));
  m.take(3, meeting::listDocument("2026-12-15T23:50:00.0010000+00:00", {B}));
  m.take(5, meeting::seatDocument("2026-12-16T00:20:00.0000000+00:00", B, "B07", false));
  m.take(3, meeting::listDocument("2026-12-16T00:20:00.0010000+00:00", {}));
  EXPECT_TRUE(m.notes.empty());
  const MeetingRecord record = m.keeper.record();
  ASSERT_EQ(record.interventions.size(), 2u);
  EXPECT_EQ(record.interventions[0].ticks(), 30 * 60 * kTicksPerSecond);
  EXPECT_EQ(record.interventions[0].to.stamp, "2026-12-15T09:30:00.0000000+00:00");
  EXPECT_EQ(record.interventions[1].ticks(), 30 * 60 * kTicksPerSecond);
  EXPECT_TRUE(record.unknown.empty());
}

// A live follow knows when its stream went and came back. What the stream
// said before is not vouched for after; the first active list after the
// reconnect says what each seat has been since, as the server sends every
// change from then on. A seat first mentioned as switched off may have been
// speaking all along, so the time before its notification stays unknown.
TEST(Record, AReconnectOfALiveFollowIsUnknownUntilTheStreamSaysAgain) {
  Meeting m;
  m.poll(0, A, true, {A});
  m.keeper.lost(meeting::at(10));
  m.keeper.reconnected(meeting::at(12));
  m.poll(20, B, true, {A, B});  // A still listed: it has spoken since the reconnect
  m.poll(25, A, false, {B});
  m.keeper.lost(meeting::at(30));
  m.keeper.reconnected(meeting::at(31));
  m.poll(40, C, false, {B});  // C off: had it been speaking since 31?
  const MeetingRecord record = m.keeper.record(meeting::at(50));
  expectRecord(record,
               {{A, 0, 10, false, true},
                {A, 12, 25, true},
                {B, 20, 30, false, true},
                {B, 40, 50, true, true}},
               {{10, 12, Unknown::StreamLost}, {30, 40, Unknown::StreamLost}});
  // Until then, what was on is unknown, and nothing runs on.
  Meeting waiting;
  waiting.poll(0, A, true, {A});
  waiting.keeper.lost(meeting::at(10));
  waiting.keeper.reconnected(meeting::at(12));
  expectRecord(waiting.keeper.record(meeting::at(20)), {{A, 0, 10, false, true}},
               {{10, 20, Unknown::StreamLost}});
}

// What a reader is told of frames it cannot use, and that asking for the
// record leaves the keeper as it was (a follow asks again and again).
TEST(Record, NamesWhatItSkipsAndCanBeAskedAgain) {
  Meeting m;
  m.poll(0, A, true, {A});
  m.take(9, "anything");
  m.take(5, meeting::seatDocument("yesterday", A, "A05", false));
  m.take(3, R"(<?xml version="1.0"?><DiscussionActivity TimeStamp=")" + meeting::stamp(1) +
                R"("><Discussion Id="72"></Discussion></DiscussionActivity>)");
  ASSERT_EQ(m.notes.size(), 3u);
  EXPECT_EQ(m.notes[0], "a frame of unknown message type 9: skipped");
  EXPECT_EQ(m.notes[1],
            "an unreadable document (no readable TimeStamp): skipped; the time until the next "
            "active list is unknown");
  EXPECT_EQ(m.notes[2],
            "an unreadable document (a Discussion Id other than 71 or 80): skipped; the time "
            "until the next active list is unknown");
  // No list came to say what the unreadable ones changed.
  const MeetingRecord first = m.keeper.record(meeting::at(5));
  expectRecord(first, {{A, 0, 0.001, false, true}}, {{0.001, 5, Unknown::FramesMissing}});
  EXPECT_NEAR(meeting::seconds(first.to.at), 5, 1e-6);
  m.list(6, {A});
  expectRecord(m.keeper.record(), {{A, 0, 0.001, false, true}, {A, 6, 6, true, true}},
               {{0.001, 6, Unknown::FramesMissing}});
}
