// The largest documents a frame may carry (kMaxPayloadBytes of UTF-16),
// filled two ways: one seat whose name takes it all, and an active list of
// as many speakers as fit. What a reader that is not linear in its input
// takes minutes over. For the tests and seatcast-web-bench.
#pragma once

#include <cstddef>
#include <string>

#include "frame.h"

namespace largest {

// ASCII text of this many characters or fewer fits a frame in UTF-16,
// after its byte-order mark.
inline constexpr std::size_t kCharacters = (kMaxPayloadBytes - 2) / 2;

// A seat document whose name is `unit` repeated as often as the frame
// holds, ended by `last`; the name as it stands in the document, through
// `name`. Units such as "&" or "&amp" (a reference without its end) are
// the worst a reader of references meets.
inline std::string seatDocument(const std::string& unit, const std::string& last = "",
                                std::string* name = nullptr) {
  const std::string head =
      R"(<?xml version="1.0" encoding="utf-8"?><SeatActivity Version="1" Topic="Seat" Type="SeatUpdated"><Seat Id="3539"><SeatData Name=")";
  const std::string tail = R"(" MicrophoneActive="true" /></Seat></SeatActivity>)";
  const std::size_t room = kCharacters - head.size() - tail.size() - last.size();
  std::string filled;
  filled.reserve(room + last.size());
  for (std::size_t i = 0; i < room / unit.size(); ++i)
    filled += unit;
  filled += last;
  if (name != nullptr)
    *name = filled;
  return head + filled + tail;
}

// A discussion document listing seats 1, 2, ... as speakers (named "S1",
// "S2", ..., the last one `lastName`) until the document fills a frame;
// how many, through `count`.
inline std::string speakersDocument(const std::string& lastName, std::size_t* count = nullptr) {
  const std::string head =
      R"(<?xml version="1.0" encoding="utf-8"?><DiscussionActivity><Discussion Id="71"><ActiveList><Participants>)";
  const std::string tail = "</Participants></ActiveList></Discussion></DiscussionActivity>";
  const auto speaker = [](std::size_t id, const std::string& name) {
    return R"(<ParticipantContainer Id="1"><Seat Id=")" + std::to_string(id) +
           R"("><SeatData Name=")" + name +
           R"(" MicrophoneActive="true" /></Seat></ParticipantContainer>)";
  };
  std::string document = head;
  std::size_t n = 0;
  for (;;) {
    const std::string next = speaker(n + 1, "S" + std::to_string(n + 1));
    const std::string last = speaker(n + 2, lastName);
    if (document.size() + next.size() + last.size() + tail.size() > kCharacters)
      break;
    document += next;
    ++n;
  }
  document += speaker(n + 1, lastName) + tail;
  if (count != nullptr)
    *count = n + 1;
  return document;
}

}  // namespace largest
