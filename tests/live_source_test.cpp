// The live sources: standard input and the control API feed the same change
// detection as a scenario, line by line and request by request, refuse what
// they cannot serve without changing anything, and guard what changes state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "child_process.h"
#include "control_api.h"
#include "feed.h"
#include "hostile_text.h"
#include "live_source.h"
#include "platform.h"
#include "test_support.h"
#include "web_client.h"

namespace {

// A list of `seats` seats, each with a name of a few words, as the feeds
// write one.
std::string seatsJson(std::size_t seats) {
  std::string list = "[";
  for (std::size_t i = 1; i <= seats; ++i) {
    list += std::string(i > 1 ? "," : "") + R"({"id":)" + std::to_string(i) +
            R"(,"name":"Delegate )" + std::to_string(i) + R"(","seatName":"S)" + std::to_string(i) +
            R"(","prio":false,"prioOn":false,"participantId":)" + std::to_string(i) +
            R"(,"micOn":true})";
  }
  return list + "]";
}

const std::string kAda =
    R"({"id":3539,"name":"Ada","seatName":"A05","prio":false,"prioOn":false,"participantId":17,"micOn":true})";
const std::string kBo =
    R"({"id":4120,"name":"Bo","seatName":"B07","prio":false,"prioOn":false,"participantId":18,"micOn":false})";

// A meeting in four changes, each as a feed writes it, and how many frames
// each sends: the two new seats and the list; Bo's microphone and the list;
// Ada leaving while speaking ("off" from her last record) and the list; a
// seat's new name, which changes the list alone.
struct Step {
  std::string input;  // the body of a feed's line
  std::size_t frames;
};
const std::vector<Step> kMeeting = {
    {R"({"speakers":[)" + kAda + "," + kBo + "]}", 3},
    {R"({"changes":[{"id":4120,"micOn":true}]})", 2},
    {R"({"changes":[{"remove":3539}]})", 2},
    {R"({"changes":[{"id":4120,"seatName":"B08"}]})", 1},
};

// A frame as the test compares it: its type and its document, time stamp
// left out.
std::string normalized(const Frame& frame) {
  static const std::regex stamp(R"(TimeStamp="[^"]*")");
  return std::to_string(frame.type) + " " +
         std::regex_replace(decodePayload(frame.payload), stamp, R"(TimeStamp="")");
}

// The discussion notification of the empty list that a live source's first
// poll sends at start. Nothing orders that poll against a client's
// connecting (as with the simulated seat), so a client may or may not see
// it; the test passes it over.
const std::string kEmptyList =
    R"(3 <?xml version="1.0" encoding="utf-8"?><DiscussionActivity xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" Version="1" TimeStamp="" Topic="Discussion" Type="ActiveListUpdated"><Discussion Id="71"><ActiveList></ActiveList></Discussion></DiscussionActivity>)";

// The next `n` frames, the first poll's empty list passed over if it comes
// first (`first`).
std::vector<std::string> readFrames(TestClient& client, std::size_t n, bool first = false) {
  std::vector<std::string> frames;
  while (frames.size() < n) {
    const std::optional<Frame> frame = client.readFrame(10s);
    if (!frame)
      break;
    std::string text = normalized(*frame);
    if (first && frames.empty() && text == kEmptyList) {
      first = false;
      continue;
    }
    frames.push_back(std::move(text));
  }
  return frames;
}

constexpr const char* kToken = "t0ken-for-the-tests";

// seatcast on a free port with a live source, and a client connected to it
// that has seen nothing yet.
class LiveServer {
 public:
  explicit LiveServer(std::vector<std::string> arguments, bool pipeInput = false)
      : process_(withPort(std::move(arguments)), ChildProcess::Output::Standard,
                 pipeInput ? ChildProcess::Input::Pipe : ChildProcess::Input::Inherited) {
    port_ = portIn(process_.readLine(30s).value_or(""), "port ");
  }
  ChildProcess& process() { return process_; }
  std::uint16_t port() const { return port_; }

 private:
  static std::vector<std::string> withPort(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {SEATCAST_EXE, "--port", "0"});
    return arguments;
  }
  ChildProcess process_;
  std::uint16_t port_ = 0;
};

