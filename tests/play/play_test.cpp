// seatcast-play as integrators run it: each example scenario's frames, a
// repeat that sends only what changed, bad input, --state, and a recording
// played back byte for byte. Each run listens on a free port of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "hostile_text.h"
#include "net.h"
#include "recording.h"
#include "test_support.h"
#include "time_stamp.h"

namespace {

// seatcast-play, or the command SEATCAST_PLAY_COMMAND names (the Windows
// build under Wine).
std::vector<std::string> playCommand(const std::vector<std::string>& arguments) {
  return commandLine("SEATCAST_PLAY_COMMAND", SEATCAST_PLAY_EXE, arguments);
}

std::string scenario(const std::string& name) {
  return std::string(SEATCAST_SCENARIOS) + "/" + name;
}

// seatcast-play on a free port.
class Player : public PlayProcess {
 public:
  explicit Player(const std::vector<std::string>& arguments)
      : PlayProcess(SEATCAST_PLAY_EXE, arguments) {}
};

// The documents as a client must receive them, written out from the
// protocol here rather than by the server's code. "STAMP" stands for the
// time stamp; names are given as they appear in the XML (escaped).
struct Seat {
  std::int64_t id;
  std::string name;
  std::int64_t participant;
};

const std::string kRoot =
    R"(<?xml version="1.0" encoding="utf-8"?>)"
    R"(<%s xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" Version="1" TimeStamp="STAMP" )";

std::string root(const std::string& element) {
  std::string text = kRoot;
  text.replace(text.find("%s"), 2, element);
  return text;
}

std::string seatDocument(const Seat& seat, bool mic) {
  const std::string id = std::to_string(seat.id);
  const std::string participant = std::to_string(seat.participant);
  return root("SeatActivity") + R"(Topic="Seat" Type="SeatUpdated"><Seat Id=")" + id +
         R"("><SeatData Name=")" + seat.name + R"(" MicrophoneActive=")" +
         (mic ? "true" : "false") +
         R"(" SeatType="Delegate" IsSpecialStation="false" /><Participant Id=")" + participant +
         R"("><ParticipantData Present="false" VotingWeight="1" VotingAuthorisation="true" )"
         R"(MicrophoneAuthorisation="true" FirstName="" MiddleName="" LastName=")" +
         seat.name +
         R"(" Title="" Country="" RemainingSpeechTime="-1" SpeechTimerOnHold="false" />)"
         R"(</Participant><IsReposnding>false</IsReposnding></Seat></SeatActivity>)";
}

std::string discussionDocument(const std::vector<Seat>& speaking) {
  std::string text =
      root("DiscussionActivity") +
      R"(Topic="Discussion" Type="ActiveListUpdated"><Discussion Id="71"><ActiveList>)";
  if (!speaking.empty()) {
    text += "<Participants>";
    for (const Seat& seat : speaking) {
      text += R"(<ParticipantContainer Id=")" + std::to_string(seat.participant) +
              R"("><Seat Id=")" + std::to_string(seat.id) + R"("><SeatData Name=")" + seat.name +
              R"(" MicrophoneActive="true" SeatType="Delegate" IsSpecialStation="false" />)"
              R"(<IsReposnding>false</IsReposnding></Seat></ParticipantContainer>)";
    }
    text += "</Participants>";
  }
  return text + "</ActiveList></Discussion></DiscussionActivity>";
}

std::string failureDocument() {
  return root("DiscussionActivity") +
         R"(Topic="Discussion" Type="ActiveListUpdated"><Discussion Id="80"><ActiveList>)"
         R"(<Participants></Participants></ActiveList></Discussion></DiscussionActivity>)";
}

struct Expected {
  std::uint32_t type;
  std::string document;
};
Expected seat(const Seat& s, bool mic) {
  return {5, seatDocument(s, mic)};
}
Expected discussion(const std::vector<Seat>& speaking) {
  return {3, discussionDocument(speaking)};
}

