// Drives the real seatcast executable on its fixed port 20000, and the tools
// against seatcast-play serving the simulated seat's flips once a second on a
// free port.
#include <gtest/gtest.h>

#include <future>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include "child_process.h"

#include "documents.h"
#include "recording.h"
#include "test_support.h"
#include "time_stamp.h"

namespace {

// The server's command line: the executable built beside this test, or
// SEATCAST_SERVER_COMMAND, such as the Windows build under Wine.
std::vector<std::string> serverCommand() {
  return commandLine("SEATCAST_SERVER_COMMAND", SEATCAST_EXE);
}

// The simulated seat flipping once a second, served from its first frame to
// the first client: the frames seatcast sends, four flips in four seconds.
PlayProcess flips() {
  return PlayProcess(SEATCAST_PLAY_EXE, {"--wait-clients", "1", SEATCAST_FLIPS});
}

}  // namespace

TEST(Executable, PrintsTheStartLineAndASecondInstanceExitsWithStatusOne) {
  ChildProcess server(serverCommand());
  ASSERT_EQ(server.readLine(60s), "🚀 Server running on port 20000");

  ChildProcess second(serverCommand());
  const std::string refused = second.readLine(60s).value_or("");
  const std::string expected = "❌ Cannot start server: listen tcp :20000: bind: ";
  EXPECT_EQ(refused.rfind(expected, 0), 0u) << refused;
  EXPECT_GT(refused.size(), expected.size()) << "the system's reason is missing";
  EXPECT_EQ(second.waitExit(60s), 1);

  TestClient client(20000);
  const std::string peer = client.localAddress();
  EXPECT_EQ(server.readLine(10s), "👥 Client 1 connected: " + peer);
  client.close();
  EXPECT_EQ(server.readLine(10s), "👋 Client 1 disconnected: " + peer);
}

TEST(Executable, RestartBindsThePortAtOnceWhileOldConnectionsAreClosing) {
  std::optional<TestClient> client;
  {
    ChildProcess first(serverCommand());
    ASSERT_EQ(first.readLine(60s), "🚀 Server running on port 20000");
    client.emplace(20000);
    ASSERT_TRUE(first.readLine(10s));  // connected
  }  // the server ends first, so its side of the connection waits in TIME_WAIT
  ASSERT_TRUE(client->closedByServer());
  ChildProcess second(serverCommand());
  EXPECT_EQ(second.readLine(60s), "🚀 Server running on port 20000");
}

// `seatcast | head -n 1`: once the reader of the log has gone, every line the
// server prints fails to be written. It must drop them and serve on, not die
// of SIGPIPE at the next line.
TEST(Executable, ServesOnWhenItsStandardOutputIsClosed) {
  ChildProcess server(serverCommand());
  ASSERT_EQ(server.readLine(60s), "🚀 Server running on port 20000");
  server.closeOutput();
  {
    // A connect and a disconnect line, unwritable. The server closes its end
    // only after the disconnect line, so both are queued by the time the
    // next client comes.
    TestClient first(20000);
    first.shutdownSend();
    ASSERT_TRUE(first.closedByServer(10s));
  }
  TestClient second(20000);
  // The first microphone flip turns it off within about 5 s (its toggle line
  // is unwritable too), and reaches the client, by when the lines above have
  // long failed. The start-up poll's frames (microphone on) may come first.
  bool flipped = false;
  for (int i = 0; i < 4 && !flipped; ++i) {
    const auto frame = second.readFrame(12s);
    if (!frame)
      break;
    flipped = frame->type == static_cast<std::uint32_t>(MessageType::Seat) &&
              attributeOf(decodePayload(frame->payload), "MicrophoneActive", "SeatData") == "false";
  }
  EXPECT_TRUE(flipped) << "no flip reached the client";
  EXPECT_FALSE(server.waitExit(0s)) << "the server ended";
}

