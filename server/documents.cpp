#include "documents.h"

#include <cstdio>
#include <cstdlib>

#include "frame.h"
#include "platform.h"

namespace {

constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="utf-8"?>)";
constexpr std::string_view kNamespaces = R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")"
                                         R"( xmlns:xsd="http://www.w3.org/2001/XMLSchema")";

// Markup characters in a value would break the document; the values this
// server sends contain none, so escaping them changes no byte it sends.
void appendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
}

// Appends ` name="value"`.
void attribute(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  appendEscaped(out, value);
  out += '"';
}

void attribute(std::string& out, std::string_view name, std::int64_t value) {
  attribute(out, name, std::to_string(value));
}

void attribute(std::string& out, std::string_view name, bool value) {
  attribute(out, name, std::string_view(value ? "true" : "false"));
}

void root(std::string& out, std::string_view element, std::string_view timeStamp,
          std::string_view topic, std::string_view type) {
  out += kDeclaration;
  out += '<';
  out += element;
  out += kNamespaces;
  attribute(out, "Version", std::string_view("1"));
  attribute(out, "TimeStamp", timeStamp);
  attribute(out, "Topic", topic);
  attribute(out, "Type", type);
  out += '>';
}

// <SeatData Name=".." MicrophoneActive=".." SeatType="Delegate" IsSpecialStation="false" />
void seatData(std::string& out, const Speaker& speaker, bool micState) {
  out += "<SeatData";
  attribute(out, "Name", speaker.SeatName);
  attribute(out, "MicrophoneActive", micState);
  attribute(out, "SeatType", std::string_view("Delegate"));
  attribute(out, "IsSpecialStation", false);
  out += " />";
}

constexpr std::string_view kNotResponding = "<IsReposnding>false</IsReposnding>";

std::string discussionRoot(std::string_view timeStamp) {
  std::string out;
  root(out, "DiscussionActivity", timeStamp, "Discussion", "ActiveListUpdated");
  return out;
}

constexpr std::string_view kDiscussionEnd = "</Discussion></DiscussionActivity>";

std::string now() {
  return formatTimeStamp(std::chrono::system_clock::now());
}

}  // namespace

std::string seatXMLText(const Speaker& speaker, bool micState, std::string_view timeStamp) {
  std::string out;
  root(out, "SeatActivity", timeStamp, "Seat", "SeatUpdated");
  out += "<Seat";
  attribute(out, "Id", speaker.ID);
  out += '>';
  seatData(out, speaker, micState);
  out += "<Participant";
  attribute(out, "Id", speaker.ParticipantID);
  out += "><ParticipantData";
  attribute(out, "Present", false);
  attribute(out, "VotingWeight", std::string_view("1"));
  attribute(out, "VotingAuthorisation", true);
  attribute(out, "MicrophoneAuthorisation", true);
  attribute(out, "FirstName", std::string_view(""));
  attribute(out, "MiddleName", std::string_view(""));
  attribute(out, "LastName", speaker.SeatName);
  attribute(out, "Title", std::string_view(""));
  attribute(out, "Country", std::string_view(""));
  attribute(out, "RemainingSpeechTime", std::string_view("-1"));
  attribute(out, "SpeechTimerOnHold", false);
  out += " /></Participant>";
  out += kNotResponding;
  out += "</Seat></SeatActivity>";
  return out;
}

std::string discussionXMLText(const std::vector<Speaker>& speakers, std::string_view timeStamp) {
  std::string participantsXML;
  bool hasMicOn = false;
  for (const Speaker& speaker : speakers) {
    if (!speaker.MicOn)
      continue;
    hasMicOn = true;
    participantsXML += "<ParticipantContainer";
    attribute(participantsXML, "Id", speaker.ParticipantID);
    participantsXML += "><Seat";
    attribute(participantsXML, "Id", speaker.ID);
    participantsXML += '>';
    seatData(participantsXML, speaker, true);
    participantsXML += kNotResponding;
    participantsXML += "</Seat></ParticipantContainer>";
  }

  std::string out = discussionRoot(timeStamp);
  out += R"(<Discussion Id="71"><ActiveList>)";
  if (hasMicOn) {
    out += "<Participants>";
    out += participantsXML;
    out += "</Participants>";
  }
  out += "</ActiveList>";
  out += kDiscussionEnd;
  return out;
}

std::string emptyXMLText(std::string_view timeStamp) {
  std::string out = discussionRoot(timeStamp);
  out += R"(<Discussion Id="80"><ActiveList><Participants></Participants></ActiveList>)";
  out += kDiscussionEnd;
  return out;
}

std::string generateSeatXML(const Speaker& speaker, bool micState) {
  return toUTF16LEString(seatXMLText(speaker, micState, now()));
}

std::string generateDiscussionXML(const std::vector<Speaker>& speakers) {
  return toUTF16LEString(discussionXMLText(speakers, now()));
}

std::string generateEmptyXML() {
  return toUTF16LEString(emptyXMLText(now()));
}

std::string formatTimeStamp(std::chrono::system_clock::time_point when) {
  return formatTimeStamp(when, utcOffset(when));
}

std::string formatTimeStamp(std::chrono::system_clock::time_point when,
                            std::chrono::seconds utcOffset) {
  using namespace std::chrono;
  using Ticks = duration<long long, std::ratio<1, 10'000'000>>;  // 100 ns
  const sys_seconds utcSeconds = floor<seconds>(when);
  const long long fraction = duration_cast<Ticks>(when - utcSeconds).count();
  const sys_seconds local = utcSeconds + utcOffset;
  const sys_days day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss time(local - day);
  const long offsetMinutes = static_cast<long>(std::abs(utcOffset.count()) / 60);

  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%07lld%c%02ld:%02ld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long>(time.seconds().count()), fraction,
                utcOffset.count() < 0 ? '-' : '+', offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

std::optional<double> parseTimeStamp(std::string_view stamp) {
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddddddsdd:dd";
  if (stamp.size() != shape.size())
    return std::nullopt;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = stamp[i];
    const bool ok = shape[i] == 'd'   ? (c >= '0' && c <= '9')
                    : shape[i] == 's' ? (c == '+' || c == '-')
                                      : c == shape[i];
    if (!ok)
      return std::nullopt;
  }
  auto number = [&](std::size_t at, std::size_t length) {
    long value = 0;
    for (std::size_t i = at; i < at + length; ++i)
      value = value * 10 + (stamp[i] - '0');
    return value;
  };
  using namespace std::chrono;
  const year_month_day day{year{static_cast<int>(number(0, 4))},
                           month{static_cast<unsigned>(number(5, 2))},
                           std::chrono::day{static_cast<unsigned>(number(8, 2))}};
  if (!day.ok())
    return std::nullopt;
  const long offsetMinutes = (stamp[27] == '-' ? -1 : 1) * (number(28, 2) * 60 + number(31, 2));
  const auto utc = sys_days{day} + hours{number(11, 2)} + minutes{number(14, 2)} +
                   std::chrono::seconds{number(17, 2)} - minutes{offsetMinutes};
  return static_cast<double>(utc.time_since_epoch().count()) +
         static_cast<double>(number(20, 7)) / 1e7;
}
