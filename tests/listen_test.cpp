// seatcast-listen as integrators run it against a stream they do not
// control: what it shows of text a terminal would obey, in every output
// form, and how it treats a recording's file. The server is the test's own,
// on a free loopback port, sending crafted frames.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "follower.h"
#include "hostile_text.h"
#include "platform.h"
#include "recording.h"
#include "scripted_stream.h"
#include "test_support.h"
#include "visible.h"

namespace {

// The payload for `units`: FF FE, then each code unit low byte first, lone
// surrogates included.
std::string payloadOf(const std::u16string& units) {
  std::string payload = "\xFF\xFE";
  for (const char16_t unit : units) {
    payload += static_cast<char>(unit & 0xFF);
    payload += static_cast<char>(unit >> 8);
  }
  return payload;
}

std::u16string units(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// A seat name as a hostile stream may send it: first the characters
// themselves, every text of the table (hostile_text.h) one after the other,
// then the same kinds as character references, which the state decodes.
const std::u16string kRawName = allHostileUnits(false);
const std::string kReferences = "&#x1b;]0;PWNED&#x7;&#x1b;[2J&#xD800;&#0;&#x202E;&#x2069;";
const std::string kRawShown = allHostileShown(false);
const std::string kReferencesShown = R"(\u001b]0;PWNED\u0007\u001b[2J\ud800\u0000\u202e\u2069)";

const std::string kHead = R"(<?xml version="1.0" encoding="utf-8"?>)"
                          R"(<SeatActivity><Seat Id="7"><SeatData Name=")";
const std::string kTail = R"(" MicrophoneActive="true" /></Seat></SeatActivity>)";

std::string hostileSeatFrame() {
  return *frameMessage(MessageType::Seat,
                       payloadOf(units(kHead) + kRawName + units(kReferences) + units(kTail)));
}

// seatcast-listen with `arguments`, connected to `server` and given the
// frames; its standard output until it ends, and its status.
struct Listened {
  std::string output;
  std::optional<int> status;
};

Listened listenTo(TestServer& server, std::vector<std::string> arguments,
                  const std::vector<std::string>& frames) {
  arguments.insert(arguments.begin(), SEATCAST_LISTEN_EXE);
  arguments.insert(arguments.end(), {"127.0.0.1", std::to_string(server.port())});
  ChildProcess listen(arguments);
  Listened run;
  if (!waitUntil([&] { return server.clientCount() == 1; }, 10s)) {
    ADD_FAILURE() << "seatcast-listen did not connect";
    return run;
  }
  for (const std::string& frame : frames)
    server.broadcast(frame);
  while (auto line = listen.readLine(10s))
    run.output += *line + "\n";
  run.status = listen.waitExit(10s);
  EXPECT_TRUE(waitUntil([&] { return server.clientCount() == 0; }, 10s));
  return run;
}

}  // namespace

