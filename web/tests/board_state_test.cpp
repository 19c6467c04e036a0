// The board's JSON: what the status says for each link and source, and
// what is known before any discussion document.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "board_state.h"
#include "frame.h"
#include "largest_documents.h"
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

// A failing source is well again once its failure documents have stopped
// (StreamState::kSourceWellAfter), counted only while the stream is
// followed: time without it is not time in which none came. The clock is
// the test's.
TEST(BoardState, AFailingSourceHealsOnlyWhileTheStreamIsFollowed) {
  using namespace std::chrono_literals;
  const auto start = BoardState::Clock::time_point{} + 1h;
  const auto heldFor = StreamState::kSourceWellAfter;
  const auto status = [](const BoardState& board) {
    const auto state = nlohmann::json::parse(board.json());
    return state["status"].get<std::string>() + (state["source_failing"] ? ", failing" : "");
  };
  BoardState board;
  board.setLink(BoardState::Link::Connected, "here");
  ASSERT_TRUE(*board.apply(frame(MessageType::Discussion, kFailure), start));
  EXPECT_EQ(status(board), "source failing, failing");
  EXPECT_EQ(board.changesAt(), start + heldFor);

  // Lost before the time: the source stays failing, as last known.
  board.setLink(BoardState::Link::Reconnecting, "gone");
  EXPECT_EQ(board.changesAt(), std::nullopt);
  EXPECT_FALSE(board.advance(start + 1min));
  EXPECT_EQ(status(board), "reconnecting, failing");

  // Back: the new stream has the whole time to say it still fails.
  board.reconnected(start + 1min);
  board.setLink(BoardState::Link::Connected, "here");
  EXPECT_EQ(status(board), "source failing, failing");
  EXPECT_EQ(board.changesAt(), start + 1min + heldFor);
  EXPECT_FALSE(board.advance(start + 1min + heldFor - 1ms));
  EXPECT_TRUE(board.advance(start + 1min + heldFor));
  EXPECT_EQ(status(board), "connected");
  EXPECT_EQ(board.changesAt(), std::nullopt);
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

// A document that fails part-way, after its time stamp and a participant
// that would turn a microphone on, leaves the board's JSON as it was.
TEST(BoardState, ADocumentThatFailsPartWayChangesNothingShown) {
  BoardState board;
  ASSERT_TRUE(
      board
          .apply(frame(MessageType::Seat, R"(<SeatActivity TimeStamp="T1"><Seat Id="7">)"
                                          R"(<SeatData Name="A05" MicrophoneActive="false" />)"
                                          R"(</Seat></SeatActivity>)"))
          .ok());
  ASSERT_TRUE(board.apply(frame(MessageType::Discussion, kNobody)).ok());
  const std::string before = board.json();
  const Result<bool> changed = board.apply(frame(
      MessageType::Discussion,
      R"(<DiscussionActivity TimeStamp="T2"><Discussion Id="71"><ActiveList><Participants>)"
      R"(<ParticipantContainer><Seat Id="7"><SeatData Name="A05" /></Seat></ParticipantContainer>)"
      R"(<ParticipantContainer><Seat Id="x" /></ParticipantContainer>)"));
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().operation, "unreadable document: a participant without its seat");
  EXPECT_EQ(board.json(), before);
}

// The largest frames the stream may carry, read whole: every speaker of a
// full active list, and a name as long as a frame allows. In linear time:
// a reader that went over its input again for each speaker or character
// would take minutes here.
TEST(BoardState, ReadsTheLargestFramesWhole) {
  std::size_t count = 0;
  const std::string speakers = largest::speakersDocument("Last", &count);
  BoardState board;
  ASSERT_TRUE(*board.apply(frame(MessageType::Discussion, speakers)));
  auto state = nlohmann::json::parse(board.json());
  ASSERT_EQ(state["speaking"].size(), count);
  EXPECT_GT(count, 50'000u);
  EXPECT_EQ(state["speaking"][0]["name"], "S1");
  EXPECT_EQ(state["speaking"][count - 1]["name"], "Last");
  EXPECT_EQ(state["seats"].size(), count);

  // Names as long as a frame allows, of what a reader of references finds
  // hardest: every '&' may start one.
  struct Case {
    std::string unit;
    std::string decoded;  // what each unit stands for
  };
  const Case cases[] = {{"n", "n"}, {"&", "&"}, {"&amp", "&amp"}, {"&#x", "&#x"}, {"&amp;", "&"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unit);
    std::string name;
    BoardState named;
    ASSERT_TRUE(*named.apply(frame(MessageType::Seat, largest::seatDocument(c.unit, "", &name))));
    state = nlohmann::json::parse(named.json());
    const auto seat = std::find_if(state["seats"].begin(), state["seats"].end(),
                                   [](const nlohmann::json& s) { return s["id"] == "3539"; });
    ASSERT_NE(seat, state["seats"].end());
    const std::string shown = (*seat)["name"];
    const std::size_t units = name.size() / c.unit.size();
    ASSERT_EQ(shown.size(), units * c.decoded.size());
    EXPECT_EQ(shown.substr(0, 2 * c.decoded.size()), c.decoded + c.decoded);
  }
}

}  // namespace
