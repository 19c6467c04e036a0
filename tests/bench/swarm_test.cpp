// The swarm against a listener of the test's own on a free loopback port:
// each client's bytes reach the right hands, a closed connection is counted
// once, and every descriptor it opened is closed when it goes, also when it
// fails half-way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <map>

#include "net.h"
#include "proc_stats.h"
#include "swarm.h"
#include "test_support.h"

namespace {

long ownDescriptors() {
  const Result<ProcessStats> stats = readProcessStats(::getpid());
  return stats && stats->descriptors ? *stats->descriptors : -1;
}

}  // namespace

TEST(Swarm, HandsEachClientItsOwnBytesCountsLossesAndClosesEverything) {
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  const long baseline = ownDescriptors();
  constexpr int kClients = 4;
  {
    Result<Swarm> swarm = Swarm::connect("127.0.0.1", port, kClients, [](int client) {
      return "hello " + std::to_string(client) + "\n";
    });
    ASSERT_TRUE(swarm) << swarm.error().operation;
    EXPECT_EQ(swarm->size(), static_cast<std::size_t>(kClients));
    EXPECT_EQ(ownDescriptors(), baseline + kClients + 1) << "a socket each and the epoll set";

    // The server's side, by the number each client sent first.
    std::map<int, net::ip::tcp::socket> server;
    for (int i = 0; i < kClients; ++i) {
      net::ip::tcp::socket socket = acceptor.accept();
      std::string hello;
      net::read_until(socket, net::dynamic_buffer(hello), '\n');
      server.emplace(std::stoi(hello.substr(6)), std::move(socket));
    }
    ASSERT_EQ(server.size(), static_cast<std::size_t>(kClients));
    for (auto& [client, socket] : server)
      net::write(socket, net::buffer("to " + std::to_string(client)));

    std::map<std::size_t, std::string> received;
    std::size_t bytes = 0;
    const auto collect = [&](std::size_t client, std::string_view more) {
      received[client] += more;
      bytes += more.size();
      return std::optional<Error>();
    };
    EXPECT_TRUE(waitUntil([&] {
      EXPECT_FALSE(swarm->receive(10, collect));
      return bytes == 4 * kClients;
    }));
    for (std::size_t client = 0; client < kClients; ++client)
      EXPECT_EQ(received[client], "to " + std::to_string(client + 1)) << client;

    // Two connections the server ends: each lost once, its socket closed.
    server.at(2).close();
    server.at(4).close();
    EXPECT_TRUE(waitUntil([&] {
      EXPECT_FALSE(swarm->receive(10, collect));
      return swarm->lost() == 2;
    }));
    EXPECT_FALSE(swarm->receive(50, collect));
    EXPECT_EQ(swarm->lost(), 2) << "counted again";
    EXPECT_EQ(ownDescriptors(), baseline + kClients - 2 + 1 + 2) << "and the server's two left";

    // A consumer's error stops the reading and comes back as it was.
    net::write(server.at(1), net::buffer("more"));
    std::optional<Error> stopped;
    EXPECT_TRUE(waitUntil([&] {
      stopped = swarm->receive(10, [](std::size_t client, std::string_view) {
        return std::optional<Error>(Error{"client " + std::to_string(client), {}});
      });
      return stopped.has_value();
    }));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->operation, "client 0");
  }
  EXPECT_EQ(ownDescriptors(), baseline);
}

TEST(Swarm, AFailedConnectionIsNamedAndLeavesNoDescriptorOpen) {
  net::io_context io;
  int port = 0;
  {
    net::ip::tcp::acceptor probe(io, {net::ip::make_address("127.0.0.1"), 0});
    port = probe.local_endpoint().port();
  }  // nobody listens there now
  const long baseline = ownDescriptors();
  const Result<Swarm> swarm = Swarm::connect("127.0.0.1", port, 3, {});
  ASSERT_FALSE(swarm);
  EXPECT_EQ(swarm.error().operation, "dial tcp 127.0.0.1:" + std::to_string(port) + " (client 1)");
  EXPECT_EQ(swarm.error().code, std::errc::connection_refused);
  EXPECT_EQ(ownDescriptors(), baseline);
}