namespace {

bool isUTF8(const std::string& text) {
  // Invalid bytes would come back as U+FFFD, which these lines never hold.
  return fromUTF16LEString(toUTF16LEString(text)).utf8 == text;
}

#if defined(__SANITIZE_THREAD__)
constexpr long kSanitizerThreads = 1;  // ThreadSanitizer's own
#else
constexpr long kSanitizerThreads = 0;
#endif

// The threads of process `pid`, from /proc.
long threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0)
      return std::atol(line.c_str() + 8);
  }
  return -1;
}

}  // namespace

// A reader of the log that stops reading (a pipe nobody reads, a paused
// terminal) costs log lines, never service. While the server's standard
// output is blocked, clients keep coming and going, and a connected client
// gets every microphone flip. Once the output is read again, the lines are
// whole and one warning says how many were lost.
TEST(Executable, ServesOnWhileNobodyReadsItsStandardOutput) {
  ChildProcess server(serverCommand());
  ASSERT_EQ(server.readLine(60s), "🚀 Server running on port 20000");
  server.shrinkOutputPipe();  // full after a few dozen lines
  TestClient watcher(20000);

  // The microphone states of the seat frames the watcher gets.
  std::mutex lock;
  std::vector<std::string> micStates;
  std::jthread reading([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const auto frame = watcher.readFrame(1s);
      if (!frame || frame->type != static_cast<std::uint32_t>(MessageType::Seat))
        continue;
      const std::string state =
          attributeOf(decodePayload(frame->payload), "MicrophoneActive", "SeatData").value_or("?");
      std::lock_guard guard(lock);
      micStates.push_back(state);
    }
  });
  auto flips = [&] {
    std::lock_guard guard(lock);
    return micStates.size();
  };

  // Far more connect and disconnect lines than the pipe and the log's queue
  // hold together, and for long enough to span two flips. A server that
  // stopped accepting fails the connect of a new client.
  constexpr int kAtLeast = 6000;
  int churned = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((churned < kAtLeast || flips() < 2) && std::chrono::steady_clock::now() < deadline) {
    std::vector<std::unique_ptr<TestClient>> wave;
    for (int i = 0; i < 50; ++i) {
      wave.push_back(std::make_unique<TestClient>(20000));
      wave.back()->resetOnClose();
    }
    churned += 50;
    // Enough lines already: the churn goes on more slowly until the flips
    // are in (a pace, not a wait).
    if (churned >= kAtLeast)
      std::this_thread::sleep_for(100ms);
  }
  TestClient late(20000);
  EXPECT_TRUE(late.readFrame(12s)) << "a client that came late was not registered";
  reading.request_stop();
  reading.join();
  ASSERT_GE(flips(), 2u);
  for (std::size_t i = 1; i < micStates.size(); ++i)
    EXPECT_NE(micStates[i], micStates[i - 1]) << "a flip was lost before flip " << i;
  if (std::getenv("SEATCAST_SERVER_COMMAND") == nullptr) {
    EXPECT_EQ(threadCount(server.pid()), 3 + kSanitizerThreads) << "I/O, monitoring, log writer";
  }

  std::vector<std::string> lines;
  for (int i = 0; i < 100000; ++i) {
    auto line = server.readLine(3s);
    if (!line)
      break;
    lines.push_back(std::move(*line));
  }
  // Identifiers run 1, 2, 3, ...: a connect line missing among them is a
  // lost line, which the warning must account for.
  std::set<long> announced;
  std::size_t warnings = 0;
  unsigned long dropped = 0;
  for (const std::string& line : lines) {
    ASSERT_TRUE(isUTF8(line)) << line;
    long id = 0;
    if (std::sscanf(line.c_str(), "👥 Client %ld connected: ", &id) == 1) {
      announced.insert(id);
      continue;
    }
    // A client that resets so soon may meet a failed accept or write.
    if (line.rfind("👋 Client ", 0) == 0 || line.rfind("🔄 Toggle mic state to: ", 0) == 0 ||
        line.rfind("⚠️ Cannot ", 0) == 0) {
      continue;
    }
    char rest = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "⚠️ Log output was blocked: %lu lines dropped%c",
                          &dropped, &rest),
              1)
        << line;
    ++warnings;
  }
  ASSERT_FALSE(announced.empty());
  const auto lostConnects = static_cast<unsigned long>(*announced.rbegin()) - announced.size();
  std::cout << "[ figures  ] " << churned << " clients came and went; " << lines.size()
            << " lines read afterwards, " << dropped << " dropped\n";
  if (std::getenv("SEATCAST_SERVER_COMMAND") == nullptr) {
    // Here every client is accepted, and their lines are far more than the
    // pipe and the queue hold. (Under Wine, accepting is slow enough that
    // many clients reset before it, and there may be fewer.)
    EXPECT_EQ(warnings, 1u);
  }
  if (warnings == 0) {
    EXPECT_EQ(lostConnects, 0u) << "lines were lost without a warning";
  } else {
    EXPECT_EQ(warnings, 1u);
    EXPECT_GE(dropped, lostConnects);
    EXPECT_GT(dropped, 0u);
  }
}

