#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "documents.h"
#include "net.h"
#include "platform.h"
#include "sleep.h"
#include "test_support.h"

namespace {

std::string frameOf(std::size_t payloadBytes, char fill) {
  return *frameMessage(MessageType::Seat, "\xFF\xFE" + std::string(payloadBytes, fill));
}

const std::string kLastFrame = frameOf(4, 'E');

// Reads frames on a thread of its own, so that the test thread can go on
// broadcasting, until kLastFrame arrives or a frame is missing for `limit`.
class Reader {
 public:
  explicit Reader(TestClient& client, std::chrono::milliseconds limit = 5s)
      : thread_([this, &client, limit] {
          for (;;) {
            auto frame = client.readFrame(limit);
            if (!frame)
              return;
            std::string whole =
                *frameMessage(static_cast<MessageType>(frame->type), frame->payload);
            if (whole == kLastFrame)
              return;
            received_.push_back(std::move(whole));
          }
        }) {}

  // What arrived before kLastFrame, which the caller has broadcast.
  std::vector<std::string> finish() {
    thread_.join();
    return received_;
  }

 private:
  std::vector<std::string> received_;
  std::thread thread_;
};

// Compares frames without printing megabytes of them on failure.
testing::AssertionResult sameFrames(const std::vector<std::string>& got,
                                    const std::vector<std::string>& expected) {
  if (got == expected)
    return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure()
                 << got.size() << " frames arrived, " << expected.size() << " expected";
  for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
    if (got[i] != expected[i])
      return failure << "; frame " << i << " differs (" << got[i].size() << " bytes, "
                     << expected[i].size() << " expected)";
  }
  return failure;
}

}  // namespace

TEST(ClientRegistry, IdentifiersRiseAcrossDisconnectionsAndAreNeverReused) {
  LogCapture log;
  TestServer server;
  {
    TestClient first(server.port());
    ASSERT_TRUE(log.waitForCount("👥 Client 1 connected: ", 1));
    TestClient second(server.port());
    ASSERT_TRUE(log.waitForCount("👥 Client 2 connected: ", 1));
  }
  ASSERT_TRUE(log.waitForCount("👋 Client ", 2));
  ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 0; }));

  TestClient third(server.port());
  ASSERT_TRUE(log.waitForCount("👥 Client 3 connected: ", 1));
  EXPECT_EQ(server.clientCount(), 1u);
  const auto [nextID, third3] = server.ask([](const Server& registry) {
    return std::pair(ServerTestAccess::nextClientID(registry),
                     ServerTestAccess::connection(registry, 3) != nullptr);
  });
  EXPECT_EQ(nextID, 4);
  EXPECT_TRUE(third3) << "the one client is number 3";
}

TEST(ClientRegistry, LogLinesNameThePeerForIPv4AndIPv6) {
  struct Case {
    std::string host;
    std::string prefix;  // how the peer's host is written
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1:"}, Case{"::1", "[::1]:"}}) {
    SCOPED_TRACE(c.host);
    LogCapture log;
    TestServer server;
    std::string peer;
    {
      TestClient client(server.port(), c.host);
      peer = client.localAddress();
      ASSERT_EQ(peer.rfind(c.prefix, 0), 0u) << peer;
      ASSERT_TRUE(log.waitForCount("👥", 1));
    }
    ASSERT_TRUE(log.waitForCount("👋", 1));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"🚀 Server running on port " + std::to_string(server.port()),
                                        "👥 Client 1 connected: " + peer,
                                        "👋 Client 1 disconnected: " + peer}));
  }
}

TEST(ClientRegistry, RemoveClientWakesThePendingReadAndClosesOnce) {
  LogCapture log;
  TestServer server;
  TestClient client(server.port());
  ASSERT_TRUE(log.waitForCount("👥 Client 1 connected", 1));
  ASSERT_EQ(server.connectionTasks(), 1u);

  server.removeClient(1);
  EXPECT_TRUE(client.closedByServer());
  // The task's own RemoveClient then finds nothing and prints nothing.
  EXPECT_TRUE(waitUntil([&] { return server.connectionTasks() == 0; }));
  server.removeClient(1);
  server.removeClient(42);
  EXPECT_EQ(log.count("👋 Client 1 disconnected: "), 1u);
  EXPECT_EQ(log.lines().size(), 3u) << "the start line, the connect line and the disconnect line";
}

