#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_support.h"

// With the descriptor table full, accept() fails at once for as long as a
// connection waits in the backlog. The loop must pause between attempts
// rather than spin and flood the log, and accept again once it can.
TEST(AcceptLoop, PausesWhileOutOfDescriptorsAndRecovers) {
  LogCapture log;
  TestServer server;

  // The clients' sockets are made before the table is filled; only the
  // server's accept needs new descriptors. Several clients, in case a
  // sanitizer's own thread frees a descriptor while the table is full.
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i)
    clients.push_back(::socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_GE(*std::min_element(clients.begin(), clients.end()), 0);
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  const int lowestFree = ::dup(clients[0]);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  std::vector<int> fillers;  // take every descriptor still allowed
  for (int fd; fillers.size() < 64 && (fd = ::dup(clients[0])) >= 0;)
    fillers.push_back(fd);

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = 0;
  for (int client : clients) {
    connected += ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // From the first failed accept, half a second of the loop's attempts is
  // counted: the span measured, not a wait.
  const bool refused = log.waitForCount("⚠️ Cannot accept client connection: ", 1, 10s);
  if (refused)
    std::this_thread::sleep_for(500ms);
  const std::size_t warnings = log.count("⚠️ Cannot accept client connection: ");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  for (int fd : fillers)
    ::close(fd);

  ASSERT_EQ(connected, 3);
  ASSERT_TRUE(refused) << "no accept failed while the descriptors were used up";
  // 5 + 10 + 20 + ... ms: about seven attempts in half a second, where a
  // loop without the pause makes many thousands.
  EXPECT_LE(warnings, 12u);
  for (const std::string& line : log.lines()) {
    if (line.rfind("⚠️", 0) == 0) {
      EXPECT_NE(
          line.find("accept tcp [::]:" + std::to_string(server.port()) + ": Too many open files"),
          std::string::npos)
          << line;
    }
  }
  EXPECT_TRUE(log.waitForCount("👥", 3, 3s));
  for (int client : clients)
    ::close(client);
  EXPECT_TRUE(log.waitForCount("👋", 3, 3s));
}