namespace {

double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

struct Received {
  Frame frame;
  std::string text;  // the document with its time stamp replaced by "STAMP"
};

// Reads one frame, checks its time stamp against the receive time, and
// returns the document with the stamp blanked out.
std::optional<Received> receive(TestClient& client, std::chrono::milliseconds limit) {
  auto frame = client.readFrame(limit);
  if (!frame)
    return std::nullopt;
  const double arrived = nowSeconds();
  std::string text = decodePayload(frame->payload);
  const auto stamp = attributeOf(text, "TimeStamp");
  const std::optional<double> stamped = parseTimeStamp(stamp.value_or(""));
  EXPECT_TRUE(stamped) << text;
  if (stamped) {
    EXPECT_NEAR(*stamped, arrived, 2.0) << *stamp;
    text.replace(text.find(*stamp), stamp->size(), "STAMP");
  }
  return Received{std::move(*frame), std::move(text)};
}

}  // namespace

// Asked to end while its log is blocked, the server writes the lines still
// queued before it goes, and then ends by the signal, as before. (Windows
// has no SIGTERM; its console events are not something Wine can send.)
TEST(Executable, WritesItsQueuedLinesBeforeEndingOnSIGTERM) {
  if (std::getenv("SEATCAST_SERVER_COMMAND") != nullptr)
    GTEST_SKIP() << "a POSIX signal";
  ChildProcess server(serverCommand());
  ASSERT_EQ(server.readLine(60s), "🚀 Server running on port 20000");
  server.shrinkOutputPipe();     // full after a few dozen lines
  constexpr int kClients = 300;  // 600 lines, far more than the pipe holds
  {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; ++i)
      clients.push_back(std::make_unique<TestClient>(20000));
    TestClient probe(20000);
    probe.send("x");
    // Each client ends its side; the server closes its end only after the
    // disconnect line, so once every end is closed, every line is queued,
    // or out.
    probe.shutdownSend();
    for (auto& client : clients)
      client->shutdownSend();
    ASSERT_TRUE(probe.closedByServer(10s));
    for (auto& client : clients)
      ASSERT_TRUE(client->closedByServer(10s));
  }
  server.signal(SIGTERM);
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) {
    auto line = server.readLine(10s);
    if (!line)
      break;
    lines.push_back(*line);
  }
  EXPECT_EQ(server.waitExit(10s), 128 + SIGTERM) << "not ended by the signal";
  std::size_t connects = 0;
  std::size_t disconnects = 0;
  for (const std::string& line : lines) {
    connects += line.rfind("👥 Client ", 0) == 0 ? 1 : 0;
    disconnects += line.rfind("👋 Client ", 0) == 0 ? 1 : 0;
  }
  EXPECT_EQ(connects, kClients + 1u);
  EXPECT_EQ(disconnects, kClients + 1u);
}