// Broadcasts walk an array of the clients to write to, from which a client
// leaves by moving the last one into its place: after joins and leaves in
// any order, it holds exactly the registered clients, each knowing its place,
// and a frame reaches every client still there.
TEST(ClientRegistry, TheClientsToWriteToFollowEveryJoinAndLeave) {
  LogCapture log;
  TestServer server;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 6; ++i)
    clients.push_back(std::make_unique<TestClient>(server.port()));
  ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 6; }));
  const auto consistent = [&] {
    return server.ask(
        [](const Server& registry) { return ServerTestAccess::recipientsMatchClients(registry); });
  };
  ASSERT_TRUE(consistent());
  // The last, the first, one in the middle, then the new last.
  std::size_t left = 6;
  for (int leaving : {5, 0, 2, 4}) {
    SCOPED_TRACE(leaving);
    clients[leaving].reset();
    --left;
    ASSERT_TRUE(waitUntil([&] { return server.clientCount() == left; }));
    EXPECT_TRUE(consistent());
  }
  const std::string frame = frameOf(100, 'f');
  server.broadcast(frame);
  for (int staying : {1, 3}) {
    const auto got = clients[staying]->readFrame();
    ASSERT_TRUE(got) << staying;
    EXPECT_EQ(*frameMessage(static_cast<MessageType>(got->type), got->payload), frame);
  }
}

TEST(Broadcast, WithNoClientsWritesNothingAndPrintsNothing) {
  LogCapture log;
  TestServer server;
  server.broadcast(frameOf(10, 'x'));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"🚀 Server running on port " + std::to_string(server.port())});
}

TEST(Broadcast, EveryClientReceivesEveryFrameWholeAndInOrder) {
  LogCapture log;
  TestServer server;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(std::make_unique<TestClient>(server.port()));
  ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 3; }));

  // Sizes from tiny to far beyond a socket buffer, so writes go out in parts.
  std::vector<std::string> frames;
  for (std::size_t size : {0, 1, 1000, 70000, 1 << 20, 3}) {
    frames.push_back(frameOf(size, static_cast<char>('a' + frames.size())));
  }
  std::vector<std::unique_ptr<Reader>> readers;
  for (auto& client : clients)
    readers.push_back(std::make_unique<Reader>(*client));
  for (const std::string& frame : frames)
    server.broadcast(frame);
  server.broadcast(kLastFrame);
  for (auto& reader : readers)
    EXPECT_EQ(reader->finish(), frames);
  EXPECT_EQ(log.count("⚠️"), 0u);
}

// Stalled clients among healthy ones, the pair of frames of one flip sent
// back to back: the healthy clients get every frame, each stalled client is
// reported once and never written again, and a pair waits for one write
// limit at most, however many clients stall.
TEST(Broadcast, StalledClientsCostOneWriteLimitAndOneWarningEach) {
  constexpr auto kLimit = 500ms;
  LogCapture log;
  TestServer server;
  server.io().run([&] { server.server().setWriteLimit(kLimit); });
  // Stalled clients are registered before, between and after healthy ones.
  std::vector<std::unique_ptr<TestClient>> clients;
  const std::set<std::size_t> stalled{0, 2, 3, 5};
  for (std::size_t i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<TestClient>(server.port()));
    if (stalled.contains(i))
      clients.back()->setBufferSizes(4096, 4096);
    ASSERT_TRUE(log.waitForCount("👥", i + 1));
  }
  std::vector<std::unique_ptr<Reader>> readers;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (!stalled.contains(i))
      readers.push_back(std::make_unique<Reader>(*clients[i]));
  }

  const std::string seat = frameOf(64 * 1024, 's');
  const std::string discussion = frameOf(32 * 1024, 'd');
  std::vector<std::string> sent;
  auto longestPair = std::chrono::steady_clock::duration::zero();
  // The stalled clients' buffers fill within a few pairs.
  for (int i = 0; i < 200 && log.count("👋") < stalled.size(); ++i) {
    const auto start = std::chrono::steady_clock::now();
    server.broadcast(seat);
    server.broadcast(discussion);
    longestPair = std::max(longestPair, std::chrono::steady_clock::now() - start);
    sent.insert(sent.end(), {seat, discussion});
  }
  ASSERT_TRUE(log.waitForCount("👋", stalled.size()));
  server.broadcast(kLastFrame);

  for (auto& reader : readers)
    EXPECT_EQ(reader->finish(), sent);
  for (std::size_t id : stalled) {
    const std::string client = "Client " + std::to_string(id + 1);
    EXPECT_EQ(log.count("⚠️ Cannot send data to " + client + ": "), 1u) << client;
    EXPECT_EQ(log.count("👋 " + client + " disconnected: "), 1u) << client;
  }
  EXPECT_EQ(log.count("⚠️"), stalled.size());
  for (const std::string& line : log.lines()) {
    if (line.rfind("⚠️", 0) == 0) {
      EXPECT_NE(line.find(": write tcp "), line.npos) << line;
      EXPECT_NE(line.find("timed out after 500 ms"), line.npos) << line;
    }
  }
  // Waiting a limit per stalled client, as writing to them in turn would,
  // takes 4 x 500 ms for one frame and again for the other.
  EXPECT_LT(longestPair, 2 * kLimit);
  EXPECT_EQ(server.clientCount(), clients.size() - stalled.size());
  EXPECT_TRUE(
      waitUntil([&] { return server.connectionTasks() == clients.size() - stalled.size(); }));
}

