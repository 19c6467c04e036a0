#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "test_support.h"

namespace {

std::string frameOf(std::size_t payloadBytes, char fill) {
  return frameMessage(MessageType::Seat, "\xFF\xFE" + std::string(payloadBytes, fill));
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
  std::lock_guard guard(server.server().clientLock);
  EXPECT_EQ(server.server().nextID, 4);
  EXPECT_EQ(server.server().clients.begin()->first, 3);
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
      peer = client.conn().localAddress();
      ASSERT_EQ(peer.rfind(c.prefix, 0), 0u) << peer;
      ASSERT_TRUE(log.waitForCount("👥", 1));
    }
    ASSERT_TRUE(log.waitForCount("👋", 1));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"👥 Client 1 connected: " + peer,
                                                     "👋 Client 1 disconnected: " + peer}));
  }
}

TEST(ClientRegistry, RemoveClientWakesTheBlockedReadAndClosesOnce) {
  LogCapture log;
  TestServer server;
  TestClient client(server.port());
  ASSERT_TRUE(log.waitForCount("👥 Client 1 connected", 1));
  ASSERT_EQ(server.connectionTasks(), 1u);

  server.server().RemoveClient(1);
  EXPECT_TRUE(client.closedByServer());
  // The task's own RemoveClient then finds nothing and prints nothing.
  EXPECT_TRUE(waitUntil([&] { return server.connectionTasks() == 0; }));
  server.server().RemoveClient(1);
  server.server().RemoveClient(42);
  EXPECT_EQ(log.count("👋 Client 1 disconnected: "), 1u);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(Broadcast, WithNoClientsWritesNothingAndPrintsNothing) {
  LogCapture log;
  Server server = NewServer();
  server.Broadcast(frameOf(10, 'x'));
  EXPECT_TRUE(log.lines().empty());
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
  std::vector<std::vector<std::string>> received(clients.size());
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    readers.emplace_back([&, i] {
      for (std::size_t n = 0; n < frames.size(); ++n) {
        auto frame = clients[i]->readFrame();
        if (!frame)
          return;
        received[i].push_back(frameMessage(static_cast<MessageType>(frame->type), frame->payload));
      }
    });
  }
  for (const std::string& frame : frames)
    server.server().Broadcast(frame);
  for (std::thread& reader : readers)
    reader.join();

  for (const auto& got : received)
    EXPECT_EQ(got, frames);
  EXPECT_EQ(log.count("⚠️"), 0u);
}

TEST(Broadcast, StalledClientIsDroppedAfterTheWriteLimitWhileOthersGetEveryFrame) {
  LogCapture log;
  TestServer server;
  server.server().writeLimit = 300ms;
  TestClient stalled(server.port());
  stalled.conn().setBufferSizes(4096, 4096);
  ASSERT_TRUE(log.waitForCount("👥 Client 1 connected", 1));
  TestClient healthy(server.port());
  ASSERT_TRUE(log.waitForCount("👥 Client 2 connected", 1));

  const std::string frame = frameOf(64 * 1024, 'h');
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  std::vector<std::string> received;
  std::thread reader([&] {
    while (!done || static_cast<int>(received.size()) < sent) {
      auto got = healthy.readFrame(3s);
      if (!got)
        return;
      received.push_back(frameMessage(static_cast<MessageType>(got->type), got->payload));
    }
  });
  // The stalled client's buffers fill within a few frames.
  for (int i = 0; i < 100 && log.count("⚠️") == 0; ++i) {
    server.server().Broadcast(frame);
    ++sent;
  }
  done = true;
  reader.join();

  ASSERT_EQ(log.count("⚠️ Cannot send data to Client 1: "), 1u);
  for (const std::string& line : log.lines()) {
    if (line.rfind("⚠️", 0) == 0) {
      EXPECT_NE(line.find("timed out after 300 ms"), line.npos) << line;
    }
  }
  EXPECT_TRUE(log.waitForCount("👋 Client 1 disconnected: ", 1));
  // Its task's read was woken: only the healthy client's task is left.
  EXPECT_TRUE(waitUntil([&] { return server.connectionTasks() == 1; }));
  EXPECT_EQ(received, std::vector<std::string>(static_cast<std::size_t>(sent.load()), frame));
  EXPECT_EQ(server.clientCount(), 1u);
  EXPECT_EQ(log.count("👋 Client 1 disconnected: "), 1u);
}

TEST(Broadcast, ClientThatResetsIsRemovedExactlyOnceWithoutEndingTheProcess) {
  LogCapture log;
  TestServer server;
  TestClient healthy(server.port());
  ASSERT_TRUE(log.waitForCount("👥 Client 1 connected", 1));
  for (int round = 0; round < 20; ++round) {
    TestClient leaving(server.port());
    ASSERT_TRUE(waitUntil([&] { return server.clientCount() == 2; }));
    leaving.conn().resetOnClose();
    leaving.reset();
    // Writes race with the client's own failing read: whichever side sees
    // the failure first removes it, and the other finds nothing to do.
    for (int i = 0; i < 5; ++i)
      server.server().Broadcast(frameOf(200, 'r'));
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