TEST(VisibleText, EscapesWhatATerminalObeysAndKeepsTheRest) {
  struct Case {
    std::string text;
    Layout layout;
    std::string shown;
  };
  const Case cases[] = {
      {"plain <Seat Name=\"A05\"/>", Layout::Escape, "plain <Seat Name=\"A05\"/>"},
      {"\x1b[2J\x07", Layout::Escape, R"(\u001b[2J\u0007)"},
      {std::string("a\0b", 3), Layout::Escape, R"(a\u0000b)"},
      {"tab\tline\nreturn\r", Layout::Keep, "tab\tline\nreturn\\u000d"},
      {"tab\tline\n", Layout::Escape, R"(tab\u0009line\u000a)"},
      {"del\x7f c1\xc2\x85\xc2\x9b last\xc2\x9f after\xc2\xa0", Layout::Escape,
       "del\\u007f c1\\u0085\\u009b last\\u009f after\xc2\xa0"},
      {"lone \xed\xa0\x80 \xed\xbf\xbf", Layout::Escape, R"(lone \ud800 \udfff)"},
      {"\xff \xc0\x80 \xe2\x82 \xf4\x90\x80\x80", Layout::Escape,
       R"(\xff \xc0\x80 \xe2\x82 \xf4\x90\x80\x80)"},
      {R"(back\slash \u001b)", Layout::Escape, R"(back\\slash \\u001b)"},
      // The bidirectional controls, each range by its ends, and neighbours
      // that reorder nothing: the paragraph separator, the narrow no-break
      // space, U+2065 (unassigned) and U+206A.
      {"\xe2\x80\xaa\xe2\x80\xae \xe2\x81\xa6\xe2\x81\xa9", Layout::Keep,
       R"(\u202a\u202e \u2066\u2069)"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", Layout::Escape,
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"Zoë 東京 🎤", Layout::Escape, "Zoë 東京 🎤"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(visibleText(c.text, c.layout), c.shown);
  }
}

TEST(VisibleText, APayloadKeepsItsLoneSurrogatesForTheEscapes) {
  EXPECT_EQ(visibleText(payloadText(payloadOf({'a', 0xD83C, 0xDFA4, 0xDC00, 'b', 0xD800})),
                        Layout::Escape),
            "a🎤\\udc00b\\ud800");
  EXPECT_EQ(payloadText(payloadOf(u"Zoë")), "Zoë");
  EXPECT_EQ(payloadText(std::string("\xFF\xFE"
                                    "A\0B",
                                    5)),
            "A");  // the odd byte ignored
}

// dump() writes DEL, C1 and bidirectional controls raw; after the escaping
// the bytes are safe and the value is the same.
TEST(VisibleText, JSONKeepsItsValueAndLosesItsRawControls) {
  const nlohmann::json value = {{"document",
                                 "a\x7f"
                                 "b\xc2\x85\xc2\x9b"
                                 "c\x1b"
                                 "d\xc2\xa0"
                                 "e\xe2\x80\xae\xe2\x81\xa9\xe2\x80\xaf"}};
  const std::string escaped = escapeControlsInJSON(value.dump());
  EXPECT_EQ(firstUnsafe(escaped, false), "");
  EXPECT_EQ(escaped, R"({"document":"a\u007fb\u0085\u009bc\u001bd)"
                     "\xc2\xa0"
                     R"(e\u202e\u2069)"
                     "\xe2\x80\xaf"
                     R"("})");
  EXPECT_EQ(nlohmann::json::parse(escaped), value);
  const std::string string = escaped.substr(12, escaped.size() - 13);  // the value's
  EXPECT_EQ(escapeControlsInJSON(value.dump(2)), "{\n  \"document\": " + string + "\n}")
      << "an indented dump keeps its blanks";
}

// Each text of the table as every printer shows it: visibleText(), and a
// JSON string once its raw controls are escaped, which reads the same and
// parses back to the text.
TEST(VisibleText, EveryHostileTextIsShownAsItsEscapes) {
  for (const HostileText& text : kHostileTexts) {
    SCOPED_TRACE(text.what);
    EXPECT_EQ(visibleText(utf8Of(text.units, true), Layout::Escape), text.shown);
    if (!inFiles(text))
      continue;
    const nlohmann::json value = utf8Of(text.units, false);
    const std::string escaped = escapeControlsInJSON(value.dump());
    EXPECT_EQ(escaped, "\"" + text.shown + "\"");
    EXPECT_EQ(nlohmann::json::parse(escaped), value);
  }
}