// A server with a write limit of `limit`, client 1 with little room on
// both sides of its connection (so that it lags as soon as it reads less
// than the stream), and three healthy readers on threads of their own.
class LaggingAmongHealthy {
 public:
  explicit LaggingAmongHealthy(std::chrono::milliseconds limit) {
    server.io().run([&] { server.server().setWriteLimit(limit); });
    lagging = std::make_unique<TestClient>(server.port());
    lagging->setBufferSizes(16 * 1024, 4096);
    if (!log.waitForCount("👥", 1))
      return;
    server.io().run([&] {
      ServerTestAccess::connection(server.server(), 1)
          ->socket.set_option(net::socket_base::send_buffer_size(64 * 1024));
    });
    for (int i = 0; i < 3; ++i)
      healthy_.push_back(std::make_unique<TestClient>(server.port()));
    ready_ = log.waitForCount("👥", 4);
    for (auto& client : healthy_)
      readers_.push_back(std::make_unique<Reader>(*client));
  }

  bool ready() const { return ready_; }

  // Broadcasts `frame`, then waits `pause`, at most `most` times, until
  // client 1 is dropped or `more` says no; how long the broadcasts took.
  std::chrono::steady_clock::duration broadcastUntilDropped(const std::string& frame,
                                                            std::chrono::milliseconds pause,
                                                            int most,
                                                            const std::function<bool()>& more) {
    auto took = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < most && log.count("👋") == 0 && more(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      server.broadcast(frame);
      took += std::chrono::steady_clock::now() - start;
      sent_.push_back(frame);
      std::this_thread::sleep_for(pause);  // the stream's pace
    }
    return took;
  }

  // After client 1 was dropped: it was reported once, for holding the
  // others back, and the healthy readers got every frame.
  void expectDroppedForHoldingTheOthersBack() {
    server.broadcast(kLastFrame);
    for (auto& reader : readers_)
      EXPECT_TRUE(sameFrames(reader->finish(), sent_));
    EXPECT_EQ(log.count("⚠️"), 1u);
    const std::vector<std::string> lines = log.lines();
    const auto warning = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.rfind("⚠️", 0) == 0;
    });
    ASSERT_NE(warning, lines.end());
    EXPECT_EQ(warning->rfind("⚠️ Cannot send data to Client 1: write tcp ", 0), 0u) << *warning;
    EXPECT_NE(warning->find(": held the other clients back "), std::string::npos) << *warning;
    EXPECT_EQ(log.count("👋"), 1u);
    EXPECT_EQ(server.clientCount(), 3u);
  }

  LogCapture log;
  TestServer server;
  std::unique_ptr<TestClient> lagging;

 private:
  bool ready_ = false;
  std::vector<std::unique_ptr<TestClient>> healthy_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::vector<std::string> sent_;
};