std::string request(const std::string& method, const std::string& target, std::uint16_t port,
                    const std::string& body, const std::string& headers = {}) {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

web_test::RawReply send(net::io_context& io, std::uint16_t port, const std::string& raw) {
  return web_test::within(io,
                          web_test::rawRequest({net::ip::make_address("127.0.0.1"), port}, raw));
}

const std::string kBearer = std::string("Authorization: Bearer ") + kToken + "\r\n";

// What each feed makes of the meeting: the frames a client receives, step
// by step, are those of seatcast-play serving the same steps as a scenario.
TEST(LiveSource, StdinAndTheControlAPISendWhatAScenarioSends) {
  std::vector<std::string> fromStdin;
  {
    LiveServer server({"--source", "stdin"}, true);
    TestClient client(server.port());
    ASSERT_TRUE(server.process().readLineContaining("👥 Client 1 connected", 10s));
    for (const Step& step : kMeeting) {
      server.process().writeInput(step.input + "\n");
      const std::vector<std::string> frames =
          readFrames(client, step.frames, &step == &kMeeting.front());
      ASSERT_EQ(frames.size(), step.frames) << step.input;
      fromStdin.insert(fromStdin.end(), frames.begin(), frames.end());
    }
  }
  std::vector<std::string> fromHttp;
  {
    TokenFile token(kToken);
    LiveServer server(
        {"--source", "http", "--control", "127.0.0.1:0", "--token-file", token.path()});
    const std::uint16_t control =
        portIn(server.process().readLine(10s).value_or(""), "http://127.0.0.1:");
    TestClient client(server.port());
    ASSERT_TRUE(server.process().readLineContaining("👥 Client 1 connected", 10s));
    net::io_context io;
    for (const Step& step : kMeeting) {
      const nlohmann::json input = nlohmann::json::parse(step.input);
      const bool whole = input.contains("speakers");
      const auto reply = send(io, control,
                              request(whole ? "PUT" : "POST", whole ? "/speakers" : "/changes",
                                      control, input.begin()->dump(), kBearer));
      ASSERT_EQ(reply.reply.status, 200u) << reply.reply.body;
      const std::vector<std::string> frames =
          readFrames(client, step.frames, &step == &kMeeting.front());
      ASSERT_EQ(frames.size(), step.frames) << step.input;
      fromHttp.insert(fromHttp.end(), frames.begin(), frames.end());
    }
  }
  std::vector<std::string> fromScenario;
  {
    const auto file = std::filesystem::temp_directory_path() /
                      ("seatcast-meeting-" + std::to_string(::getpid()) + ".json");
    nlohmann::json steps = nlohmann::json::array();
    for (std::size_t i = 0; i < kMeeting.size(); ++i) {
      nlohmann::json step = nlohmann::json::parse(kMeeting[i].input);
      step["at"] = i;
      steps.push_back(step);
    }
    std::ofstream(file) << nlohmann::json{{"steps", steps}}.dump();
    PlayProcess play(SEATCAST_PLAY_EXE, {"--wait-clients", "1", file.string()});
    TestClient client(play.port());
    fromScenario = readFrames(client, 8);
    std::filesystem::remove(file);
  }
  ASSERT_EQ(fromStdin.size(), 8u);
  EXPECT_EQ(fromStdin, fromScenario);
  EXPECT_EQ(fromHttp, fromScenario);
}

// A fixture: a live source with Ada, fed from standard input's lines.
class Feed : public ::testing::Test {
 protected:
  Wakeup wake_;
  LiveSource source_{wake_, LiveSource::Clock::now()};
  LogCapture log_;
};

TEST_F(Feed, ABadLineIsNamedAndChangesNothing) {
  struct Case {
    std::string line;
    std::string logged;  // after the line's name, "stdin:N: "
  };
  const Case cases[] = {
      {R"({"changes":[{"id":4120,"micOn":false}]})",
       "/changes/0: seat 4120: not in the list before this step"},
      {"not json", "column 2: not valid JSON"},
      {R"({"speakers":[],"error":"x"})",
       R"(/: needs exactly one of "speakers", "changes" or "error")"},
      {R"({"speak":[]})", "/speak: unknown key; the keys known here: speakers, changes, error"},
      {"[1]", "/: not an object"},
      {R"({"error":""})", "/error: empty: a failure needs a text"},
      {R"({"error":"bell\u0007"})",
       "/error: U+0007: a control character, which a log line cannot carry"},
      {R"({"speakers":[{"id":1}]})",
       "/speakers/0/name, /speakers/0/seatName, /speakers/0/prio, /speakers/0/prioOn, "
       "/speakers/0/participantId, /speakers/0/micOn: missing"},
      {R"({"changes":[{"id":3539,"mic":true}]})",
       "/changes/0/mic: unknown key; the keys known here: id, name, seatName, prio, prioOn, "
       "participantId, micOn"},
      {std::string(20, '[') + std::string(20, ']'),
       "/0/0/0/0/0/0/0/0/0/0: nested deeper than 10 levels, more than any of our files needs"},
      {R"({"changes":[{"id":3539,"micOn":1}]})", "/changes/0/micOn: not true or false"},
      {R"({"speakers":[)" + kBo + "," + kBo + "]}",
       "/speakers/1/id: seat 4120: listed more than once: a live source's list holds each seat "
       "once"},
      {R"({"changes":[{"add":)" + kAda + "}]}",
       "/changes/0/add/id: seat 3539: listed more than once: a live source's list holds each "
       "seat once"},
  };
  std::string input = R"({"speakers":[)" + kAda + "]}\n\n";  // a blank line is passed over
  for (const Case& c : cases)
    input += c.line + "\n";
  std::istringstream in(input);
  readFeed(in, "stdin", source_);

  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), std::size(cases) + 2) << "accepted, each fault, the end";
  EXPECT_EQ(lines.front(), "🎛️ stdin:1 set the list: 1 seat");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].line);
    EXPECT_EQ(lines[i + 1], "⚠️ stdin:" + std::to_string(i + 3) + ": " + cases[i].logged);
  }
  EXPECT_EQ(lines.back(), "🎛️ stdin: end of input; the last list stands");
  ASSERT_EQ(source_.speakers().size(), 1u);
  EXPECT_TRUE(source_.speakers()[0].MicOn);
  EXPECT_FALSE(source_.failure());
}

