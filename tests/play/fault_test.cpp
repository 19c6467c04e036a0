// The transport faults of seatcast-play as a client's socket sees them: the
// bytes that arrive, how they are cut, and when connecting is refused. Each
// run listens on a free port of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "documents.h"
#include "frame_decoder.h"
#include "net.h"
#include "test_support.h"
#include "time_stamp.h"
#include "utf16.h"

namespace {

// A folder of scenarios for one test, removed with it.
class ScenarioFolder {
 public:
  explicit ScenarioFolder(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() /
             ("play-faults-" + name + "-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~ScenarioFolder() { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& file, const std::string& steps, double end) {
    const std::string path = (dir_ / file).string();
    std::ofstream(path) << R"({"steps": [)" << steps << R"(], "end": )" << end << "}";
    return path;
  }

 private:
  std::filesystem::path dir_;
};

const std::string kA05On =
    R"({"at": 0, "speakers": [{"id": 3539, "name": "Ada", "seatName": "A05", "prio": false, )"
    R"("prioOn": false, "participantId": 17, "micOn": true}]})";
const Speaker kA05{3539, "Ada", "A05", false, false, 17, true};

PlayProcess play(const std::string& file) {
  return PlayProcess(SEATCAST_PLAY_EXE, {"--wait-clients", "1", file});
}

// Every byte until the server closes the connection, as the reads gave them.
// A read that gives nothing before its limit has met the end of the stream.
std::vector<std::string> readsUntilClosed(TestClient& client, std::chrono::milliseconds limit) {
  std::vector<std::string> reads;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto asked = std::chrono::steady_clock::now();
    std::string bytes = client.readSome(65536, 5s);
    if (bytes.empty()) {
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 4s) << "5 s without a byte, still open";
      break;
    }
    reads.push_back(std::move(bytes));
  }
  return reads;
}

std::string joined(const std::vector<std::string>& reads) {
  std::string all;
  for (const std::string& bytes : reads)
    all += bytes;
  return all;
}

// The frames at the start of `bytes`, and the error that ends them, if any.
struct Decoded {
  std::vector<DecodedFrame> frames;
  std::optional<Error> error;
  std::size_t used = 0;  // bytes of the whole frames
};
Decoded decode(const std::string& bytes) {
  Decoded decoded;
  FrameDecoder decoder;
  decoder.feed(bytes);
  decoded.error = decoder.drain([&decoded](DecodedFrame&& frame) {
    decoded.used = frame.offset + FrameHeader::kSize + frame.payload.size();
    decoded.frames.push_back(std::move(frame));
  });
  return decoded;
}

// The frame the server makes of `document` (UTF-8) with the time stamp
// the received `payload` carries.
std::string seatFrameLike(const std::string& payload, const Speaker& speaker, bool mic) {
  const std::string text = fromUTF16LEString(payload).utf8;
  const std::string stamp = attributeOf(text, "TimeStamp").value_or("");
  return *frameMessage(MessageType::Seat, toUTF16LEString(seatXMLText(speaker, mic, stamp)));
}

}  // namespace

// A split frame arrives in pieces; joined, the pieces are the frames
// seatcast would send, and nothing else.
TEST(PlayFaults, SplitFramesArriveInPiecesAndJoinToTheWholeFrames) {
  ScenarioFolder folder("split");
  PlayProcess player =
      play(folder.write("split.json", R"({"at": 0, "fault": "split", "frames": 2}, )" + kA05On, 2));
  TestClient client(player.port());
  const std::vector<std::string> reads = readsUntilClosed(client, 20s);
  const std::string all = joined(reads);
  const Decoded decoded = decode(all);
  ASSERT_EQ(decoded.frames.size(), 2u);
  EXPECT_FALSE(decoded.error);
  EXPECT_EQ(decoded.used, all.size()) << "bytes beyond the two frames";
  const std::size_t firstFrame = FrameHeader::kSize + decoded.frames[0].payload.size();
  EXPECT_EQ(all.substr(0, firstFrame), seatFrameLike(decoded.frames[0].payload, kA05, true));
  EXPECT_EQ(decoded.frames[1].type, 3u);
  // Each of the two frames, over a kilobyte, came in more than one read.
  EXPECT_GT(reads.size(), 2u);
  EXPECT_LE(reads.front().size(), 7u) << "the first piece is 1 to 7 bytes";
  EXPECT_EQ(player.process().waitExit(15s), 0);
}

// Packed frames leave in one write, which loopback delivers whole.
TEST(PlayFaults, PackedFramesArriveTogether) {
  ScenarioFolder folder("pack");
  PlayProcess player =
      play(folder.write("pack.json", R"({"at": 0, "fault": "pack", "frames": 2}, )" + kA05On, 2));
  TestClient client(player.port());
  const std::string first = client.readSome(65536, 10s);
  const Decoded decoded = decode(first);
  ASSERT_EQ(decoded.frames.size(), 2u) << "one read held " << first.size() << " bytes";
  EXPECT_EQ(decoded.frames[0].type, 5u);
  EXPECT_EQ(decoded.frames[1].type, 3u);
}