// A reader slower than the stream, among healthy ones: no single write to it
// runs out of time, but it falls further behind at every frame, and with it
// every broadcast. It may hold the others back by one write limit in all:
// then it is stopped, reported and removed as a stalled client is, and the
// healthy readers get every frame, late by about that limit at most.
TEST(Broadcast, AReaderSlowerThanTheStreamIsDroppedOnceItHeldTheOthersBackOneLimit) {
  constexpr auto kLimit = 500ms;
  LaggingAmongHealthy room(kLimit);
  ASSERT_TRUE(room.ready());
  // 16 KiB every 20 ms: about 0.8 MB/s, where the stream below is faster.
  std::atomic<bool> dropped{false};
  std::thread slowReader([&] {
    for (int i = 0; i < 2000 && !dropped; ++i) {
      room.lagging->readSome(16 * 1024, 100ms);
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto heldBack =
      room.broadcastUntilDropped(frameOf(100 * 1024, 'p'), 0ms, 200, [] { return true; });
  const bool disconnected = room.log.waitForCount("👋 Client 1 disconnected", 1);
  dropped = true;
  slowReader.join();
  ASSERT_TRUE(disconnected) << "the slow reader was never dropped";
  room.expectDroppedForHoldingTheOthersBack();
  // All the broadcasts together took about one limit more than the healthy
  // readers needed; a generous bound, since this is not a benchmark.
  EXPECT_LT(heldBack, 4 * kLimit);
}

// A reader that stalls for longer than its buffers last and then reads
// everything, again and again: each stall holds one broadcast back by less
// than the limit, and between the stalls it keeps up for longer than the
// limit. What each stall cost the others stays in its account, so it is
// dropped at the stall that brings the account past the limit; the healthy
// readers get every frame, and are held back about one limit in all.
TEST(Broadcast,
     AReaderThatStallsAndCatchesUpAgainAndAgainIsDroppedOnceItHeldTheOthersBackOneLimit) {
  // A stall costs the others about 0.5 s, well inside one write's limit
  // even when the reader wakes late on a busy machine.
  constexpr auto kLimit = 1000ms;
  constexpr auto kStall = 600ms;
  constexpr auto kCatchUp = 3 * kLimit / 2;
  LaggingAmongHealthy room(kLimit);
  ASSERT_TRUE(room.ready());
  std::atomic<bool> dropped{false};
  std::atomic<int> stalls{0};
  std::thread burstyReader([&] {
    for (int round = 0; round < 12 && !dropped; ++round) {
      ++stalls;
      std::this_thread::sleep_for(kStall);  // the stall is the behaviour under test
      const auto until = std::chrono::steady_clock::now() + kCatchUp;
      while (!dropped && std::chrono::steady_clock::now() < until)
        room.lagging->readSome(256 * 1024, 10ms);
    }
  });
  // 32 KiB every 25 ms, which the healthy readers take at once.
  const auto heldBack = room.broadcastUntilDropped(frameOf(32 * 1024, 'b'), 25ms, 1000,
                                                   [&stalls] { return stalls < 12; });
  const bool disconnected = room.log.waitForCount("👋 Client 1 disconnected", 1);
  dropped = true;
  burstyReader.join();
  ASSERT_TRUE(disconnected) << "the bursty reader was never dropped, after " << stalls << " stalls";
  EXPECT_LE(stalls, 4) << "it was dropped only after many stalls";
  room.expectDroppedForHoldingTheOthersBack();
  // About one limit, and the last stall's part beyond it; generous, since
  // this is not a benchmark.
  EXPECT_LT(heldBack, 4 * kLimit);
}

// A client that connects while a broadcast is stuck on a stalled client is
// registered only once the broadcast has given up: its connect line follows
// the warning, and it gets none of the frame in flight.
TEST(Broadcast, ClientConnectingDuringAStalledBroadcastWaitsAndGetsNoneOfIt) {
  LogCapture log;
  TestServer server;
  server.io().run([&] { server.server().setWriteLimit(1500ms); });
  TestClient stalled(server.port());
  stalled.setBufferSizes(4096, 4096);
  ASSERT_TRUE(log.waitForCount("👥 Client 1 connected", 1));

  // Far more than any socket buffer holds: the write cannot finish.
  std::thread broadcaster([&] { server.broadcast(frameOf(kMaxPayloadBytes - 2, 'x')); });
  EXPECT_TRUE(waitUntil([&] {
    return server.ask([](const Server& registry) { return ServerTestAccess::busy(registry); });
  }));
  TestClient late(server.port());
  ASSERT_TRUE(log.waitForCount("👥 Client 2 connected", 1, 10s));
  broadcaster.join();

  // After the start line and the first client's connect line.
  const std::vector<std::string> lines = log.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2].rfind("⚠️ Cannot send data to Client 1: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("👥 Client 2 connected: ", 0), 0u) << lines[3];

  const std::string next = frameOf(10, 'n');
  server.broadcast(next);
  auto got = late.readFrame();
  ASSERT_TRUE(got);
  EXPECT_EQ(*frameMessage(static_cast<MessageType>(got->type), got->payload), next);
}

TEST(Broadcast, ClientThatResetsIsRemovedExactlyOnceWithoutEndingTheProcess) {
  LogCapture log;
  TestServer server;
  TestClient healthy(server.port());
  ASSERT_TRUE(log.waitForCount("👥 Client 1 connected", 1));
  for (int round = 0; round < 20; ++round) {
    auto leaving = std::make_unique<TestClient>(server.port());
    ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 2; }));
    leaving->resetOnClose();
    leaving.reset();
    // Writes race with the client's own failing read: whichever side sees
    // the failure first removes it, and the other finds nothing to do.
    for (int i = 0; i < 5; ++i)
      server.broadcast(frameOf(200, 'r'));
    ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 1; }));
  }
  ASSERT_TRUE(waitUntil([&] { return server.connectionTasks() == 1; }));
  std::set<std::string> disconnects;
  for (const std::string& line : log.lines()) {
    if (line.rfind("👋", 0) == 0) {
      EXPECT_TRUE(disconnects.insert(line.substr(0, line.find(':'))).second) << line;
    }
  }
  EXPECT_EQ(disconnects.size(), 20u);
  // The healthy client got all 100 frames.
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(healthy.readFrame()) << i;
}

