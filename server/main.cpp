// seatcast: pushes seat and speaker notifications to every connected client.
#include <cstdint>
#include <string>
#include <thread>

#include "accept_loop.h"
#include "client_registry.h"
#include "log.h"
#include "platform.h"

namespace {
constexpr std::uint16_t kPort = 20000;
}

int main() {
  Server server = NewServer();

  std::string error;
  std::unique_ptr<Listener> listener = Listener::open(kPort, error);
  if (!listener) {
    logLine("❌ Cannot start server: " + error);
    return 1;
  }
  logLine("🚀 Server running on port " + std::to_string(kPort));

  // Runs for the life of the process, which ends only from outside.
  std::thread([&server] { server.ProcessAndBroadcast(); }).detach();

  AcceptLoop(server, *listener).run();
}
