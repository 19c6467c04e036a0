// The report's arithmetic: each person's totals, the meeting's time with
// one, two or no microphones on and unknown, and a record cut to a part.
#include <gtest/gtest.h>

#include "meeting.h"
#include "report.h"

namespace {

using meeting::Meeting;

constexpr std::int64_t A = 3539, B = 4120, C = 5000;

double seconds(std::int64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(kTicksPerSecond);
}

// A 0-6, B 3-9 and again 12-14, C 13-20 in the middle of a failure from 16
// to 18.5: the record runs from 0 to 20.001.
MeetingRecord overlappingMeeting() {
  Meeting m;
  m.poll(0, A, true, {A});
  m.poll(3, B, true, {A, B});
  m.poll(6, A, false, {B});
  m.poll(9, B, false, {});
  m.poll(12, B, true, {B});
  m.poll(13, C, true, {B, C});
  m.poll(14, B, false, {C});
  m.failure(16);
  m.poll(20, C, false, {});
  return m.keeper.record();
}

}  // namespace

TEST(Report, AddsUpEachPersonAndTheMeeting) {
  const Names names{{A, {"Ada Byron", "Rapporteur"}}, {B, {"Grace Hopper", ""}}};
  const Report report = makeReport(overlappingMeeting(), names);
  EXPECT_NEAR(seconds(report.ticks()), 20.001, 1e-6);
  // One or more on: 0-9, 12-16, 18.5-20; two at once: 3-6, 13-14.
  EXPECT_NEAR(seconds(report.speaking), 9 + 4 + 1.5, 1e-6);
  EXPECT_NEAR(seconds(report.overlap), 3 + 1, 1e-6);
  EXPECT_NEAR(seconds(report.unknown), 2.5, 1e-6);
  EXPECT_NEAR(seconds(report.silent), 20.001 - 14.5 - 2.5, 1e-6);
  EXPECT_EQ(report.speaking + report.silent + report.unknown, report.ticks());

  ASSERT_EQ(report.people.size(), 3u);
  const PersonTotals& b = report.people[0];  // 6 + 2 s, the most
  EXPECT_EQ(b.seat, B);
  EXPECT_EQ(b.name, "Grace Hopper");
  EXPECT_EQ(b.role, std::nullopt);  // an empty role is none
  EXPECT_EQ(b.seatName, "S4120");
  EXPECT_EQ(b.interventions, 2u);
  EXPECT_NEAR(seconds(b.ticks), 8, 1e-6);
  EXPECT_NEAR(seconds(b.longest), 6, 1e-6);
  const PersonTotals& a = report.people[1];
  EXPECT_EQ(a.name, "Ada Byron");
  EXPECT_EQ(a.role, "Rapporteur");
  EXPECT_NEAR(seconds(a.ticks), 6, 1e-6);
  const PersonTotals& c = report.people[2];  // no names: the seat's name
  EXPECT_EQ(c.name, "S5000");
  EXPECT_EQ(c.interventions, 2u);  // 13-16, open at its end, and 18.5-20
  EXPECT_NEAR(seconds(c.ticks), 3 + 1.5, 1e-6);
  EXPECT_NEAR(a.share + b.share + c.share, 1, 1e-12);
  EXPECT_NEAR(b.share, 8 / 18.5, 1e-9);

  ASSERT_EQ(report.interventions.size(), 5u);
  EXPECT_EQ(report.interventions[0].name, "Ada Byron");
  EXPECT_NEAR(meeting::seconds(report.interventions[4].from.at), 18.5, 1e-6);
  EXPECT_TRUE(report.interventions[4].openStart);
}

// Cut to 4 to 13.5: what runs past the cut ends there, open; the totals
// are those of the part.
TEST(Report, ACutEndsWhatRunsPastIt) {
  const Report report = makeReport(overlappingMeeting(), {}, {meeting::at(4), meeting::at(13.5)});
  EXPECT_EQ(report.from.stamp, meeting::stamp(4));
  EXPECT_EQ(report.to.stamp, meeting::stamp(13.5));
  ASSERT_EQ(report.interventions.size(), 4u);
  EXPECT_EQ(report.interventions[0].seat, A);
  EXPECT_TRUE(report.interventions[0].openStart);
  EXPECT_FALSE(report.interventions[0].openEnd);
  EXPECT_NEAR(seconds(report.interventions[0].ticks()), 2, 1e-6);
  EXPECT_EQ(report.interventions[3].seat, C);
  EXPECT_TRUE(report.interventions[3].openEnd);
  EXPECT_EQ(report.interventions[3].to.stamp, meeting::stamp(13.5));
  // 4-9 and 12-13.5 speaking, 4-6 and 13-13.5 two at once, no unknown.
  EXPECT_NEAR(seconds(report.speaking), 5 + 1.5, 1e-6);
  EXPECT_NEAR(seconds(report.overlap), 2 + 0.5, 1e-6);
  EXPECT_EQ(report.unknown, 0);
  EXPECT_NEAR(seconds(report.silent), 3, 1e-6);
  // A cut inside the failure keeps only that part of it.
  const Report failing = makeReport(overlappingMeeting(), {}, {meeting::at(17), std::nullopt});
  ASSERT_EQ(failing.unknownSpans.size(), 1u);
  EXPECT_NEAR(seconds(failing.unknown), 1.5, 1e-6);
}