namespace {

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// With --log the lines go to the file instead of standard output, as the
// console would have them; the file is renamed seatcast.1.log before a line
// would take it past --log-max-bytes, only --log-keep earlier ones stay, and
// together they hold the last lines in order, none split.
TEST(Executable, LogsToARotatedFileInsteadOfStandardOutput) {
  namespace fs = std::filesystem;
  const fs::path folder =
      fs::temp_directory_path() / ("seatcast-log-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path log = folder / "seatcast.log";
  ChildProcess server(commandLine(
      "SEATCAST_SERVER_COMMAND", SEATCAST_EXE,
      {"--port", "0", "--log", log.string(), "--log-max-bytes", "65536", "--log-keep", "1"}));
  ASSERT_TRUE(waitUntil([&] { return fileText(log).find('\n') != std::string::npos; }, 60s));
  const std::string start = fileText(log);
  const std::string prefix = "🚀 Server running on port ";
  ASSERT_EQ(start.rfind(prefix, 0), 0u) << start;
  const auto port = static_cast<std::uint16_t>(std::stoi(start.substr(prefix.size())));
  // One client after the other, each logged as it came and went (the server
  // closes its end only after the disconnect line): about 93 bytes each, so
  // the file is rotated twice.
  constexpr int kClients = 1500;
  for (int i = 0; i < kClients; ++i) {
    TestClient client(port);
    client.shutdownSend();
    ASSERT_TRUE(client.closedByServer(10s)) << "client " << i + 1;
  }
  const std::string last = "👋 Client " + std::to_string(kClients) + " disconnected: ";
  EXPECT_TRUE(waitUntil([&] { return fileText(log).find(last) != std::string::npos; }, 10s));
  server.terminate();
  EXPECT_EQ(server.readLine(1s), std::nullopt) << "a line on standard output";

  EXPECT_FALSE(fs::exists(folder / "seatcast.2.log"));
  std::string kept;
  for (const fs::path& file : {folder / "seatcast.1.log", log}) {
    const std::string text = fileText(file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_LE(text.size(), 65536u) << file;
    EXPECT_EQ(text.back(), '\n') << file << " ends in a cut line";
    kept += text;
  }
  // Client by client, leaving out the simulated seat's flips: every one
  // from the first kept to the last, each line whole.
  std::istringstream lines(kept);
  std::string line;
  int expected = 0;  // the client of the next disconnect line
  bool connected = false;
  int checked = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("🔄 Toggle mic state to: ", 0) == 0)
      continue;
    int id = 0;
    char kind[16] = {};
    ASSERT_EQ(std::sscanf(line.c_str(), "%*s Client %d %15[a-z]:", &id, kind), 2) << line;
    if (expected == 0)
      expected = id;  // the oldest line kept
    const std::string what = kind;
    if (what == "connected") {
      ASSERT_FALSE(connected) << line;
      ASSERT_EQ(id, expected) << line;
      connected = true;
    } else {
      ASSERT_EQ(what, "disconnected") << line;
      ASSERT_EQ(id, expected) << line;
      connected = false;
      ++expected;
      ++checked;
    }
  }
  EXPECT_EQ(expected, kClients + 1) << "the newest lines are missing";
  EXPECT_GT(checked, 700) << "fewer clients kept than two files hold";
  fs::remove_all(folder);
}

TEST(Executable, ClientsReceiveEachMicrophoneFlipAndNothingBetween) {
  ChildProcess server(serverCommand());
  ASSERT_EQ(server.readLine(60s), "🚀 Server running on port 20000");
  TestClient v4(20000, "127.0.0.1");
  EXPECT_EQ(server.readLine(10s), "👥 Client 1 connected: " + v4.localAddress());
  TestClient v6(20000, "::1");
  EXPECT_EQ(server.readLine(10s), "👥 Client 2 connected: " + v6.localAddress());

  const Speaker seat{3539, "A05", "A05", false, false, 0, true};
  struct Expected {
    MessageType type;
    std::string text;
  };
  const Expected flips[] = {
      {MessageType::Seat, seatXMLText(seat, false, "STAMP")},
      {MessageType::Discussion, discussionXMLText({}, "STAMP")},
      {MessageType::Seat, seatXMLText(seat, true, "STAMP")},
      {MessageType::Discussion, discussionXMLText({seat}, "STAMP")},
  };
  // Each client is read on a thread of its own, so that every frame is
  // taken (and its time stamp checked) the moment it arrives.
  auto readFlips = [&](TestClient& client) {
    std::vector<Received> frames;
    // The first flip comes about 5 s after start, the second 5 s later.
    while (frames.size() < std::size(flips)) {
      auto got = receive(client, 12s);
      if (!got)
        break;
      // The start-up poll's frames (microphone on) reach a client only if
      // it registered before that poll ran; they precede the first flip.
      const bool startUpFrame = frames.empty() && got->text != flips[0].text;
      if (!startUpFrame)
        frames.push_back(std::move(*got));
    }
    return frames;
  };
  auto v4Frames = std::async(std::launch::async, readFlips, std::ref(v4));
  auto v6Frames = std::async(std::launch::async, readFlips, std::ref(v6));
  for (const auto& frames : {v4Frames.get(), v6Frames.get()}) {
    ASSERT_EQ(frames.size(), std::size(flips));
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].frame.type, static_cast<std::uint32_t>(flips[i].type)) << i;
      EXPECT_EQ(frames[i].text, flips[i].text) << i;
    }
  }
  // Nothing more until the next flip, about 5 s after the last.
  EXPECT_FALSE(v4.readFrame(3s));

  std::vector<std::string> lines;
  while (auto line = server.readLine(100ms))
    lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"🔄 Toggle mic state to: false",
                                             "🔄 Toggle mic state to: true"}));
}

