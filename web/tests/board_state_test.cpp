// The board's JSON: what the status says for each link and source, and
// what is known before any discussion document.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "board_state.h"
#include "frame.h"
#include "utf16.h"

namespace {

// Encodes the text as UTF-16LE because apply() decodes its payload from that.
DecodedFrame frame(MessageType type, const std::string& document) {
  return {static_cast<std::uint32_t>(type), toUTF16LEString(document), 0};
}

// An empty Participants element is what marks a failing source; kNobody has no such element and
// means that nobody speaks.
const std::string kFailure =
    R"(<DiscussionActivity TimeStamp="T2"><Discussion Id="80"><ActiveList><Participants></Participants></ActiveList></Discussion></DiscussionActivity>)";
const std::string kNobody =
    R"(<DiscussionActivity TimeStamp="T1"><Discussion Id="71"><ActiveList></ActiveList></Discussion></DiscussionActivity>)";

TEST(BoardState, StatusNamesTheLinkAndTheSource) {
  struct Case {
    BoardState::Link link;
    bool failing;
    const char* status;
  };
  // The failure flag changes the status only while connected: the last case is failing yet says
  // "reconnecting", and source_failing stays true beside it.
  const Case cases[] = {
      {BoardState::Link::Connecting, false, "connecting"},
      {BoardState::Link::Connected, false, "connected"},
      {BoardState::Link::Connected, true, "source failing"},
      {BoardState::Link::Reconnecting, true, "reconnecting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    BoardState board;
    ASSERT_TRUE(board.apply(frame(MessageType::Discussion, c.failing ? kFailure : kNobody)).ok());
    board.setLink(c.link, "why");
    const auto state = nlohmann::json::parse(board.json());
    EXPECT_EQ(state["status"], c.status);
    EXPECT_EQ(state["source_failing"], c.failing);
  }
}

// null and [] are kept apart: the active list is not known yet, while the seats are simply none so
// far.
TEST(BoardState, KnowsNothingBeforeTheFirstDocuments) {
  const auto state = nlohmann::json::parse(BoardState().json());
  EXPECT_EQ(state["speaking"], nullptr);
  EXPECT_EQ(state["seats"], nlohmann::json::array());
  EXPECT_EQ(state["last_document"], nullptr);
}

TEST(BoardState, EachNewDocumentTimeIsAChange) {
  BoardState board;
  EXPECT_TRUE(*board.apply(frame(MessageType::Discussion, kFailure)));
  std::string again = kFailure;
  // Only the time differs, T3 for T2, so the change reported comes from the stamp alone. Sent once
  // more with T3, nothing is new and the result is false.
  again.replace(again.find("T2"), 2, "T3");
  EXPECT_TRUE(*board.apply(frame(MessageType::Discussion, again)))
      << "the failure document repeats, each with its time";
  EXPECT_FALSE(*board.apply(frame(MessageType::Discussion, again)));
  // A document without its Seat is an error and not "no change", so this looks at ok() and not at
  // the value.
  EXPECT_FALSE(board.apply(frame(MessageType::Seat, "<SeatActivity/>")).ok());
}

}  // namespace