// The log carries a failure text as it is, so one holding what a terminal
// obeys, or what reorders a line, is refused where it enters, naming the
// character; a fault names the line's own keys, shown with escapes. Nothing
// of either reaches the log raw.
TEST_F(Feed, TextATerminalWouldObeyNeverReachesTheLog) {
  std::string input;
  std::vector<const HostileText*> texts;
  for (const HostileText& text : kHostileTexts) {
    if (!inFiles(text))
      continue;
    texts.push_back(&text);
    input += R"({"error": )" + nlohmann::json(utf8Of(text.units, false)).dump() + "}\n";
  }
  input += "{" + nlohmann::json(utf8Of(allHostileUnits(true), false)).dump() + ": []}\n";
  std::istringstream in(input);
  readFeed(in, "stdin", source_);

  const std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), texts.size() + 2) << "each failure, the key, the end";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]->what);
    const std::string where = "stdin:" + std::to_string(i + 1);
    EXPECT_EQ(lines[i],
              texts[i]->refused.empty()
                  ? "🎛️ " + where + " failed the source: " + utf8Of(texts[i]->units, false)
                  : "⚠️ " + where + ": /error: " + texts[i]->refused +
                        ": a control character, which a log line cannot carry");
  }
  EXPECT_EQ(lines[texts.size()],
            "⚠️ stdin:" + std::to_string(texts.size() + 1) + ": /" + allHostileShown(true) +
                ": unknown key; the keys known here: speakers, changes, error");
  for (const std::string& line : lines)
    EXPECT_EQ(firstUnsafe(line, false), "");
}

TEST_F(Feed, AFailureKeepsTheListForTheNextChange) {
  std::istringstream in(R"({"speakers":[)" + kAda + "," + kBo + "]}\n" +
                        R"({"error":"unit down"})" + "\n" +
                        R"({"changes":[{"id":4120,"micOn":true}]})");  // no line break at the end
  readFeed(in, "stdin", source_);
  const SpeakersResult now = source_.poll().speakers;
  ASSERT_TRUE(now.ok());
  ASSERT_EQ(now->size(), 2u);
  EXPECT_TRUE((*now)[0].MicOn && (*now)[1].MicOn);
  const nlohmann::ordered_json saved = source_.scenario();
  EXPECT_EQ(saved["timing"], "live");
  ASSERT_EQ(saved["steps"].size(), 3u);
  EXPECT_EQ(saved["steps"][1]["error"], "unit down");
}

// The session kept for "Save as scenario" is bounded in bytes: the oldest
// steps go first, a block at a time, and the list (and failure) they left
// stands in their place at the time of the last of them, so that what is
// saved plays on from there as the session did. A step that changes nothing
// that goes out is not kept; a source nobody asks keeps nothing.
class Session : public ::testing::Test {
 protected:
  static Speaker seat(std::int64_t id, bool on) {
    return Speaker{id, "Speaker " + std::to_string(id), "S" + std::to_string(id), false, false, id,
                   on};
  }
  // The scenario's text as a reader gets it, piece by piece.
  static std::string whole(SessionText text) {
    const std::size_t size = text.size();
    std::string all;
    while (const std::optional<std::string_view> piece = text.next())
      all += *piece;
    EXPECT_EQ(all.size(), size);
    return all;
  }
  Wakeup wake_;
};

