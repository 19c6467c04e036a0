#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include "test_support.h"

namespace {

std::string v4Text(const char* host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, host, &address.sin_addr);
  return addressText(&address);
}

std::string v6Text(const char* host, std::uint16_t port, std::uint32_t scope = 0) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(port);
  address.sin6_scope_id = scope;
  ::inet_pton(AF_INET6, host, &address.sin6_addr);
  return addressText(&address);
}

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

TEST(AddressText, WritesHostAndPortAsTheLogLinesShowThem) {
  const std::uint32_t loopback = ::if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  EXPECT_EQ(v4Text("127.0.0.1", 5000), "127.0.0.1:5000");
  EXPECT_EQ(v4Text("10.1.2.3", 65535), "10.1.2.3:65535");
  EXPECT_EQ(v6Text("::ffff:127.0.0.1", 5000), "127.0.0.1:5000");
  EXPECT_EQ(v6Text("::1", 5000), "[::1]:5000");
  EXPECT_EQ(v6Text("2001:db8::17", 1), "[2001:db8::17]:1");
  EXPECT_EQ(v6Text("fe80::1", 80, loopback), "[fe80::1%lo]:80");
  EXPECT_EQ(v6Text("fe80::1", 80, 999999), "[fe80::1%999999]:80");
}

TEST(Listener, SecondListenerOnTheSamePortFailsNamingOperationAddressAndReason) {
  std::string error;
  auto first = Listener::open(0, error);
  ASSERT_TRUE(first) << error;
  auto second = Listener::open(first->port(), error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error,
            "listen tcp :" + std::to_string(first->port()) + ": bind: Address already in use");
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
  EXPECT_NE(error.find("write tcp "), std::string::npos) << error;
  EXPECT_TRUE(error.find("Connection reset by peer") != std::string::npos ||
              error.find("Broken pipe") != std::string::npos)
      << error;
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
