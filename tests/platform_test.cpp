#include <gtest/gtest.h>

#include "test_support.h"

namespace {

// A connected pair: the server side as the accept loop would get it.
struct Pair {
  std::unique_ptr<Listener> listener;
  std::shared_ptr<Connection> server;
  std::shared_ptr<Connection> client;

  Pair() {
    std::string error;
    listener = Listener::open(0, error);
    client = connectTcp("127.0.0.1", listener->port(), error);
    server = listener->accept().conn;
  }
};

}  // namespace

TEST(Listener, SecondListenerOnTheSamePortFailsNamingOperationAddressAndReason) {
  std::string error;
  auto first = Listener::open(0, error);
  ASSERT_TRUE(first) << error;
  auto second = Listener::open(first->port(), error);
  EXPECT_FALSE(second);
  const std::string expected = "listen tcp :" + std::to_string(first->port()) + ": bind: ";
  EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
  EXPECT_GT(error.size(), expected.size()) << "the system's reason is missing";
}

TEST(Listener, TakesIPv4AndIPv6Clients) {
  std::string error;
  auto listener = Listener::open(0, error);
  ASSERT_TRUE(listener) << error;
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto client = connectTcp(host, listener->port(), error);
    ASSERT_TRUE(client) << error;
    AcceptResult accepted = listener->accept();
    ASSERT_TRUE(accepted.conn) << accepted.error;
    EXPECT_EQ(accepted.conn->peerAddress(), client->localAddress());
  }
}

TEST(Connection, WriteToAPeerThatResetFailsWithAnErrorInsteadOfASignal) {
  Pair pair;
  ASSERT_TRUE(pair.server);
  pair.client->resetOnClose();
  pair.client.reset();
  std::string error;
  for (int i = 0; i < 100 && error.empty(); ++i)
    error = pair.server->sendAll("frame", 1s);
  const std::string expected =
      "write tcp " + pair.server->localAddress() + "->" + pair.server->peerAddress() + ": ";
  EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
  EXPECT_GT(error.size(), expected.size()) << "the system's reason is missing";
}

TEST(Connection, WriteToAPeerThatStopsReadingFailsOnceTheLimitHasPassed) {
  Pair pair;
  ASSERT_TRUE(pair.server);
  pair.client->setBufferSizes(4096, 4096);
  pair.server->setBufferSizes(4096, 4096);
  const std::string big(4 << 20, 'x');
  std::string error = pair.server->sendAll(big, 200ms);
  EXPECT_NE(error.find("timed out after 200 ms"), std::string::npos) << error;
}

TEST(Connection, ShutdownWakesAReaderBlockedInAnotherThread) {
  Pair pair;
  ASSERT_TRUE(pair.server);
  long result = 1;
  std::thread reader([&] {
    char buffer[16];
    std::string error;
    result = pair.server->receive(buffer, sizeof buffer, error);
  });
  std::this_thread::sleep_for(50ms);  // let it block
  pair.server->shutdown();
  reader.join();
  EXPECT_LE(result, 0);
}