TEST_F(Session, KeepsItsBytesTheOldestStepsGivingWayToTheListTheyLeft) {
  constexpr std::size_t kBudget = 100 * 1024;
  LiveSource source(wake_, LiveSource::Clock::now(), kBudget);
  std::vector<std::vector<Speaker>> lists;
  std::vector<Speaker> list;
  for (std::int64_t id = 1; id <= 20; ++id)
    list.push_back(seat(id, false));
  source.set({list, std::nullopt}, {{"speakers", speakersJson(list)}});
  lists.push_back(list);
  // Changes, as the feeds write them: a microphone each time, a seat added
  // now and then; some 200 KB in all.
  for (int round = 0; round < 4000; ++round) {
    nlohmann::ordered_json change;
    if (round % 50 == 49) {
      list.push_back(seat(1000 + round, true));
      change = {{"add", speakerJson(list.back())}};
    } else {
      Speaker& which = list[static_cast<std::size_t>(round) % 20];
      which.MicOn = !which.MicOn;
      change = {{"id", which.ID}, {"micOn", which.MicOn}};
    }
    source.set({list, std::nullopt}, {{"changes", nlohmann::ordered_json::array({change})}});
    lists.push_back(list);
  }
  const std::string text = whole(source.session());
  EXPECT_LE(text.size(), kBudget + 64 * 1024 + 8 * 1024);
  const nlohmann::json saved = nlohmann::json::parse(text);
  const std::string description = saved["description"];
  const std::size_t at = description.find("; its first ");
  ASSERT_NE(at, std::string::npos) << description;
  const std::size_t dropped = std::stoul(description.substr(at + 12));
  EXPECT_NE(description.find("were dropped to keep it within 102400 bytes (seatcast "
                             "--session-bytes): the list they left stands in their place"),
            std::string::npos)
      << description;
  const nlohmann::json& steps = saved["steps"];
  ASSERT_EQ(steps.size(), lists.size() - dropped + 1) << "the list left, then each step kept";
  // The list the dropped steps left, played on by every step kept, is the
  // list each of them made.
  Wakeup none;
  std::vector<Speaker> played;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const JsonField step{steps[i], "session", "/steps/" + std::to_string(i)};
    if (i == 0) {
      ASSERT_TRUE(steps[0].contains("speakers"));
      played = *readSpeakers(step.member("speakers"));
    } else {
      ASSERT_FALSE(applyChanges(step.member("changes"), played)) << i;
    }
    EXPECT_EQ(played, lists[dropped - 1 + i]) << "step " << i;
  }
  EXPECT_EQ(saved["end"], steps.back()["at"].get<double>() + 2);
}

TEST_F(Session, AFailureTheDroppedStepsLeftStandsTooAndNothingIsKeptTwice) {
  LiveSource source(wake_, LiveSource::Clock::now(), 100 * 1024);
  const std::vector<Speaker> list = {seat(1, true)};
  source.set({list, std::nullopt}, {{"speakers", speakersJson(list)}});
  source.set({list, std::nullopt}, {{"speakers", speakersJson(list)}});  // the same again
  source.set({{}, "unit down"}, {{"error", "unit down"}});
  EXPECT_EQ(source.scenario()["steps"].size(), 2u) << "the list sent again is not kept";
  // Transport faults, noted, until the list and the failure are dropped.
  for (int i = 0; i < 200; ++i)
    source.note({{"fault", "quiet"}, {"seconds", 1}, {"padding", std::string(1000, 'x')}});
  const nlohmann::json steps = source.scenario()["steps"];
  ASSERT_GT(steps.size(), 2u);
  EXPECT_EQ(steps[0]["speakers"], nlohmann::json::parse(speakersJson(list).dump()));
  EXPECT_EQ(steps[1]["error"], "unit down");
  EXPECT_EQ(steps[0]["at"], steps[1]["at"]);
  EXPECT_TRUE(steps[2].contains("fault"));
  // Sent again while failing, the list ends the failure: kept.
  source.set({list, std::nullopt}, {{"speakers", speakersJson(list)}});
  EXPECT_TRUE(source.scenario()["steps"].back().contains("speakers"));
  source.restartClock(LiveSource::Clock::now());
  EXPECT_EQ(source.scenario()["steps"].size(), 0u);
  EXPECT_EQ(source.scenario()["description"], "A session saved from seatcast's control API");
  // Standard input's: nothing, however much comes.
  LiveSource unkept(wake_, LiveSource::Clock::now(), 0);
  for (int i = 0; i < 100; ++i)
    unkept.set({{seat(1, i % 2 == 0)}, std::nullopt}, {{"speakers", "..."}});
  EXPECT_EQ(whole(unkept.session()),
            R"({"description":"A session saved from seatcast's control API","timing":"live",)"
            R"("steps":[],"end":2.0})");
}