// The hostile name, raw and as references, in each output form: nothing a
// terminal obeys reaches standard output, and what was sent is still there
// to read.
TEST(ListenSafety, AHostileNameIsShownNeverObeyedInEveryForm) {
  TestServer server;
  const std::string frame = hostileSeatFrame();

  const Listened text = listenTo(server, {"--count", "1"}, {frame});
  EXPECT_EQ(text.status, 0) << text.output;
  EXPECT_EQ(firstUnsafe(text.output, true), "");
  EXPECT_NE(text.output.find("Name=\"" + kRawShown + kReferences + "\""), std::string::npos)
      << text.output;

  const Listened pretty = listenTo(server, {"--pretty", "--count", "1"}, {frame});
  EXPECT_EQ(pretty.status, 0) << pretty.output;
  EXPECT_EQ(firstUnsafe(pretty.output, true), "");
  EXPECT_NE(pretty.output.find(kRawShown), std::string::npos) << pretty.output;

  const Listened state = listenTo(server, {"--state", "--count", "1"}, {frame});
  EXPECT_EQ(state.status, 0) << state.output;
  EXPECT_EQ(firstUnsafe(state.output, false), "");
  const std::string line = state.output.substr(state.output.find(' ') + 1);
  EXPECT_EQ(line, "7 " + kRawShown + kReferencesShown + " on; speaking: unknown yet\n");

  const Listened json = listenTo(server, {"--json", "--count", "1"}, {frame});
  EXPECT_EQ(json.status, 0) << json.output;
  EXPECT_EQ(firstUnsafe(json.output, false), "");
  const auto object = nlohmann::ordered_json::parse(json.output, nullptr, false);
  ASSERT_FALSE(object.is_discarded()) << json.output;
  const std::string raw = utf8Of(kRawName, false);  // the lone surrogate as U+FFFD
  EXPECT_EQ(object["document"], kHead + raw + kReferences + kTail);
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items())
    keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"received", "type", "name", "payload_bytes", "document"}))
      << "in the order the help and the README list them";
}

// A recording's file is never replaced unasked: an existing one ends the
// program at once with status 73, naming it and the way to replace it, and
// keeps its contents; --overwrite replaces it. Ctrl+C ends the program with
// the frames received until then in the recording, as the README says.
class ListenRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("listen-record-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name) const { return (dir_ / name).string(); }

  static std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::filesystem::path dir_;
};

TEST_F(ListenRecording, AnExistingFileIsRefusedUnlessOverwriteIsGiven) {
  const std::string kept = file("meeting.jsonl");
  write(kept, "an earlier recording\n");
  ChildProcess refused({SEATCAST_LISTEN_EXE, "--record", kept, "127.0.0.1", "9"},
                       ChildProcess::Output::StandardAndError);
  std::string said;
  while (auto line = refused.readLine(10s))
    said += *line + "\n";
  EXPECT_EQ(refused.waitExit(10s), 73) << said;
  EXPECT_NE(said.find("not replacing " + kept + ": the file exists"), std::string::npos) << said;
  EXPECT_NE(said.find("--overwrite"), std::string::npos) << said;
  EXPECT_EQ(said.find("connected"), std::string::npos) << "refused before connecting";
  EXPECT_EQ(contents(kept), "an earlier recording\n");

  TestServer server;
  const std::string frame = hostileSeatFrame();
  const Listened replaced =
      listenTo(server, {"--record", kept, "--overwrite", "--count", "1", "--raw"}, {frame});
  EXPECT_EQ(replaced.status, 0);
  const auto frames = parseRecording(contents(kept), kept);
  ASSERT_TRUE(frames) << describe(frames.error());
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ(frames->front().payload, frame.substr(FrameHeader::kSize));
}

TEST_F(ListenRecording, CtrlCEndsWith130AndEveryFrameReceivedIsRecorded) {
  TestServer server;
  const std::string path = file("interrupted.jsonl");
  ChildProcess listen(
      {SEATCAST_LISTEN_EXE, "--record", path, "127.0.0.1", std::to_string(server.port())});
  ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 1; }, 10s));
  server.broadcast(hostileSeatFrame());
  server.broadcast(hostileSeatFrame());
  ASSERT_TRUE(waitUntil([&] {
    const std::string text = contents(path);
    return std::count(text.begin(), text.end(), '\n') == 2;
  }));
  ASSERT_EQ(::kill(listen.pid(), SIGINT), 0);
  EXPECT_EQ(listen.waitExit(10s), 130);
  const auto frames = parseRecording(contents(path), path);
  ASSERT_TRUE(frames) << describe(frames.error());
  EXPECT_EQ(frames->size(), 2u);
}

