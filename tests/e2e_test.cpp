// Drives the real seatcast executable on its fixed port 20000.
#include <gtest/gtest.h>

#include "process.h"
#include "test_support.h"

TEST(Executable, PrintsTheStartLineAndASecondInstanceExitsWithStatusOne) {
  ChildProcess server(SEATCAST_EXE);
  ASSERT_EQ(server.readLine(10s), "🚀 Server running on port 20000");

  ChildProcess second(SEATCAST_EXE);
  EXPECT_EQ(second.readLine(10s),
            "❌ Cannot start server: listen tcp :20000: bind: Address already in use");
  EXPECT_EQ(second.waitExit(10s), 1);

  TestClient client(20000);
  const std::string peer = client.conn().localAddress();
  EXPECT_EQ(server.readLine(10s), "👥 Client 1 connected: " + peer);
  client.reset();
  EXPECT_EQ(server.readLine(10s), "👋 Client 1 disconnected: " + peer);
}