// A write that runs out of time is stopped for good, whichever of its steps
// is under way. The client reads an 8 MiB frame steadily, too slowly to
// finish it within the limit, while the server's I/O thread is held up
// across the limit: when that thread runs again, the client has made room,
// so one step of the write completes and the next is queued behind the
// expiry, where cancelling the socket alone would miss it (a large send
// buffer on the server's side makes that room). Then the client stops
// reading, its socket left open.
TEST(Broadcast, AWriteThatRunsOutOfTimeStopsThereAndHoldsUpNothing) {
  constexpr auto kLimit = 500ms;
  LogCapture log;
  TestServer server;
  server.io().run([&] { server.server().setWriteLimit(kLimit); });
  TestClient slow(server.port());
  slow.setBufferSizes(64 * 1024, 4096);
  ASSERT_TRUE(log.waitForCount("👥 Client 1 connected", 1));
  // Room for many steps at once once the client has read for a while.
  server.io().run([&] {
    ServerTestAccess::connection(server.server(), 1)
        ->socket.set_option(net::socket_base::send_buffer_size(1 << 20));
  });

  const std::string big = frameOf(8 << 20, 'b');
  std::size_t readBeforeWarning = 0;
  std::thread steady([&] {
    for (int i = 0; i < 5000 && log.count("⚠️") == 0; ++i) {
      readBeforeWarning += slow.readSome(8 * 1024, 100ms).size();
      std::this_thread::sleep_for(5ms);  // the reader's pace, too slow for 8 MiB in the limit
    }
  });
  auto broadcast = std::async(std::launch::async, [&] { server.broadcast(big); });
  // The write is under way once the broadcast holds the lock. The pause
  // after that is a pace, not a wait: the hold below starts half a limit
  // into the write, so that the limit runs out during it.
  EXPECT_TRUE(waitUntil([&] {
    return server.ask([](const Server& registry) { return ServerTestAccess::busy(registry); });
  }));
  std::this_thread::sleep_for(kLimit / 2);
  server.io().run([&] { std::this_thread::sleep_for(kLimit); });  // the limit passes meanwhile
  steady.join();

  // The broadcast ends while the client reads nothing: a write that went on
  // would hold it until the client read again.
  EXPECT_EQ(broadcast.wait_for(10s), std::future_status::ready) << "the write was not stopped";
  // Not reading, yet disconnected; what was in flight still arrives, then
  // the end of the stream, never the whole frame.
  EXPECT_TRUE(log.waitForCount("👋 Client 1 disconnected", 1));
  std::size_t drained = 0;
  EXPECT_TRUE(slow.closedByServer(10s, &drained));
  broadcast.get();
  EXPECT_LT(readBeforeWarning + drained, big.size());

  // The next broadcast is not held up by the stopped write.
  TestClient healthy(server.port());
  ASSERT_TRUE(log.waitForCount("👥 Client 2 connected", 1));
  Reader healthyReader(healthy);
  const std::string next = frameOf(10, 'n');
  server.broadcast(next);
  server.broadcast(kLastFrame);
  EXPECT_TRUE(sameFrames(healthyReader.finish(), {next}));
  EXPECT_EQ(log.count("⚠️"), 1u);
  EXPECT_EQ(log.count("⚠️ Cannot send data to Client 1: "), 1u);
  EXPECT_EQ(log.count("👋"), 1u);
  EXPECT_EQ(server.clientCount(), 1u);
}