// Every frame until the server closes the connection, with each time stamp
// checked and replaced by "STAMP".
std::vector<Expected> receiveAll(TestClient& client) {
  std::vector<Expected> received;
  while (auto frame = client.readFrame(10s)) {
    std::string text = decodePayload(frame->payload);
    const std::string stamp = attributeOf(text, "TimeStamp").value_or("");
    EXPECT_TRUE(parseTimeStamp(stamp)) << text;
    if (!stamp.empty())
      text.replace(text.find(stamp), stamp.size(), "STAMP");
    received.push_back({frame->type, text});
  }
  return received;
}

void expectScenario(const std::string& file, const std::vector<Expected>& expected) {
  Player player({"--wait-clients", "1", scenario(file)});
  TestClient client(player.port());
  const std::vector<Expected> received = receiveAll(client);
  ASSERT_EQ(received.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].type, expected[i].type);
    EXPECT_EQ(received[i].document, expected[i].document);
  }
  EXPECT_EQ(player.process().waitExit(15s), 0);
}

const Seat kA05{3539, "A05", 17};
const Seat kB07{4120, "B07", 23};

}  // namespace

TEST(Play, TwoSeatsOverlapping) {
  expectScenario("two-seats-overlapping.json",
                 {seat(kA05, true), seat(kB07, false), discussion({kA05}),  // t = 0
                  seat(kB07, true), discussion({kA05, kB07}),               // 3
                  seat(kA05, false), discussion({kB07}),                    // 6
                  seat(kB07, false), discussion({})});                      // 9
}

TEST(Play, ASeatLeavesWhileSpeakingAndComesBack) {
  expectScenario("seat-leaves-while-speaking.json",
                 {seat(kA05, true), seat(kB07, true), discussion({kA05, kB07}),  // 0
                  seat(kA05, false), discussion({kB07}),         // 3: off, from its last record
                  seat(kA05, true), discussion({kA05, kB07})});  // 6
}

TEST(Play, TheSourceFailsForThreePollsAndRecovers) {
  expectScenario("source-failure.json", {seat(kA05, true),
                                         discussion({kA05}),  // 0
                                         {3, failureDocument()},
                                         {3, failureDocument()},
                                         {3, failureDocument()},  // 3-5
                                         seat(kA05, false),
                                         discussion({})});  // 6
}

TEST(Play, NamesInSeveralScriptsAndWithMarkupArriveEscapedAndWhole) {
  const Seat latin{101, "Zoë-Å1", 1};
  const Seat cjk{102, "東京-3", 2};
  const Seat markup{103, "R&amp;D &lt;1&gt; &quot;🎤&quot;", 3};
  expectScenario(
      "names-and-markup.json",
      {seat(latin, true), seat(cjk, true), seat(markup, false),                           // 0
       discussion({latin, cjk}), seat(markup, true), discussion({latin, cjk, markup})});  // 3
}

// Looping starts the scenario's time again but keeps what was sent: a
// scenario that never changes sends its frames once.
TEST(Play, ALoopSendsOnlyWhatChanged) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("play-loop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "still.json").string();
  std::ofstream(file)
      << R"({"steps": [{"at": 0, "speakers": [{"id": 3539, "name": "Ada", )"
         R"("seatName": "A05", "prio": false, "prioOn": false, "participantId": 17, )"
         R"("micOn": true}]}], "end": 1.5})";
  Player player({"--wait-clients", "1", "--loop", file});
  TestClient client(player.port());
  const auto first = client.readFrame(10s);
  const auto second = client.readFrame(10s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->type, 5u);
  EXPECT_EQ(second->type, 3u);
  EXPECT_FALSE(client.readFrame(4s)) << "a repeat sent something that had not changed";
  std::optional<std::string> line;
  while ((line = player.process().readLine(5s)) && *line != "🔁 From the start again") {
  }
  EXPECT_TRUE(line) << "the loop did not start again";
  std::filesystem::remove_all(dir);
}