namespace {

TEST(ListenStream, AMalformedFrameEndsTheRunWith2) {
  TestServer server;
  const Listened run = listenTo(server, {}, {malformedFrame()});
  EXPECT_EQ(run.status, 2);
}

// With --reconnect, seatcast-listen connects again after a malformed frame
// as after a loss, waiting longer after each failure, and as long as at
// first again once a frame has come; each pause drawn from the top half of
// its step. The server's clients are numbered in the order they connect.
TEST(ListenStream, ReconnectsAfterMalformedFramesAndLossesWithAResetBackoff) {
  TestServer server;
  ChildProcess listen({SEATCAST_LISTEN_EXE, "--reconnect", "--count", "2", "127.0.0.1",
                       std::to_string(server.port())},
                      ChildProcess::Output::StandardAndError);
  std::int64_t client = 0;
  // The next connection, once the server has it among its clients.
  const auto connected = [&] {
    ++client;
    ASSERT_TRUE(listen.readLineContaining("connected to", 10s)) << "connection " << client;
    ASSERT_TRUE(waitUntil(
        [&] {
          return server.ask(
              [&](const Server& s) { return ServerTestAccess::connection(s, client) != nullptr; });
        },
        10s))
        << "client " << client;
  };
  // The pause the next retry line names, and whether it is within the top
  // half of `step`.
  const auto pauseWithin = [&](std::chrono::milliseconds step) -> std::chrono::milliseconds {
    const std::string line = listen.readLineContaining("retrying in", 10s).value_or("");
    const std::optional<std::chrono::milliseconds> pause = retryPauseIn(line);
    EXPECT_TRUE(pause && *pause >= step / 2 && *pause <= step) << line;
    return pause.value_or(0ms);
  };
  connected();
  server.broadcast(malformedFrame());
  const std::chrono::milliseconds first = pauseWithin(500ms);

  connected();
  server.removeClient(client);
  EXPECT_GE(pauseWithin(1000ms), first) << "no frame since the last failure: the step doubles";

  connected();
  server.broadcast(seatFrame("A05"));
  ASSERT_TRUE(listen.readLineContaining("A05", 10s));
  server.removeClient(client);
  pauseWithin(500ms);  // a frame came: the step is the first again

  connected();
  server.broadcast(seatFrame("B07"));
  EXPECT_TRUE(listen.readLineContaining("B07", 10s));
  EXPECT_EQ(listen.waitExit(10s), 0) << "--count counts the frames of every connection";
}

// The cases every follower of the stream is run through, as seatcast-listen
// --reconnect tells them on standard error. A frame that stops halfway is
// left out: the program gives it 30 s, which the follower's own test and
// seatcast-web's shorten.
TEST(ListenStream, FollowsTheStreamAsEveryFollowerDoes) {
  for (const FollowerCase& c : followerCases()) {
    if (c.shortDeadline)
      continue;
    SCOPED_TRACE(c.name);
    ScriptedStream server(c.scripts);
    ChildProcess listen(
        {SEATCAST_LISTEN_EXE, "--reconnect", "127.0.0.1", std::to_string(server.port())},
        ChildProcess::Output::StandardAndError);
    expectNotes(
        c.notes, "seatcast-listen: connected to 127.0.0.1:",
        [&](const std::string& marker) { return listen.readLineContaining(marker, 10s); },
        FollowOptions{}.retryJitter);
  }
}

// Without --reconnect each way a run ends has its status and says why on
// standard error: the count reached, the server gone, a malformed frame, a
// recording that cannot be written (a full disk).
TEST(ListenStream, EachEndOfARunHasItsStatus) {
  struct Case {
    std::string what;
    std::vector<std::string> arguments;
    ScriptedStream::Script script;
    int status;
    std::string said;
  };
  const std::string frame = seatFrame("A05");
  const Case cases[] = {
      {"the count", {"--count", "1"}, {ScriptedStream::send(frame)}, 0, " type 5 SeatActivity, "},
      {"the server gone", {}, {ScriptedStream::close()}, 1, ": connection closed by the server"},
      {"a malformed frame",
       {},
       {ScriptedStream::send(malformedFrame())},
       2,
       "frame at offset 0 (payload length 1): "},
      {"a full disk",
       {"--record", "/dev/full"},
       {ScriptedStream::send(frame)},
       73,
       "write /dev/full: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedStream server({c.script});
    std::vector<std::string> argv = {SEATCAST_LISTEN_EXE};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(server.port())});
    ChildProcess listen(argv, ChildProcess::Output::StandardAndError);
    std::string output;
    while (auto line = listen.readLine(10s))
      output += *line + "\n";
    EXPECT_EQ(listen.waitExit(10s), c.status) << output;
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
  }
}