namespace {

// What the registry tells a watch of the ends of connections.
class EndWatch : public ConnectionWatch {
 public:
  void opened(std::int64_t) override {}
  void refused() override {}
  void received(std::int64_t, std::size_t) override {}
  void stalled(std::int64_t, const std::string&) override {}
  void ended(std::int64_t id, End how) override { ends.emplace_back(id, how); }

  std::vector<std::pair<std::int64_t, End>> ends;  // on the I/O thread
};

// Client 1, whose end is under test, with a little room on both sides of
// its connection, beside clients 2 and 3, which read every frame on threads
// of their own.
struct ClosingRoom {
  explicit ClosingRoom(std::chrono::milliseconds limit) {
    server.io().run([&] {
      server.server().setWriteLimit(limit);
      server.server().setWatch(&watch);
    });
    subject = std::make_unique<TestClient>(server.port());
    subject->setBufferSizes(64 * 1024, 4096);
    if (!log.waitForCount("👥 Client 1 connected", 1))
      return;
    conn = server.ask(
        [](const Server& registry) { return ServerTestAccess::connection(registry, 1); });
    server.io().run(
        [&] { conn->socket.set_option(net::socket_base::send_buffer_size(64 * 1024)); });
    for (int i = 0; i < 2; ++i)
      healthy.push_back(std::make_unique<TestClient>(server.port()));
    ready = log.waitForCount("👥 Client 3 connected", 1);
    for (auto& client : healthy)
      readers.push_back(std::make_unique<Reader>(*client));
  }

  void broadcast(const std::string& frame) {
    server.broadcast(frame);
    sent.push_back(frame);
  }

  EndWatch watch;  // outlives the server
  LogCapture log;
  TestServer server;
  std::unique_ptr<TestClient> subject;
  std::shared_ptr<Connection> conn;  // client 1's, as the server holds it
  std::vector<std::unique_ptr<TestClient>> healthy;
  std::vector<std::unique_ptr<Reader>> readers;
  std::vector<std::string> sent;  // what the healthy clients must get
  bool ready = false;
};

// Resets client 1 while the server's I/O thread waits for the reset to
// arrive, then broadcasts from that thread: the write finds the reset
// before the client's own wait for input can.
void resetUnderAWrite(ClosingRoom& room) {
  const std::string frame = frameOf(100, 'w');
  room.server.io().run([&] {
    room.subject->resetOnClose();
    room.subject->close();
    for (int i = 0; i < 2000; ++i) {
      boost::system::error_code pending;
      room.conn->socket.wait(net::socket_base::wait_read, pending);  // non-blocking: at once
      if (!pending)
        break;
      std::this_thread::sleep_for(1ms);
    }
    // Runs on this thread up to its first wait, which a broadcast that
    // writes every frame at once never reaches.
    net::co_spawn(room.server.server().executor(), room.server.server().Broadcast(frame),
                  logTaskFailure);
  });
  room.sent.push_back(frame);
}

// Client 1 takes each frame (larger than its buffers) 600 ms late, within
// the write limit of 1 s every time, until it is dropped.
void lagBehind(ClosingRoom& room) {
  std::thread late([&] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(600ms);  // the lag is the behaviour under test
      if (!room.subject->readFrame())
        return;
    }
  });
  const std::string frame = frameOf(512 * 1024, 'l');
  for (int i = 0; i < 4 && room.log.count("⚠️") == 0; ++i)
    room.broadcast(frame);
  late.join();
}

}  // namespace