// Each fault of a recording or a scenario: a message naming the file, the
// place and the fault, status 65, and no listener ever opened.
TEST(Play, BadInputIsNamedAndExits65WithoutListening) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("play-bad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string speaker =
      R"("id": 1, "name": "A", "seatName": "A", "prio": false, "prioOn": false, "participantId": 0)";
  const std::string good = R"({"t":0,"type":5,"payload":"//5BAA=="})";
  struct Case {
    std::string file;
    std::string content;
    std::string message;  // after "seatcast-play: FILE: "
  };
  const Case cases[] = {
      {"malformed.json", R"({"steps": [}")", "column 12: not valid JSON"},
      {"unknown.json", R"({"steps": [], "speed": 2})",
       "/speed: unknown key; the keys known here: description, timing, steps, end"},
      {"missing.json", R"({"steps": [{"at": 0, "speakers": [{)" + speaker + "}]}]}",
       "/steps/0/speakers/0/micOn: missing"},
      {"type.json", R"({"steps": [{"at": 0, "speakers": [{)" + speaker + R"(, "micOn": 1}]}]})",
       "/steps/0/speakers/0/micOn: not true or false"},
      {"backwards.json", R"({"steps": [{"at": 2, "speakers": []}, {"at": 1, "error": "x"}]})",
       "/steps/1/at: earlier than the one before"},
      {"base64.jsonl", good + "\n" + R"({"t":1,"type":5,"payload":"//5B!A=="})" + "\n",
       "line 2: /payload: not valid base64"},
      {"truncated.jsonl", good + "\n" + R"({"t":1,"type":5,"pay)",
       "line 2: truncated: it ends before its JSON does"},
      {"late.jsonl",
       R"({"t":3,"type":5,"payload":"//4="})"
       "\n" +
           good + "\n",
       "line 2: /t: earlier than the one before"},
      {"key.jsonl", R"({"t":0,"type":5,"payload":"//4=","bytes":2})",
       "line 1: /bytes: unknown key; the keys known here: t, type, payload"},
      {"huge.json", R"({"steps": [{"at": 1e400, "speakers": []}]})", "/steps/0/at: out of range"},
      {"huge.jsonl", R"({"t":1e400,"type":5,"payload":"//4="})", "line 1: /t: out of range"},
      {"empty.jsonl", "", "empty: there is nothing to play"},
      {"UPPER.JSON", R"({"steps": [{"at": 0}]})",
       R"(/steps/0: needs exactly one of "speakers", "changes", "error" or "fault")"},
  };
  net::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (dir / c.file).string();
    std::ofstream(path, std::ios::binary) << c.content;
    // A port that was free a moment ago, to see that nothing listens on it.
    std::uint16_t port = 0;
    {
      net::ip::tcp::acceptor probe(io, net::ip::tcp::endpoint(net::ip::tcp::v4(), 0));
      port = probe.local_endpoint().port();
    }
    ChildProcess play(playCommand({"--port", std::to_string(port), path}),
                      ChildProcess::Output::StandardAndError);
    std::vector<std::string> lines;
    while (auto line = play.readLine(30s))
      lines.push_back(*line);
    EXPECT_EQ(play.waitExit(30s), 65);
    const std::string expected = "seatcast-play: " + path + ": " + c.message;
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    for (const std::string& line : lines)
      EXPECT_EQ(line.find("Server running"), std::string::npos) << line;
    net::ip::tcp::socket socket(io);
    boost::system::error_code refused;
    socket.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port), refused);
    EXPECT_TRUE(refused) << "something listens on " << port;
  }
  std::filesystem::remove_all(dir);
}

// --state over the overlapping scenario: both seats on, then the first one
// off while the second goes on speaking, then nobody.
TEST(Play, ListenStateFollowsTheOverlappingSpeakers) {
  Player player({"--wait-clients", "1", scenario("two-seats-overlapping.json")});
  ChildProcess listen({SEATCAST_LISTEN_EXE, "--state", "127.0.0.1", std::to_string(player.port())});
  std::vector<std::string> states;
  while (auto line = listen.readLine(15s)) {
    // "<receive time> <state>"
    states.push_back(line->substr(line->find(' ') + 1));
  }
  EXPECT_EQ(listen.waitExit(5s), 1) << "ends when the player closes the connection";
  const auto at = [&](const std::string& state) {
    return std::find(states.begin(), states.end(), state) - states.begin();
  };
  const auto bothOn = at("3539 A05 on, 4120 B07 on; speaking: A05, B07");
  const auto firstOff = at("3539 A05 off, 4120 B07 on; speaking: B07");
  ASSERT_LT(bothOn, static_cast<std::ptrdiff_t>(states.size()));
  ASSERT_LT(firstOff, static_cast<std::ptrdiff_t>(states.size()));
  EXPECT_LT(bothOn, firstOff);
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), "3539 A05 off, 4120 B07 off; speaking: nobody");
}

