// A meeting written as the documents a client receives, for the report's
// tests: each at a time in seconds from 10:00 local time, taken into a
// RecordKeeper, and the record's times read back in the same seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "record.h"
#include "time_stamp.h"
#include "utf16.h"

namespace meeting {

inline const std::chrono::sys_seconds kStart =
    std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} +
    std::chrono::hours{9};  // 10:00+01:00

// The time stamp `seconds` after the start, written with `offset`.
inline std::string stamp(double seconds, std::chrono::minutes offset = std::chrono::hours{1}) {
  const auto when = kStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                 std::chrono::duration<double>(seconds));
  return formatTimeStamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(when),
                         offset);
}

// The documents as the protocol writes them, from its text here rather than
// the server's code.
inline std::string root(const std::string& element, const std::string& stamp) {
  return R"(<?xml version="1.0" encoding="utf-8"?><)" + element +
         R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" Version="1" TimeStamp=")" +
         stamp + "\" ";
}
inline std::string seatDocument(const std::string& stamp, std::int64_t id, const std::string& name,
                                bool on) {
  return root("SeatActivity", stamp) + R"(Topic="Seat" Type="SeatUpdated"><Seat Id=")" +
         std::to_string(id) + R"("><SeatData Name=")" + name + R"(" MicrophoneActive=")" +
         (on ? "true" : "false") +
         R"(" SeatType="Delegate" IsSpecialStation="false" /><Participant Id="0"><ParticipantData Present="false" VotingWeight="1" VotingAuthorisation="true" MicrophoneAuthorisation="true" FirstName="" MiddleName="" LastName=")" +
         name +
         R"(" Title="" Country="" RemainingSpeechTime="-1" SpeechTimerOnHold="false" /></Participant><IsReposnding>false</IsReposnding></Seat></SeatActivity>)";
}
inline std::string listDocument(const std::string& stamp, const std::vector<std::int64_t>& ids) {
  std::string text =
      root("DiscussionActivity", stamp) +
      R"(Topic="Discussion" Type="ActiveListUpdated"><Discussion Id="71"><ActiveList>)";
  if (!ids.empty()) {
    text += "<Participants>";
    for (const std::int64_t id : ids) {
      text +=
          R"(<ParticipantContainer Id="0"><Seat Id=")" + std::to_string(id) +
          R"("><SeatData Name="S)" + std::to_string(id) +
          R"(" MicrophoneActive="true" SeatType="Delegate" IsSpecialStation="false" /><IsReposnding>false</IsReposnding></Seat></ParticipantContainer>)";
    }
    text += "</Participants>";
  }
  return text + "</ActiveList></Discussion></DiscussionActivity>";
}
inline std::string failureDocument(const std::string& stamp) {
  return root("DiscussionActivity", stamp) +
         R"(Topic="Discussion" Type="ActiveListUpdated"><Discussion Id="80"><ActiveList><Participants></Participants></ActiveList></Discussion></DiscussionActivity>)";
}

// A keeper fed documents at times in seconds from the start; seats are
// named S<id>.
struct Meeting {
  RecordKeeper keeper;
  std::vector<std::string> notes;

  void take(std::uint32_t type, const std::string& document) {
    if (auto said = keeper.take(type, toUTF16LEString(document)))
      notes.push_back(*said);
  }
  void seat(double t, std::int64_t id, bool on) {
    take(5, seatDocument(stamp(t), id, "S" + std::to_string(id), on));
  }
  void list(double t, const std::vector<std::int64_t>& ids) {
    take(3, listDocument(stamp(t), ids));
  }
  void failure(double t) { take(3, failureDocument(stamp(t))); }
  // One poll's change of one seat: its notification, then the list.
  void poll(double t, std::int64_t id, bool on, const std::vector<std::int64_t>& ids) {
    seat(t, id, on);
    list(t + 0.001, ids);
  }
};

// The record's clock as seconds from the start.
inline double seconds(std::int64_t at) {
  const std::int64_t start = std::chrono::duration_cast<Ticks>(kStart.time_since_epoch()).count();
  return static_cast<double>(at - start) / static_cast<double>(kTicksPerSecond);
}
inline std::int64_t at(double seconds) {
  return std::chrono::duration_cast<Ticks>(kStart.time_since_epoch()).count() +
         static_cast<std::int64_t>(seconds * static_cast<double>(kTicksPerSecond) + 0.5);
}

}  // namespace meeting
