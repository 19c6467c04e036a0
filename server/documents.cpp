#include "documents.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <utility>

#include "log.h"
#include "platform.h"
#include "time_stamp.h"
#include "utf16.h"

namespace {

constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="utf-8"?>)";
constexpr std::string_view kNamespaces = R"( xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")"
                                         R"( xmlns:xsd="http://www.w3.org/2001/XMLSchema")";

// Characters XML 1.0 cannot carry (C0 controls but tab, line feed and
// carriage return; U+FFFE and U+FFFF) go out as U+FFFD, since a document
// holding one no longer parses anywhere; the first one this process meets is
// reported, once, whichever source named it.
// The name itself is not printed: the character could be one a terminal
// obeys.
void reportUncarriable(char32_t character) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true))
    return;
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(character));
  logLine(std::string("⚠️ A name holds ") + code +
          ", which XML cannot carry: sent as U+FFFD (said once; later ones are replaced too)");
}

// Writes `value` as an attribute's text. Markup characters would break the
// document, and tab, line feed and carriage return would reach a parser as
// blanks (attribute values are normalised), so all of them go as
// references: any parser gives the name back as it was. The simulated seat's
// name has none, so its documents are unchanged by this; names from other
// sources (seatcast-play's scenarios) may have them.
void appendEscaped(std::string& out, std::string_view value) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      case '\t':
        out += "&#9;";
        continue;
      case '\n':
        out += "&#10;";
        continue;
      case '\r':
        out += "&#13;";
        continue;
      default:
        break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      reportUncarriable(byte);
      out += kReplacement;
      continue;
    }
    // U+FFFE and U+FFFF, EF BF BE and EF BF BF in UTF-8. (Other bytes that
    // are not UTF-8 become U+FFFD on the way to UTF-16.)
    if (byte == 0xEF && value.substr(i + 1, 1) == "\xBF" && i + 2 < value.size() &&
        (value[i + 2] == '\xBE' || value[i + 2] == '\xBF')) {
      reportUncarriable(value[i + 2] == '\xBE' ? 0xFFFE : 0xFFFF);
      out += kReplacement;
      i += 2;
      continue;
    }
    out += c;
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

// The element's name is misspelt on purpose: it is the name peers parse.
constexpr std::string_view kNotResponding = "<IsReposnding>false</IsReposnding>";

std::string discussionRoot(std::string_view timeStamp) {
  std::string out;
  root(out, "DiscussionActivity", timeStamp, "Discussion", "ActiveListUpdated");
  return out;
}

constexpr std::string_view kDiscussionEnd = "</Discussion></DiscussionActivity>";

// Every document reads the clock, and the system's current offset from UTC,
// as it gets its time stamp. Documents are stamped on more than one thread
// (seatcast-play makes its malformed frames on the I/O thread while the
// monitoring thread stamps the others), and reading the offset re-reads the
// system's time zone setting, which the C library's functions for it
// (tzset) do not promise to do safely on two threads at once: one at a
// time.
std::string now() {
  static std::mutex reading;
  const std::lock_guard guard(reading);
  const auto when = std::chrono::system_clock::now();
  return formatTimeStamp(when, utcOffset(when));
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

namespace {

// What a document is built with, to be stamped when it goes out: as long as
// every time stamp (YYYY-MM-DDThh:mm:ss.fffffff+hh:mm).
constexpr std::string_view kUnstamped = "0000-00-00T00:00:00.0000000+00:00";

std::atomic<std::uint64_t> built{0};

}  // namespace

Notification Notification::seat(const Speaker& speaker, bool micState) {
  return Notification(MessageType::Seat, seatXMLText(speaker, micState, kUnstamped));
}

Notification Notification::discussion(const std::vector<Speaker>& speakers) {
  return Notification(MessageType::Discussion, discussionXMLText(speakers, kUnstamped));
}

Notification Notification::failure() {
  return Notification(MessageType::Discussion, emptyXMLText(kUnstamped));
}

Notification::Notification(MessageType type, const std::string& text)
    : type_(type), payloadBytes_(utf16LEStringBytes(text)) {
  built.fetch_add(1, std::memory_order_relaxed);
  if (payloadBytes_ > kMaxPayloadBytes)
    return;
  // The root element's attributes come before any name, and everything
  // before the stamp is ASCII: one code unit a byte, after the mark.
  const std::size_t at = text.find(kUnstamped);
  stampAt_ = FrameHeader::kSize + 2 + 2 * at;
  const auto header =
      FrameHeader{static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(payloadBytes_)}
          .encode();
  frame_.reserve(header.size() + payloadBytes_);
  frame_.append(header.data(), header.size());
  frame_ += toUTF16LEString(text);
}

std::uint64_t notificationsBuilt() {
  return built.load(std::memory_order_relaxed);
}

std::optional<Error> Notification::fault() const {
  if (payloadBytes_ <= kMaxPayloadBytes)
    return std::nullopt;
  // As the frame builder names it.
  return Error{"frame " + std::to_string(payloadBytes_) + " payload bytes",
               FrameError::PayloadTooLarge};
}

std::string_view Notification::stamp() {
  const std::string stamp = now();
  if (stamp.size() != kUnstamped.size()) {
    // Only after the year 9999: the frame grows with the stamp.
    std::string units;
    for (const char c : stamp) {
      units += c;
      units += '\0';
    }
    frame_.replace(stampAt_, 2 * kUnstamped.size(), units);
    const auto header = FrameHeader{static_cast<std::uint32_t>(type_),
                                    static_cast<std::uint32_t>(frame_.size() - FrameHeader::kSize)}
                            .encode();
    frame_.replace(0, header.size(), header.data(), header.size());
    return frame_;
  }
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    frame_[stampAt_ + 2 * i] = stamp[i];
    frame_[stampAt_ + 2 * i + 1] = '\0';
  }
  return frame_;
}

void PreparedDocuments::addSeat(const Speaker& speaker, bool micState, Notification document) {
  seats_.emplace(speaker.ID,
                 Seat{speaker.SeatName, speaker.ParticipantID, micState, std::move(document)});
}

void PreparedDocuments::setDiscussion(Notification document) {
  discussion_ = std::move(document);
}

std::optional<Notification> PreparedDocuments::takeSeat(const Speaker& speaker, bool micState) {
  auto [first, last] = seats_.equal_range(speaker.ID);
  for (auto it = first; it != last; ++it) {
    if (it->second.micState == micState && it->second.participant == speaker.ParticipantID &&
        it->second.seatName == speaker.SeatName) {
      std::optional<Notification> document = std::move(it->second.document);
      seats_.erase(it);
      return document;
    }
  }
  return std::nullopt;
}

std::optional<Notification> PreparedDocuments::takeDiscussion() {
  return std::exchange(discussion_, std::nullopt);
}