TEST(Executable, ListenToolPrintsFourFramesAndExits) {
  PlayProcess server = flips();
  ChildProcess listen(
      {SEATCAST_LISTEN_EXE, "--count", "4", "127.0.0.1", std::to_string(server.port())});

  std::vector<std::string> headers;
  std::vector<std::string> documents;
  for (int i = 0; i < 4; ++i) {
    auto header = listen.readLine(15s);
    auto document = listen.readLine(1s);
    ASSERT_TRUE(header && document) << i;
    headers.push_back(header->substr(header->find(" type ")));
    documents.push_back(*document);
  }
  EXPECT_EQ(listen.waitExit(5s), 0);

  // Four documents: seat and discussion, twice, whichever flips they were.
  for (int i = 0; i < 4; ++i) {
    const bool seat = i % 2 == 0;
    SCOPED_TRACE(documents[static_cast<std::size_t>(i)]);
    const std::string& document = documents[static_cast<std::size_t>(i)];
    const std::string stamp = attributeOf(document, "TimeStamp").value_or("");
    EXPECT_TRUE(parseTimeStamp(stamp));
    const bool on = document.find(R"(MicrophoneActive="true")") != std::string::npos;
    const Speaker a05{3539, "A05", "A05", false, false, 0, true};
    const std::string expected =
        seat ? seatXMLText(a05, on, stamp)
             : discussionXMLText(on ? std::vector{a05} : std::vector<Speaker>{}, stamp);
    EXPECT_EQ(document, expected);
    EXPECT_EQ(headers[static_cast<std::size_t>(i)],
              std::string(seat ? " type 5 SeatActivity, " : " type 3 DiscussionActivity, ") +
                  std::to_string(2 * expected.size() + 2) + " payload bytes");
  }
}

TEST(Executable, ListenToolEndsWithStatusOneWhenNoServerAnswers) {
  ChildProcess listen({SEATCAST_LISTEN_EXE, "127.0.0.1", "20000"});
  EXPECT_EQ(listen.waitExit(10s), 1);
}

TEST(Executable, ListenToolWithReconnectWaitsForTheServerToComeUp) {
  // Its notes on standard error say when it was refused and retries.
  ChildProcess listen({SEATCAST_LISTEN_EXE, "--reconnect", "--count", "1", "127.0.0.1", "20000"},
                      ChildProcess::Output::StandardAndError);
  for (int refused = 0; refused < 2; ++refused)
    ASSERT_TRUE(listen.readLineContaining("; retrying in ", 10s)) << "refused without retrying";
  EXPECT_FALSE(listen.waitExit(0s)) << "gave up instead of retrying";
  ChildProcess server(serverCommand());
  ASSERT_EQ(server.readLine(60s), "🚀 Server running on port 20000");
  // One frame at the latest with the first microphone flip: its header
  // follows the note that it connected.
  ASSERT_TRUE(listen.readLineContaining(" type ", 30s));
  EXPECT_EQ(listen.waitExit(10s), 0);
}