// A recording that can no longer be written (here a full disk) ends the
// listener with status 73, naming the file, instead of going on without it;
// a read error is not taken for it.
TEST(Play, ListenEndsWith73WhenItsRecordingCannotBeWritten) {
  if (!std::filesystem::exists("/dev/full"))
    GTEST_SKIP() << "no /dev/full here";
  Player player({"--wait-clients", "1", scenario("two-seats-overlapping.json")});
  ChildProcess listen(
      {SEATCAST_LISTEN_EXE, "--record", "/dev/full", "127.0.0.1", std::to_string(player.port())},
      ChildProcess::Output::StandardAndError);
  std::string said;
  while (auto line = listen.readLine(15s))
    said += *line + "\n";
  EXPECT_EQ(listen.waitExit(5s), 73) << said;
  EXPECT_NE(said.find("write /dev/full"), std::string::npos) << said;
}

// A recording is played back byte for byte, whatever its frames hold (here
// also an unknown type and a payload that is not UTF-16), at its spacing
// divided by --speed.
TEST(Play, ARecordingIsPlayedByteForByte) {
  const std::vector<RecordedFrame> frames{
      {0, 5, std::string("\xFF\xFE<\x00?\x00", 6)},
      {0.4, 9, std::string("\xFF\xFE\x00\xD8", 4)},
      {0.8, 3, std::string("\xFF\xFE", 2)},
  };
  const auto dir =
      std::filesystem::temp_directory_path() / ("play-rec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "odd.jsonl").string();
  {
    std::ofstream out(file, std::ios::binary);
    for (const RecordedFrame& frame : frames)
      out << recordingLine(frame);
  }
  Player player({"--wait-clients", "1", "--speed", "2", file});
  TestClient client(player.port());
  for (const RecordedFrame& frame : frames) {
    const auto got = client.readFrame(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, frame.type);
    EXPECT_EQ(got->payload, frame.payload);
  }
  EXPECT_TRUE(client.closedByServer(10s));
  EXPECT_EQ(player.process().waitExit(15s), 0);
  const std::vector<std::string> log = player.restOfLog();
  EXPECT_NE(std::find(log.begin(), log.end(), "⏹️ Played " + file), log.end());
  std::filesystem::remove_all(dir);
}

// --print-steps shows each step as the player takes it, changes applied,
// and serves nothing; a recording has no steps to show.
TEST(Play, PrintStepsWritesEveryStepsWholeListAndExits) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("play-steps-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "changes.json").string();
  std::ofstream(file)
      << R"({"steps": [{"at": 0, "speakers": [{"id": 3539, "name": "Ada", )"
         R"("seatName": "A05", "prio": false, "prioOn": false, "participantId": 17, )"
         R"("micOn": true}]}, {"at": 2, "changes": [{"id": 3539, "micOn": false}]}]})";
  ChildProcess print(playCommand({"--print-steps", file}));
  std::vector<std::string> lines;
  while (auto line = print.readLine(30s))
    lines.push_back(*line);
  EXPECT_EQ(print.waitExit(30s), 0);
  const std::string record =
      R"(  {"id":3539,"name":"Ada","seatName":"A05","prio":false,"prioOn":false,"participantId":17,"micOn":)";
  EXPECT_EQ(lines, (std::vector<std::string>{"/steps/0 at 0 s: 1 speaker", record + "true}",
                                             "/steps/1 at 2 s: 1 speaker", record + "false}",
                                             "end at 4 s"}));

  const std::string recording = (dir / "one.jsonl").string();
  std::ofstream(recording) << R"({"t":0,"type":5,"payload":"//4="})"
                           << "\n";
  ChildProcess refused(playCommand({"--print-steps", recording}));
  EXPECT_EQ(refused.waitExit(30s), 64);
  std::filesystem::remove_all(dir);
}

// A scenario's names and keys, whatever they hold, are shown with escapes
// (visible.h) by --print-steps and in the message that names a fault:
// nothing a terminal would obey, or that would reorder a line, reaches it.
// (A name with a C0 control is refused, as XML cannot carry it; a key may
// hold one.)
TEST(Play, AScenariosTextIsShownNeverObeyed) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("play-hostile-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string speakers;
  int id = 0;
  for (const HostileText& text : kHostileTexts) {
    if (!inNames(text))
      continue;
    const std::string name = nlohmann::json(utf8Of(text.units, false)).dump();
    if (id++ > 0)
      speakers += ", ";
    speakers += R"({"id": )" + std::to_string(id) + R"(, "name": )" + name + R"(, "seatName": )" +
                name + R"(, "prio": false, "prioOn": false, "participantId": 7, "micOn": true})";
  }
  const std::string named = (dir / "names.json").string();
  std::ofstream(named, std::ios::binary)
      << R"({"steps": [{"at": 0, "speakers": [)" + speakers + "]}]}";
  ChildProcess print(playCommand({"--print-steps", named}));
  std::string steps;
  while (auto line = print.readLine(30s))
    steps += *line + "\n";
  EXPECT_EQ(print.waitExit(30s), 0) << steps;
  EXPECT_EQ(firstUnsafe(steps, false), "");
  for (const HostileText& text : kHostileTexts) {
    if (!inNames(text))
      continue;
    SCOPED_TRACE(text.what);
    EXPECT_NE(steps.find(R"("name":")" + text.shown + R"(","seatName":")" + text.shown + "\""),
              std::string::npos)
        << steps;
  }

  const std::string keyed = (dir / "key.json").string();
  std::ofstream(keyed, std::ios::binary)
      << R"({"steps": [], )" + nlohmann::json(utf8Of(allHostileUnits(true), false)).dump() + ": 2}";
  ChildProcess refused(playCommand({"--port", "0", keyed}), ChildProcess::Output::StandardAndError);
  std::string said;
  while (auto line = refused.readLine(30s))
    said += *line + "\n";
  EXPECT_EQ(refused.waitExit(30s), 65);
  EXPECT_EQ(firstUnsafe(said, false), "");
  EXPECT_EQ(said, "seatcast-play: " + keyed + ": /" + allHostileShown(true) +
                      ": unknown key; the keys known here: description, timing, steps, end\n");
  std::filesystem::remove_all(dir);
}

// A looped recording whose frames all have one time starts a round once a
// second, not as fast as the machine can.
TEST(Play, ALoopedRecordingOfOneInstantDoesNotSpin) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("play-instant-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "instant.jsonl").string();
  std::ofstream(file) << recordingLine({0, 5,
                                        std::string("\xFF\xFE"
                                                    "A\0",
                                                    4)})
                      << recordingLine({0, 3,
                                        std::string("\xFF\xFE"
                                                    "B\0",
                                                    4)});
  Player player({"--wait-clients", "1", "--loop", file});
  TestClient client(player.port());
  std::size_t frames = 0;
  const auto start = std::chrono::steady_clock::now();
  // 2.5 s whatever the machine's load: a late round must not end the count.
  for (int i = 0; i < 100 && std::chrono::steady_clock::now() - start < 2500ms; ++i) {
    if (client.readFrame(250ms))
      ++frames;
  }
  player.process().terminate();
  const std::vector<std::string> log = player.restOfLog();
  const auto rounds = std::count(log.begin(), log.end(), "🔁 From the start again");
  EXPECT_GE(rounds, 1);
  EXPECT_LE(rounds, 4) << "rounds of less than a second";
  EXPECT_LE(frames, 8u);
  std::filesystem::remove_all(dir);
}