// Every way a registered client ends goes through the one close path: the
// disconnect line once, a warning only where a write failed and then once,
// never a write after it, the client's task ended, its descriptor closed,
// its end told to the watch once, and the reason counted.
TEST(ClosePath, EveryWayAClientEndsClosesItOnceForItsReason) {
  using End = ConnectionWatch::End;
  struct Case {
    std::string name;
    std::function<void(ClosingRoom&)> end;  // ends client 1
    CloseReason reason;
    End told;
    std::string warning;  // what the warning says after the write's name; empty: none
    std::chrono::milliseconds limit = 500ms;
    bool everyone = false;    // the others are closed too
    bool stillReads = false;  // client 1 is left to read the end of its stream
  };
  const std::vector<Case> cases{
      {"closes", [](ClosingRoom& room) { room.subject->close(); }, CloseReason::PeerClosed,
       End::ByClient, ""},
      {"closes its sending side", [](ClosingRoom& room) { room.subject->shutdownSend(); },
       CloseReason::PeerClosed, End::ByClient, "", 500ms, false, true},
      {"resets",
       [](ClosingRoom& room) {
         room.subject->resetOnClose();
         room.subject->close();
       },
       CloseReason::PeerReset, End::Reset, ""},
      {"resets under a write", resetUnderAWrite, CloseReason::PeerReset, End::Reset,
       errorText(boost::system::error_code(net::error::connection_reset))},
      {"stops reading under a large write",
       [](ClosingRoom& room) { room.broadcast(frameOf(4 << 20, 't')); }, CloseReason::TimedOut,
       End::ByServer, "timed out after 500 ms", 500ms, false, true},
      {"cannot take a piece at once",
       [](ClosingRoom& room) {
         const std::string frame = frameOf(4 << 20, 'p');
         std::vector<std::size_t> pieces(frame.size() / (16 * 1024), 16 * 1024);
         pieces.push_back(frame.size() % (16 * 1024));
         room.server.io().run(room.server.server().writeInPieces(frame, pieces, 1ms));
         room.sent.push_back(frame);
       },
       CloseReason::BufferFull, End::ByServer, "its socket buffer is full: it does not read"},
      {"holds the others back", lagBehind, CloseReason::HeldBack, End::ByServer,
       "held the other clients back ", 1000ms},
      {"is removed", [](ClosingRoom& room) { room.server.removeClient(1); }, CloseReason::ByServer,
       End::ByServer, ""},
      {"is removed while a broadcast waits for it",
       [](ClosingRoom& room) {
         std::thread broadcaster([&] { room.broadcast(frameOf(4 << 20, 'r')); });
         EXPECT_TRUE(waitUntil([&] {
           return room.server.ask(
               [](const Server& registry) { return ServerTestAccess::busy(registry); });
         }));
         room.server.removeClient(1);  // waits for the broadcast, which fails it first
         broadcaster.join();
       },
       CloseReason::TimedOut, End::ByServer, "timed out after 500 ms"},
      {"is closed with everyone",
       [](ClosingRoom& room) { room.server.io().run(room.server.server().closeAll()); },
       CloseReason::ByServer, End::ByServer, "", 500ms, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("client 1 " + c.name);
    ClosingRoom room(c.limit);
    ASSERT_TRUE(room.ready);
    c.end(room);
    ASSERT_TRUE(room.log.waitForCount("👋 Client 1 disconnected: ", 1, 10s));
    const std::size_t others = c.everyone ? 0 : 2;
    EXPECT_TRUE(waitUntil([&] { return room.server.connectionTasks() == others; }))
        << "client 1's task did not end";
    EXPECT_FALSE(room.server.ask([&](const Server&) { return room.conn->socket.is_open(); }));
    if (!c.everyone) {
      // Never written again, while the others get every frame.
      room.broadcast(frameOf(10, 'a'));
      room.broadcast(frameOf(70000, 'b'));
      room.server.broadcast(kLastFrame);
    }
    for (auto& reader : room.readers)
      EXPECT_TRUE(sameFrames(reader->finish(), room.sent));
    if (c.stillReads) {
      EXPECT_TRUE(room.subject->closedByServer(10s));
    }

    EXPECT_EQ(room.log.count("👋 Client 1 "), 1u);
    EXPECT_EQ(room.log.count("⚠️"), c.warning.empty() ? 0u : 1u);
    if (!c.warning.empty()) {
      const std::string start = "⚠️ Cannot send data to Client 1: write tcp ";
      for (const std::string& line : room.log.lines()) {
        if (line.rfind("⚠️", 0) == 0) {
          EXPECT_EQ(line.rfind(start, 0), 0u) << line;
          EXPECT_NE(line.find(": " + c.warning), std::string::npos) << line;
        }
      }
    }
    const auto [told, closed] = room.server.ask([&](const Server& registry) {
      std::vector<End> ends;
      for (const auto& [id, how] : room.watch.ends) {
        if (id == 1)
          ends.push_back(how);
      }
      std::vector<std::uint64_t> counted;
      for (std::size_t reason = 0; reason < kCloseReasons; ++reason)
        counted.push_back(ServerTestAccess::closedFor(registry, static_cast<CloseReason>(reason)));
      return std::pair(ends, counted);
    });
    EXPECT_EQ(told, std::vector<End>{c.told});
    std::vector<std::uint64_t> expected(kCloseReasons, 0);
    expected[static_cast<std::size_t>(c.reason)] = c.everyone ? 3 : 1;
    EXPECT_EQ(closed, expected);
  }
}

namespace {

// A frame as a test compares it: its header's type and length, and its
// document with the time stamp left out (every stamp has the same length).
std::string comparable(std::uint32_t type, const std::string& payload) {
  std::string text = decodePayload(payload);
  const std::size_t stamp = text.find("TimeStamp=\"");
  if (stamp != std::string::npos)
    text.erase(stamp, text.find('"', stamp + 11) + 1 - stamp);
  return std::to_string(type) + " " + std::to_string(payload.size()) + " " + text;
}

std::string comparable(const std::string& frame) {
  return comparable(FrameHeader::decode(frame.data()).type, frame.substr(FrameHeader::kSize));
}

}  // namespace

// The monitoring loop hands the registry each poll's frames as one batch:
// one broadcast writes them all, and a client receives the very frames, in
// the order, that writing each alone gave it (built here with the document
// builders, frame by frame), while the figures count each frame under its
// message type. A list of seats, then one microphone switched off.
TEST(ClientRegistry, APollsFramesGoOutInOneBroadcastFrameByFrameAsBefore) {
  LogCapture log;
  TestServer server;
  TestClient client(server.port());
  ASSERT_TRUE(log.waitForCount("👥 Client 1 connected", 1));

  std::vector<Speaker> list;
  for (std::int64_t id = 1; id <= 300; ++id)
    list.push_back({id, "Seat " + std::to_string(id), "Speaker " + std::to_string(id), id % 7 == 0,
                    false, id + 1000, id % 3 != 0});
  std::vector<Speaker> flipped = list;
  flipped[4].MicOn = false;
  // Each poll's frames as writing them one by one sent them.
  std::vector<std::vector<std::string>> expected(2);
  for (const Speaker& speaker : list)
    expected[0].push_back(
        *frameMessage(MessageType::Seat, generateSeatXML(speaker, speaker.MicOn)));
  expected[0].push_back(*frameMessage(MessageType::Discussion, generateDiscussionXML(list)));
  expected[1].push_back(*frameMessage(MessageType::Seat, generateSeatXML(flipped[4], false)));
  expected[1].push_back(*frameMessage(MessageType::Discussion, generateDiscussionXML(flipped)));

  Wakeup wake;
  std::atomic<int> polls{0};
  std::atomic<int> polled{0};
  const SpeakerSource source = [&] {
    return SourcePoll(SpeakersResult(polls++ == 0 ? list : flipped));
  };
  const auto figures = [&] {
    return server.ask([](const Server& registry) { return registry.figures(); });
  };
  const auto broadcastsTimed = [](const RegistryFigures& counted) {
    std::uint64_t count = 0;
    for (const std::uint64_t bucket : counted.broadcastTime.counts())
      count += bucket;
    return count;
  };
  std::vector<RegistryFigures> after{figures()};
  std::jthread monitor([&](std::stop_token stop) {
    server.server().ProcessAndBroadcast(source, stop, &wake, [&](const LastSent&) { ++polled; });
  });
  for (int poll = 0; poll < 2; ++poll) {
    SCOPED_TRACE(poll == 0 ? "the list" : "a microphone switched off");
    ASSERT_TRUE(waitUntil([&] { return polled.load() > poll; }, 10s));
    after.push_back(figures());
    for (const std::string& frame : expected[static_cast<std::size_t>(poll)]) {
      const std::optional<Frame> got = client.readFrame(10s);
      ASSERT_TRUE(got);
      EXPECT_EQ(comparable(got->type, got->payload), comparable(frame));
    }
    const RegistryFigures& was = after[static_cast<std::size_t>(poll)];
    const RegistryFigures& now = after.back();
    EXPECT_EQ(broadcastsTimed(now) - broadcastsTimed(was), 1u) << "one broadcast for the poll";
    const std::vector<std::string>& frames = expected[static_cast<std::size_t>(poll)];
    EXPECT_EQ(now.broadcasts - was.broadcasts, frames.size());
    std::uint64_t seatBytes = 0;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i)
      seatBytes += frames[i].size();
    const auto seat = static_cast<std::size_t>(FrameKind::Seat);
    const auto discussion = static_cast<std::size_t>(FrameKind::Discussion);
    EXPECT_EQ(now.frames[seat] - was.frames[seat], frames.size() - 1);
    EXPECT_EQ(now.bytes[seat] - was.bytes[seat], seatBytes);
    EXPECT_EQ(now.frames[discussion] - was.frames[discussion], 1u);
    EXPECT_EQ(now.bytes[discussion] - was.bytes[discussion], frames.back().size());
    wake.notify();
  }
  monitor.request_stop();
}