// Each change's documents are built once: those built to check the list
// where it came in are the ones the change detection sends, and it builds
// only what was not built there (a seat whose microphone switched, a seat
// leaving). What goes out is what a detector building everything sends.
TEST_F(Feed, AChangesDocumentsAreBuiltOnceAndSentAsChecked) {
  // Per step of the meeting: the documents the check builds, then those
  // the poll builds.
  const std::pair<std::uint64_t, std::uint64_t> builds[] = {
      {3, 0},  // both seats and the list
      {1, 1},  // the list; the seat whose microphone switched
      {1, 1},  // the list; the seat that left, from its last record
      {2, 0},  // the list, and the renamed seat's, which the list may send later
  };
  DocumentSizes sizes;
  ChangeDetector detector;
  ChangeDetector building;  // builds every document itself
  const auto summary = [](const FrameBatch& frames) {
    std::vector<std::string> into;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const std::string_view frame = frames.frame(i);
      into.push_back(normalized(
          {FrameHeader::decode(frame.data()).type, std::string(frame.substr(FrameHeader::kSize))}));
    }
    return into;
  };
  for (std::size_t i = 0; i < kMeeting.size(); ++i) {
    SCOPED_TRACE(kMeeting[i].input);
    const nlohmann::json input = nlohmann::json::parse(kMeeting[i].input);
    const std::uint64_t before = notificationsBuilt();
    ASSERT_FALSE(
        feedInput(JsonField{input, "stdin:" + std::to_string(i + 1), ""}, source_, sizes, "stdin"));
    const std::uint64_t checked = notificationsBuilt();
    SourcePoll poll = source_.poll();
    ASSERT_TRUE(poll.speakers.ok());
    const std::vector<std::string> sent =
        summary(detector.process(poll.speakers, poll.prepared.get()));
    EXPECT_EQ(sent.size(), kMeeting[i].frames);
    EXPECT_EQ(checked - before, builds[i].first);
    EXPECT_EQ(notificationsBuilt() - checked, builds[i].second);
    EXPECT_EQ(sent, summary(building.process(poll.speakers)));
  }
  EXPECT_FALSE(source_.poll().prepared) << "a poll takes them once";
}

// An input whose documents would be over 16 MiB is refused where it comes
// in, naming the document, and changes nothing.
TEST_F(Feed, AListWhoseDocumentWouldBeTooLargeIsRefusedAndChangesNothing) {
  std::string many;
  for (int i = 0; i < 25000; ++i) {
    many += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) +
            R"(,"name":"N","seatName":")" + std::string(200, 'S') +
            R"(","prio":false,"prioOn":false,"participantId":0,"micOn":true})";
  }
  std::istringstream in(R"({"speakers":[)" + kAda + "]}\n" +
                        R"({"speakers":[{"id":1,"name":"N","seatName":")" +
                        std::string(9 << 20, 'x') +
                        R"(","prio":false,"prioOn":false,"participantId":7,"micOn":true}]})" +
                        "\n" + R"({"speakers":[)" + many + "]}\n");
  readFeed(in, "stdin", source_);
  std::vector<std::string> lines = log_.lines();
  ASSERT_EQ(lines.size(), 4u) << "accepted, two refused, the end";
  for (std::string& line : lines) {
    // A document's size is given as "N", and must be over the limit.
    if (const auto size = line.find(" would be "); size != std::string::npos) {
      const std::size_t digits = size + 10;
      const std::size_t end = line.find(' ', digits);
      EXPECT_GT(std::stoull(line.substr(digits, end - digits)), kMaxPayloadBytes);
      line.replace(digits, end - digits, "N");
    }
  }
  EXPECT_EQ(
      lines[1],
      "⚠️ stdin:2: /: the seat document of seat 1 would be N bytes: over 16 MiB (16777216 "
      "bytes), the most a client accepts");
  EXPECT_EQ(lines[2],
            "⚠️ stdin:3: /: the discussion document would be N bytes: over 16 MiB (16777216 "
            "bytes), the most a client accepts");
  EXPECT_EQ(source_.speakers().size(), 1u);
  const SourcePoll poll = source_.poll();
  ASSERT_TRUE(poll.speakers.ok());
  EXPECT_EQ(poll.speakers->size(), 1u);
  ASSERT_TRUE(poll.prepared) << "the documents of the list that stands";
  EXPECT_TRUE(poll.prepared->takeDiscussion());
}

// A live list beyond kMostLiveSeats is refused where it comes in, named,
// and changes nothing, whether set whole or grown by a change past it; one
// of 1,000 seats is taken.
TEST_F(Feed, AListOfMoreSeatsThanALiveListHoldsIsRefusedAndChangesNothing) {
  const std::string add = R"({"changes":[{"add":{"id":99999,"name":"N","seatName":"X",)"
                          R"("prio":false,"prioOn":false,"participantId":0,"micOn":true}}]})";
  static_assert(kMostLiveSeats >= 1000);
  std::istringstream in(R"({"speakers":)" + seatsJson(kMostLiveSeats + 1) + "}\n" +
                        R"({"speakers":)" + seatsJson(kMostLiveSeats) + "}\n" + add + "\n" +
                        R"({"speakers":)" + seatsJson(1000) + "}\n");
  readFeed(in, "stdin", source_);
  const std::string refusal = ": over " + std::to_string(kMostLiveSeats) +
                              " seats, the most a live list holds, so that its frames reach every "
                              "client within the write limit";
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "⚠️ stdin:1: /: the list would hold " + std::to_string(kMostLiveSeats + 1) +
                    " seats" + refusal,
                "🎛️ stdin:2 set the list: " + std::to_string(kMostLiveSeats) + " seats",
                "⚠️ stdin:3: /: the list would hold " + std::to_string(kMostLiveSeats + 1) +
                    " seats" + refusal,
                "🎛️ stdin:4 set the list: 1000 seats",
                "🎛️ stdin: end of input; the last list stands"}));
  EXPECT_EQ(source_.speakers().size(), 1000u);
}

