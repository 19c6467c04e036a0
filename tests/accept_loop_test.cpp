#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <set>

#include "net.h"
#include "platform.h"
#include "test_support.h"

TEST(AcceptLoop, ClientThatSendsMegabytesStaysRegistered) {
  LogCapture log;
  TestServer server;
  TestClient client(server.port());
  ASSERT_TRUE(log.waitForCount("👥", 1));
  const std::string chunk(64 * 1024, 'z');
  // The server has to keep reading here: unread bytes would fill the socket buffers and stall the
  // sender.
  for (int i = 0; i < 128; ++i)
    client.send(chunk);  // 8 MiB, all discarded

  const std::string frame = *frameMessage(MessageType::Seat, toUTF16LEString("still here"));
  server.broadcast(frame);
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
  // The client can still read after this, so seeing the end of the stream below proves that the
  // server closed its own side too.
  client.shutdownSend();
  EXPECT_TRUE(log.waitForCount("👋 Client 1 disconnected: ", 1));
  EXPECT_TRUE(client.closedByServer());
  EXPECT_TRUE(waitUntil([&] { return server.connectionTasks() == 0; }));
  // Counted once the connection tasks are gone, when a second goodbye line would already have been
  // printed.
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
  for (const std::string& line : log.lines()) {
    if (line.rfind("👥", 0) == 0)
      ids.insert(line.substr(0, line.find(" connected")));
  }
  EXPECT_EQ(ids.size(), kClients);
  EXPECT_TRUE(ids.contains("👥 Client 1") && ids.contains("👥 Client 200"));
  clients.clear();
  EXPECT_TRUE(log.waitForCount("👋", kClients, 20s));
}

// A listener that keeps failing: the loop must pause (5 ms, doubling up to
// 1 s) after failures that mean resources ran out, out of memory included,
// instead of retrying at once, and must retry at once after other failures.
TEST(AcceptLoop, PausesOnlyAfterFailuresThatMeanResourcesRanOut) {
  enum class Failure { Descriptors, Memory, Other };
  for (const Failure failure : {Failure::Descriptors, Failure::Memory, Failure::Other}) {
    SCOPED_TRACE(static_cast<int>(failure));
    LogCapture log;
    IoThread io;
    Server server = NewServer(io.context().get_executor());
    std::atomic<int> attempts{0};
    std::atomic<bool> closed{false};
    std::promise<void> ended;
    net::co_spawn(
        io.context(),
        acceptLoop(
            server,
            [&]() -> net::awaitable<Result<Accepted>> {
              const std::string operation = "accept tcp [::]:1";
              if (closed)
                co_return Error{operation,
                                boost::system::error_code(net::error::operation_aborted)};
              ++attempts;
              // What an accept costs, so that retrying at once makes
              // thousands of attempts, not millions.
              std::this_thread::sleep_for(100us);
              if (failure == Failure::Memory) {
                co_return Error{operation, std::make_error_code(std::errc::not_enough_memory)};
              }
              co_return Error{operation,
                              boost::system::error_code(failure == Failure::Descriptors
                                                            ? net::error::no_descriptors
                                                            : net::error::connection_aborted)};
            }),
        [&ended](std::exception_ptr) { ended.set_value(); });
    // From the first attempt on, 300 ms of the loop's attempts are counted:
    // the span measured, not a wait.
    const bool started = waitUntil([&] { return attempts > 0; });
    if (started)
      std::this_thread::sleep_for(300ms);
    closed = true;
    ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(started) << "the loop never tried to accept";
    // 5 + 10 + 20 + 40 + 80 + 160 ms: seven attempts in 300 ms; without the
    // pause, thousands.
    if (failure == Failure::Other) {
      EXPECT_GT(attempts.load(), 200);
    } else {
      EXPECT_GE(attempts.load(), 3);
      EXPECT_LE(attempts.load(), 10);
    }
    const auto printed = log.count("⚠️ Cannot accept client connection: accept tcp [::]:1: ");
    EXPECT_EQ(printed, static_cast<std::size_t>(attempts.load()));
    if (failure == Failure::Memory) {
      EXPECT_EQ(log.lines().at(0),
                "⚠️ Cannot accept client connection: accept tcp [::]:1: " +
                    errorText(std::make_error_code(std::errc::not_enough_memory)));
    }
  }
}

// Faults of the loop itself: an exception (a fault of ours) must not leave
// the server without its listener, and a socket that cannot be made
// non-blocking must not reach the I/O thread's reads and writes.
TEST(AcceptLoop, AFailedLoopStartsAgainAndASocketThatCannotBeNonBlockingIsClosed) {
  LogCapture log;
  IoThread io;
  Server server = NewServer(io.context().get_executor());
  std::atomic<int> calls{0};
  std::promise<void> ended;
  net::co_spawn(io.context(),
                acceptLoop(server,
                           [&]() -> net::awaitable<Result<Accepted>> {
                             const int call = ++calls;
                             if (call == 1)
                               throw std::runtime_error("a fault of ours");
                             if (call == 2) {
                               // Never opened: no mode can be set on it.
                               co_return Accepted{ClientSocket(io.context()),
                                                  {net::ip::make_address("127.0.0.1"), 4242}};
                             }
                             co_return Error{
                                 "accept tcp [::]:1",
                                 boost::system::error_code(net::error::operation_aborted)};
                           }),
                [&ended](std::exception_ptr) { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready)
      << "the loop did not start again";
  EXPECT_EQ(calls.load(), 3);
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "⚠️ Cannot accept client connection: the accept loop failed (a fault of ours); "
            "accepting again in 1000 ms");
  const std::string closed =
      "⚠️ Cannot accept client connection: non-blocking mode for 127.0.0.1:4242: ";
  EXPECT_EQ(lines[1].rfind(closed, 0), 0u) << lines[1];
  EXPECT_GT(lines[1].size(), closed.size()) << "the system's reason is missing";
  EXPECT_EQ(
      io.run([&] { return server.clientCount() + ServerTestAccess::connectionTasks(server); }), 0u);
}