// --json: one object per frame and line, for jq and scripts; each line must
// parse on its own and carry the frame's fields.
TEST(Executable, ListenToolPrintsOneJSONObjectPerFrame) {
  PlayProcess server = flips();
  ChildProcess listen(
      {SEATCAST_LISTEN_EXE, "--json", "--count", "2", "::1", std::to_string(server.port())});
  for (const MessageType type : {MessageType::Seat, MessageType::Discussion}) {
    const auto line = listen.readLine(15s);
    ASSERT_TRUE(line);
    const nlohmann::json frame = nlohmann::json::parse(*line, nullptr, false);
    ASSERT_FALSE(frame.is_discarded()) << *line;
    EXPECT_EQ(frame["type"], static_cast<std::uint32_t>(type));
    EXPECT_EQ(frame["name"], messageTypeName(static_cast<std::uint32_t>(type)));
    const std::string document = frame["document"];
    EXPECT_EQ(frame["payload_bytes"], 2 * document.size() + 2);  // ASCII: one unit a byte
    EXPECT_EQ(document.rfind(R"(<?xml version="1.0" encoding="utf-8"?>)", 0), 0u);
    const std::string received = frame["received"];
    EXPECT_TRUE(parseTimeStamp(received)) << received;
  }
  EXPECT_EQ(listen.waitExit(5s), 0);
}

// A benchmark whose server dies must say so at once, not wait out its
// deadline (here more than a minute) and print an empty table.
TEST(Executable, BenchSaysAtOnceWhenTheServerWentAway) {
  std::optional<ChildProcess> server(serverCommand());
  ASSERT_EQ(server->readLine(60s), "🚀 Server running on port 20000");
  ChildProcess bench({SEATCAST_BENCH_EXE, "--clients", "20", "--events", "10"},
                     ChildProcess::Output::StandardAndError);
  std::optional<std::string> line;
  while ((line = bench.readLine(15s)) && line->find("clients connected") == std::string::npos) {
  }
  ASSERT_TRUE(line) << "the bench did not connect";
  server.reset();  // terminated
  const auto status = bench.waitExit(10s);
  EXPECT_EQ(status, 1);
  std::string said;
  while ((line = bench.readLine(1s)))
    said += *line + "\n";
  EXPECT_NE(said.find("went away"), std::string::npos) << said;
}

// Two flips of the simulated seat, recorded; the recording served by
// seatcast-play and recorded again: the same frames, byte for byte, in the
// same order.
TEST(Executable, ARecordingOfTheServerPlaysBackByteForByte) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("round-trip-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string first = (dir / "server.jsonl").string();
  const std::string second = (dir / "replay.jsonl").string();
  {
    PlayProcess server = flips();
    ChildProcess record({SEATCAST_LISTEN_EXE, "--record", first, "--count", "4", "::1",
                         std::to_string(server.port())});
    ASSERT_EQ(record.waitExit(30s), 0);
  }
  PlayProcess play(SEATCAST_PLAY_EXE, {"--wait-clients", "1", first});
  ChildProcess record({SEATCAST_LISTEN_EXE, "--record", second, "--count", "4", "127.0.0.1",
                       std::to_string(play.port())});
  ASSERT_EQ(record.waitExit(30s), 0);
  EXPECT_EQ(play.process().waitExit(30s), 0);

  const auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return parseRecording(text.str(), path);
  };
  const auto recorded = read(first);
  const auto replayed = read(second);
  ASSERT_TRUE(recorded && replayed);
  ASSERT_EQ(recorded->size(), 4u);
  ASSERT_EQ(replayed->size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*replayed)[i].type, (*recorded)[i].type);
    EXPECT_EQ((*replayed)[i].payload, (*recorded)[i].payload);
    EXPECT_EQ((*recorded)[i].payload.substr(0, 2), "\xFF\xFE");
  }
  EXPECT_EQ((*recorded)[0].t, 0);
  EXPECT_GT((*recorded)[2].t, 0.5) << "the second flip came about 1 s after the first";
  std::filesystem::remove_all(dir);
}