// The control API in process, on a free port, over a source with Ada.
class ControlApiTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void start(FaultStarter faults = {}) {
    source_.set({{speaker()}, std::nullopt}, nlohmann::ordered_json::object());
    ControlOptions options{{net::ip::make_address("127.0.0.1"), 0}, kToken, {"seats.example"}};
    api_.emplace(io_.context(), source_, options, std::move(faults));
    const Result<net::ip::tcp::endpoint> bound = io_.run([this] { return api_->start(); });
    ASSERT_TRUE(bound.ok()) << describe(bound.error());
    port_ = bound->port();
  }
  void TearDown() override {
    io_.run([this] { api_->stop(); });
  }

  static Speaker speaker() { return Speaker{3539, "Ada", "A05", false, false, 17, true}; }
  web_test::RawReply ask(const std::string& method, const std::string& target,
                         const std::string& body = {}, const std::string& headers = kBearer) {
    return send(client_, port_, request(method, target, port_, body, headers));
  }

  IoThread io_;
  Wakeup wake_;
  LiveSource source_{wake_, LiveSource::Clock::now()};
  std::optional<ControlApi> api_;
  std::uint16_t port_ = 0;
  net::io_context client_;
};

TEST_F(ControlApiTest, ABadRequestGetsItsAnswerAndChangesNothing) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    unsigned status;
    std::string answer;  // the start of the body
  };
  const Case cases[] = {
      {"PUT", "/speakers",
       R"([{"id":1,"name":"","seatName":"B","prio":false,"prioOn":false,"participantId":0,"micOn":"yes"}])",
       400, "PUT /speakers: /0/micOn: not true or false"},
      {"PUT", "/speakers", "{}", 400, "PUT /speakers: /: not a list"},
      {"PUT", "/speakers", "not json", 400, "PUT /speakers: column 2: not valid JSON"},
      {"POST", "/changes", R"([{"id":4120,"micOn":false}])", 400,
       "POST /changes: /0: seat 4120: not in the list before this step"},
      {"POST", "/changes", R"([{"id":3539,"add":{}}])", 400,
       R"(POST /changes: /0: needs exactly one of "id", "add" or "remove")"},
      {"PUT", "/error", R"({"error":""})", 400,
       "PUT /error: /error: empty: a failure needs a text"},
      {"PUT", "/error", R"({"error":"x","why":1})", 400, "PUT /error: /why: unknown key"},
      {"PUT", "/speakers", "[" + kAda + "," + kAda + "]", 400,
       "PUT /speakers: /1/id: seat 3539: listed more than once"},
      {"POST", "/changes", R"([{"add":)" + kAda + "}]", 400,
       "POST /changes: /0/add/id: seat 3539: listed more than once"},
      {"GET", "/nope", "", 404, "Not found"},
      {"POST", "/faults", "{}", 404, "Not found"},  // seatcast-play's alone
      {"PATCH", "/speakers", "[]", 405, "Not served"},
      {"POST", "/state", "", 405, "Not served"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 60));
    const web_test::RawReply reply = ask(c.method, c.target, c.body);
    EXPECT_EQ(reply.reply.status, c.status);
    EXPECT_EQ(reply.reply.body.rfind(c.answer, 0), 0u) << reply.reply.body;
  }
  EXPECT_EQ(ask("PATCH", "/speakers").reply.message["Allow"], "GET, PUT");
  // A body over the limit is refused on its length, before it is read.
  const web_test::RawReply big =
      send(client_, port_,
           "PUT /speakers HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBearer +
               "Content-Length: " + std::to_string(kControlBodyLimit + 1) + "\r\n\r\n[");
  EXPECT_EQ(big.reply.status, 413u);
  EXPECT_TRUE(big.closed);
  ASSERT_EQ(source_.speakers(), std::vector<Speaker>{speaker()});
  EXPECT_FALSE(source_.failure());
}

// The same refusal through the API: 400, the document named, nothing
// changed. Markup in a name takes five characters in a document, so a list
// well within the body limit makes a discussion document over 16 MiB.
TEST_F(ControlApiTest, AListWhoseDocumentWouldBeTooLargeGets400AndChangesNothing) {
  std::string list = "[";
  for (int i = 0; i < 13000; ++i) {
    list += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i) +
            R"(,"name":"N","seatName":")" + std::string(100, '&') +
            R"(","prio":false,"prioOn":false,"participantId":0,"micOn":true})";
  }
  list += "]";
  ASSERT_LT(list.size(), kControlBodyLimit);
  const web_test::RawReply reply = ask("PUT", "/speakers", list);
  EXPECT_EQ(reply.reply.status, 400u);
  const std::string prefix = "PUT /speakers: /: the discussion document would be ";
  EXPECT_EQ(reply.reply.body.rfind(prefix, 0), 0u) << reply.reply.body.substr(0, 200);
  EXPECT_NE(
      reply.reply.body.find(" bytes: over 16 MiB (16777216 bytes), the most a client accepts"),
      std::string::npos);
  EXPECT_EQ(source_.speakers(), std::vector<Speaker>{speaker()});
}