// Closed half-way: the frames before whole, then exactly the first half of
// the next one, then the end of the stream.
TEST(PlayFaults, AConnectionClosedMidFrameEndsHalfWayThroughIt) {
  ScenarioFolder folder("close");
  PlayProcess player =
      play(folder.write("close.json", kA05On + R"(, {"at": 1, "fault": "close", "midFrame": true},
                  {"at": 1, "changes": [{"id": 3539, "micOn": false}]})",
                        3));
  TestClient client(player.port());
  const std::string all = joined(readsUntilClosed(client, 20s));
  const Decoded decoded = decode(all);
  ASSERT_EQ(decoded.frames.size(), 2u) << "the frames of the first poll";
  EXPECT_FALSE(decoded.error);
  const std::string cut = all.substr(decoded.used);
  ASSERT_GE(cut.size(), FrameHeader::kSize);
  const FrameHeader header = FrameHeader::decode(cut.data());
  EXPECT_EQ(header.type, 5u) << "the seat going off";
  const std::size_t whole = FrameHeader::kSize + header.payloadLength;
  EXPECT_EQ(cut.size(), whole / 2);
  const std::vector<std::string> log = player.restOfLog();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "🔌 Cutting a frame of " + std::to_string(whole) + " bytes after " +
                          std::to_string(whole / 2) + " and closing every connection"),
            log.end());
}

// A restart closes the connection and refuses connects for its time; then
// the same port takes them again.
TEST(PlayFaults, ARestartRefusesConnectsForItsDurationThenListensAgain) {
  ScenarioFolder folder("restart");
  PlayProcess player = play(
      folder.write("restart.json", kA05On + R"(, {"at": 1, "fault": "restart", "seconds": 2})", 6));
  std::optional<TestClient> client(std::in_place, player.port());
  ASSERT_TRUE(client->readFrame(10s));
  ASSERT_TRUE(client->closedByServer(10s));
  const auto closed = std::chrono::steady_clock::now();
  client.reset();

  net::io_context io;
  const net::ip::tcp::endpoint server(net::ip::make_address("127.0.0.1"), player.port());
  const auto connects = [&] {
    net::ip::tcp::socket socket(io);
    boost::system::error_code error;
    socket.connect(server, error);
    return !error;
  };
  EXPECT_FALSE(connects()) << "a connect right after the close was taken";
  bool accepted = false;
  for (int i = 0; i < 100 && !accepted; ++i) {
    std::this_thread::sleep_for(100ms);
    accepted = connects();
  }
  EXPECT_TRUE(accepted) << "it does not listen again";
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 1500ms)
      << "connects were taken before the 2 s were over";
  const std::vector<std::string> log = player.restOfLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::string& line) {
                            return line ==
                                   "🚀 Server running on port " + std::to_string(player.port());
                          }),
            1)
      << "one start line again after the restart";
  EXPECT_EQ(player.process().waitExit(15s), 0);
}

// Each malformed frame is exactly the fault a frame reader names; an
// unknown type is a whole frame, which a client skips and reads on.
TEST(PlayFaults, EachMalformedFrameIsThePromisedKind) {
  struct Case {
    std::string kind;
    std::optional<FrameError> error;  // none: a whole frame of another type
  };
  const Case cases[] = {
      {"odd-length", FrameError::OddPayloadLength},
      {"no-bom", FrameError::NoByteOrderMark},
      {"oversized", FrameError::PayloadTooLarge},
      {"unknown-type", std::nullopt},
  };
  ScenarioFolder folder("malformed");
  std::vector<std::unique_ptr<PlayProcess>> players;
  for (const Case& c : cases) {
    // Long enough that only the oversized frame's own close ends its
    // connection before the reads' limit.
    const double end = c.kind == "oversized" ? 60 : 3;
    players.push_back(std::make_unique<PlayProcess>(
        SEATCAST_PLAY_EXE,
        std::vector<std::string>{
            "--wait-clients", "1",
            folder.write(c.kind + ".json",
                         kA05On + R"(, {"at": 1, "fault": "malformed", "kind": ")" + c.kind +
                             R"("}, {"at": 2, "changes": [{"id": 3539, "micOn": false}]})",
                         end)}));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind);
    TestClient client(players[i]->port());
    const std::string all = joined(readsUntilClosed(client, 20s));
    const Decoded decoded = decode(all);
    if (c.error) {
      ASSERT_EQ(decoded.frames.size(), 2u) << "the good frames before it";
      ASSERT_TRUE(decoded.error);
      EXPECT_EQ(decoded.error->code, make_error_code(*c.error));
    } else {
      EXPECT_FALSE(decoded.error);
      ASSERT_EQ(decoded.frames.size(), 5u) << "2 frames, the unknown one, 2 frames";
      EXPECT_FALSE(isKnownMessageType(decoded.frames[2].type));
      EXPECT_EQ(decoded.frames[2].payload.substr(0, 2), "\xFF\xFE");
      EXPECT_EQ(decoded.frames[3].type, 5u);
    }
  }
}

// A quiet server writes nothing for its time, then what was made meanwhile,
// with the time stamps of when it was made.
TEST(PlayFaults, AQuietServerSendsWhatItMadeAfterwards) {
  ScenarioFolder folder("quiet");
  PlayProcess player = play(
      folder.write("quiet.json", R"({"at": 0, "fault": "quiet", "seconds": 2}, )" + kA05On, 4));
  TestClient client(player.port());
  const auto start = std::chrono::system_clock::now();
  EXPECT_TRUE(client.readSome(1, 1500ms).empty()) << "something came during the quiet";
  const auto seat = client.readFrame(10s);
  ASSERT_TRUE(seat);
  EXPECT_EQ(seat->type, 5u);
  const auto made =
      parseTimeStamp(attributeOf(fromUTF16LEString(seat->payload).utf8, "TimeStamp").value_or(""));
  ASSERT_TRUE(made);
  const double startSeconds = std::chrono::duration<double>(start.time_since_epoch()).count();
  EXPECT_LT(*made - startSeconds, 1.0) << "made when the step came, not when it was sent";
  EXPECT_TRUE(client.readFrame(5s));
}
