#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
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

// With the descriptor table full, accept() fails at once for as long as a
// connection waits in the backlog. The loop must pause between attempts
// rather than spin and flood the log, and accept again once it can.
TEST(AcceptLoop, PausesWhileOutOfDescriptorsAndRecovers) {
  LogCapture log;
  TestServer server;

  // The client's socket is made before the table is filled; only the
  // server's accept needs a new descriptor.
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  int lowestFree = ::dup(client);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;  // take every descriptor still allowed
  for (int fd; fillers.size() < 64 && (fd = ::dup(client)) >= 0;)
    fillers.push_back(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  std::this_thread::sleep_for(500ms);
  const std::size_t warnings = log.count("⚠️ Cannot accept client connection: ");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  for (int fd : fillers)
    ::close(fd);

  ASSERT_EQ(connected, 0);
  // 5 + 10 + 20 + ... ms: about seven attempts in half a second, where a
  // loop without the pause makes many thousands.
  EXPECT_GE(warnings, 1u);
  EXPECT_LE(warnings, 12u);
  const std::string first = log.lines().front();
  EXPECT_NE(first.find("Too many open files"), std::string::npos) << first;
  EXPECT_TRUE(log.waitForCount("👥 Client 1 connected", 1, 3s));
  ::close(client);
}