// --state shows a failing source well again once the failure documents
// have stopped for a while, with no frame to bring the news; after a loss,
// the new stream gets the whole while to say that it still fails. Here the
// stream is lost a second after its one failure document and back half a
// second later: counted from the failure, the heal would come a second
// after the reconnect; counted from the reconnect, 2.5 s after it.
TEST(ListenStream, StateTellsAHealedSourceAndCountsOnlyTheTimeFollowed) {
  const std::string failure = *frameMessage(
      MessageType::Discussion,
      payloadOf(units(R"(<DiscussionActivity TimeStamp="T"><Discussion Id="80"><ActiveList>)"
                      R"(<Participants></Participants></ActiveList></Discussion>)"
                      R"(</DiscussionActivity>)")));
  ScriptedStream server(
      {{ScriptedStream::send(failure), ScriptedStream::pause(1000ms), ScriptedStream::close()},
       {}});
  ChildProcess listen(
      {SEATCAST_LISTEN_EXE, "--state", "--reconnect", "127.0.0.1", std::to_string(server.port())},
      ChildProcess::Output::StandardAndError);
  ASSERT_TRUE(listen.readLineContaining("connected to", 10s));
  EXPECT_NE(listen.readLine(10s).value_or("").find(" speaking: unknown yet; source failing"),
            std::string::npos);
  ASSERT_TRUE(listen.readLineContaining("connected to", 10s));
  const auto back = std::chrono::steady_clock::now();
  const std::optional<std::string> healed = listen.readLine(10s);
  const double after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  ASSERT_TRUE(healed);
  EXPECT_EQ(healed->substr(healed->find(' ')), " speaking: unknown yet");
  EXPECT_GE(after, 2.0) << "the time without the stream was counted";
  EXPECT_LE(after, 3.5) << "not well again within the time";
}

// A run that never receives a frame leaves no recording behind.
TEST(ListenStream, NoRecordingIsMadeWithoutAFrame) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("listen-unmade-" + std::to_string(::getpid()) + ".jsonl");
  ChildProcess listen({SEATCAST_LISTEN_EXE, "--record", path.string(), "127.0.0.1", "9"},
                      ChildProcess::Output::StandardAndError);
  EXPECT_EQ(listen.waitExit(20s), 1);
  EXPECT_FALSE(std::filesystem::exists(path));
}

// Output that cannot be written (a pager that quit) ends the run with 74,
// not with SIGPIPE and not by going on unseen.
TEST(ListenStream, OutputThatCannotBeWrittenEndsTheRunWith74) {
  TestServer server;
  ChildProcess listen({SEATCAST_LISTEN_EXE, "127.0.0.1", std::to_string(server.port())});
  ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 1; }, 10s));
  listen.closeOutput();
  std::optional<int> status;
  for (int i = 0; i < 100 && !status; ++i) {
    server.broadcast(seatFrame("A05"));
    status = listen.waitExit(100ms);
  }
  EXPECT_EQ(status, 74);
}

}  // namespace
