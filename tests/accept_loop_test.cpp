#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "test_support.h"

TEST(AcceptLoop, ClientThatSendsMegabytesStaysRegistered) {
  LogCapture log;
  TestServer server;
  TestClient client(server.port());
  ASSERT_TRUE(log.waitForCount("👥", 1));
  const std::string chunk(64 * 1024, 'z');
  for (int i = 0; i < 128; ++i)
    client.send(chunk);  // 8 MiB, all discarded

  const std::string frame = frameMessage(MessageType::Seat, toUTF16LEString("still here"));
  server.server().Broadcast(frame);
  auto got = client.readFrame();
  ASSERT_TRUE(got);
  EXPECT_EQ(decodePayload(got->payload), "still here");
  EXPECT_EQ(server.clientCount(), 1u);
  EXPECT_EQ(log.count("👋"), 0u);
}

TEST(AcceptLoop, ClientThatClosesOnlyItsSendingSideIsUnregisteredAndClosed) {
  LogCapture log;
  TestServer server;
  TestClient client(server.port());
  ASSERT_TRUE(log.waitForCount("👥 Client 1 connected", 1));
  client.conn().shutdownSend();
  EXPECT_TRUE(log.waitForCount("👋 Client 1 disconnected: ", 1));
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(waitUntil([&] { return server.connectionTasks() == 0; }));
  EXPECT_EQ(log.count("👋"), 1u);
}

TEST(AcceptLoop, ManyClientsConnectingAtOnceAreAllAcceptedWithDistinctIdentifiers) {
  LogCapture log;
  TestServer server;
  constexpr std::size_t kClients = 200;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<TestClient>(server.port()));
  }
  ASSERT_TRUE(log.waitForCount("👥", kClients, 20s));
  std::set<std::string> ids;
  for (const std::string& line : log.lines())
    ids.insert(line.substr(0, line.find(" connected")));
  EXPECT_EQ(ids.size(), kClients);
  EXPECT_TRUE(ids.contains("👥 Client 1") && ids.contains("👥 Client 200"));
  clients.clear();
  EXPECT_TRUE(log.waitForCount("👋", kClients, 20s));
}

// A listener that keeps failing for want of descriptors: the loop must pause
// (5 ms, doubling up to 1 s) instead of retrying at once, and must retry at
// once after other failures.
TEST(AcceptLoop, PausesOnlyAfterFailuresThatMeanResourcesRanOut) {
  for (const bool exhausted : {true, false}) {
    SCOPED_TRACE(exhausted);
    LogCapture log;
    Server server = NewServer();
    std::atomic<int> attempts{0};
    AcceptLoop loop(
        server,
        [&] {
          ++attempts;
          std::this_thread::sleep_for(100us);
          AcceptResult failed;
          failed.error = exhausted ? "Too many open files" : "Software caused connection abort";
          failed.resourcesExhausted = exhausted;
          return failed;
        },
        [] {});
    std::thread runner([&] { loop.run(); });
    std::this_thread::sleep_for(300ms);
    loop.stop();
    runner.join();
    // 5 + 10 + 20 + 40 + 80 + 160 ms: seven attempts in 300 ms; without the
    // pause, thousands.
    if (exhausted) {
      EXPECT_GE(attempts.load(), 3);
      EXPECT_LE(attempts.load(), 10);
    } else {
      EXPECT_GT(attempts.load(), 200);
    }
    // Every failure is printed, but for the one that raced with stop().
    const auto printed = static_cast<int>(log.count("⚠️ Cannot accept client connection: "));
    EXPECT_GE(printed, attempts.load() - 1);
    EXPECT_LE(printed, attempts.load());
  }
}