TEST_F(ControlApiTest, AListOfMoreSeatsThanALiveListHoldsGets400NamingTheMost) {
  const web_test::RawReply refused = ask("PUT", "/speakers", seatsJson(kMostLiveSeats + 1));
  EXPECT_EQ(refused.reply.status, 400u);
  EXPECT_EQ(refused.reply.body.rfind("PUT /speakers: /: the list would hold " +
                                         std::to_string(kMostLiveSeats + 1) + " seats: over " +
                                         std::to_string(kMostLiveSeats) +
                                         " seats, the most a live list holds",
                                     0),
            0u)
      << refused.reply.body;
  EXPECT_EQ(source_.speakers(), std::vector<Speaker>{speaker()});
  EXPECT_EQ(ask("PUT", "/speakers", seatsJson(1000)).reply.status, 200u);
  EXPECT_EQ(source_.speakers().size(), 1000u);
}

TEST_F(ControlApiTest, ChangesNeedTheTokenAndComeFromThisServersNameAndPage) {
  const std::string change = R"([{"id":3539,"micOn":false}])";
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string what;
    std::string headers;
    unsigned status;
  };
  const Case cases[] = {
      {"no token", "", 401},
      {"a wrong token", "Authorization: Bearer guess\r\n", 401},
      {"a token without Bearer", std::string("Authorization: ") + kToken + "\r\n", 401},
      {"another site's page", kBearer + "Origin: http://attacker.example\r\n", 403},
      {"this server's page", kBearer + "Origin: http://" + host + "\r\n", 200},
      {"this server's page behind HTTPS", kBearer + "Origin: https://" + host + "\r\n", 200},
      {"the token", kBearer, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const web_test::RawReply reply = ask("POST", "/changes", change, c.headers);
    EXPECT_EQ(reply.reply.status, c.status) << reply.reply.body;
    if (c.status == 401) {
      EXPECT_EQ(reply.reply.message["WWW-Authenticate"], R"(Bearer realm="seatcast")");
    }
  }
  // A name that is not this server's is refused, also to read: a page of
  // another site whose name was pointed at this machine.
  for (const std::string name : {"attacker.example", "attacker.example:80", ""}) {
    SCOPED_TRACE(name);
    const std::string raw = "GET /speakers HTTP/1.1\r\nHost: " + name + "\r\n\r\n";
    EXPECT_EQ(send(client_, port_, raw).reply.status, 403u);
  }
  for (const std::string& name :
       std::vector<std::string>{"localhost:1", "seats.example", "SEATS.example:8080", host}) {
    SCOPED_TRACE(name);
    const std::string raw = "GET /speakers HTTP/1.1\r\nHost: " + name + "\r\n\r\n";
    EXPECT_EQ(send(client_, port_, raw).reply.status, 200u);
  }
  EXPECT_FALSE(source_.speakers().at(0).MicOn) << "changed by the requests with the token";
}

TEST_F(ControlApiTest, EveryChangeIsLoggedWithWhoSentItAndTheTokenNever) {
  LogCapture log;
  ASSERT_EQ(ask("PUT", "/error", R"({"error":"unit down"})").reply.status, 200u);
  ASSERT_EQ(ask("DELETE", "/error").reply.status, 200u);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("🎛️ 127.0.0.1:", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" failed the source: unit down"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" healed the source"), std::string::npos) << lines[1];
  for (const std::string& line : lines)
    EXPECT_EQ(line.find(kToken), std::string::npos);
  EXPECT_FALSE(source_.failure());
}

// seatcast-play's control: POST /faults hands each body with the token to
// its starter, whose fault is the answer's; the fault that starts is noted
// in the session's scenario.
class ControlApiFaultsTest : public ControlApiTest {
 protected:
  void SetUp() override {
    start([this](const JsonField& body) -> std::optional<Error> {
      started_.push_back(body.value.dump());
      if (body.value.value("fault", "") != "split")
        return body.fault({}, "not a fault this test knows");
      return std::nullopt;
    });
  }
  std::vector<std::string> started_;  // on the I/O thread, read once a reply is in
};

TEST_F(ControlApiFaultsTest, StartsAFaultWithTheTokenAndNamesABadOne) {
  EXPECT_EQ(ask("GET", "/faults", "", "").reply.status, 200u);
  const web_test::RawReply unauthorized = ask("POST", "/faults", R"({"fault":"split"})", "");
  EXPECT_EQ(unauthorized.reply.status, 401u);
  const web_test::RawReply wrong = ask("PUT", "/faults", "{}");
  EXPECT_EQ(wrong.reply.status, 405u);
  EXPECT_EQ(wrong.reply.message["Allow"], "GET, POST");
  const web_test::RawReply bad = ask("POST", "/faults", R"({"fault":"melt"})");
  EXPECT_EQ(bad.reply.status, 400u);
  EXPECT_EQ(bad.reply.body, "POST /faults: /: not a fault this test knows\n");
  EXPECT_EQ(ask("POST", "/faults", "not json").reply.status, 400u);
  const web_test::RawReply started = ask("POST", "/faults", R"({"fault":"split","frames":3})");
  EXPECT_EQ(started.reply.status, 200u) << started.reply.body;
  EXPECT_EQ(io_.run([this] { return started_; }),
            (std::vector<std::string>{R"({"fault":"melt"})", R"({"fault":"split","frames":3})"}));
  const nlohmann::ordered_json steps = io_.run([this] { return source_.scenario(); })["steps"];
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back()["fault"], "split");
}

// The page's way in: the link the log names holds a one-time code, which
// the browser exchanges for a session kept in a cookie no script can read
// and sent only from this server's pages; the code works once. A page
// asked for without a session logs a new link; the token gives a session
// too. A session's cookie stands for the token in every change.
TEST_F(ControlApiTest, TheLogsCodeGivesTheBrowserASessionOnce) {
  LogCapture log;
  io_.run([this] { api_->offerPageCode(); });
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string link = "http://127.0.0.1:" + std::to_string(port_) + "/?code=";
  ASSERT_EQ(lines[0].rfind("🎛️ Open the control page at " + link, 0), 0u) << lines[0];
  const std::string code = lines[0].substr(lines[0].find("?code=") + 6, 32);
  EXPECT_EQ(lines[0], "🎛️ Open the control page at " + link + code +
                          " (the code works once, within a minute)");
  io_.run([this] { api_->offerPageCode(); });
  EXPECT_EQ(log.lines().size(), 1u) << "a code that still works stands";

  const web_test::RawReply opened = ask("GET", "/?code=" + code, "", "");
  EXPECT_EQ(opened.reply.status, 303u);
  EXPECT_EQ(opened.reply.message["Location"], "/");
  const std::string cookie(opened.reply.message["Set-Cookie"]);
  const std::string name = "seatcast-session-" + std::to_string(port_) + "=";
  ASSERT_EQ(cookie.rfind(name, 0), 0u) << cookie;
  EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos);
  const std::string session = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(cookie.find(kToken), std::string::npos);

  const web_test::RawReply again = ask("GET", "/?code=" + code, "", "");
  EXPECT_EQ(again.reply.status, 403u) << "once only";
  EXPECT_EQ(log.count("🎛️ Open the control page at "), 2u) << "and a new link is logged";

  const std::string change = R"([{"id":3539,"micOn":false}])";
  EXPECT_EQ(ask("POST", "/changes", change, "Cookie: " + session + "\r\n").reply.status, 200u);
  EXPECT_EQ(ask("POST", "/changes", change, "Cookie: " + name + "guess\r\n").reply.status, 401u);
  EXPECT_EQ(ask("POST", "/changes", change,
                "Cookie: " + session + "\r\nOrigin: http://attacker.example\r\n")
                .reply.status,
            403u);
  EXPECT_EQ(ask("GET", "/session", "", "Cookie: " + session + "\r\n").reply.body,
            R"({"session":true})");
  EXPECT_EQ(ask("GET", "/session", "", "").reply.body, R"({"session":false})");
  // The token, as the page's form sends it, for a session of its own.
  EXPECT_EQ(ask("POST", "/session", "", "").reply.status, 401u);
  const web_test::RawReply typed = ask("POST", "/session");
  EXPECT_EQ(typed.reply.status, 200u);
  EXPECT_EQ(std::string(typed.reply.message["Set-Cookie"]).rfind(name, 0), 0u);
}

// Without --token-file, the token is made at start and written, once the
// control API listens, to a file of this instance's own (its address in
// the name) that only its user may read; the log names the file, never the
// token.
TEST(LiveSource, AMadeTokenIsInAPrivateFileThatTheLogNames) {
  LiveServer server({"--source", "http", "--control", "127.0.0.1:0"});
  const std::string line = server.process().readLine(10s).value_or("");
  const std::string marker = "(the token is in ";
  const std::size_t at = line.find(marker);
  ASSERT_NE(at, std::string::npos) << line;
  const std::string path = line.substr(at + marker.size(), line.size() - at - marker.size() - 1);
  EXPECT_EQ(std::filesystem::path(path).filename(),
            "control-token-127.0.0.1_" + std::to_string(portIn(line, "http://127.0.0.1:")));
  std::string token;
  std::getline(std::ifstream(path), token);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(line.find(token), std::string::npos);
  const auto permissions = std::filesystem::status(path).permissions();
  EXPECT_EQ(permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);
}

}  // namespace
