// A server for the fault tests: the real registry and accept loop on a free
// port, broadcasting numbered frames at a steady pace so that tests can
// check that every healthy client gets every frame, whole and in order.
// Usage: fault_server INTERVAL_MS FRAME_BYTES WRITE_LIMIT_MS
// Prints the start line first, "🚀 Server running on port N", then the
// server's log lines. Runs until killed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "client_registry.h"
#include "frame.h"
#include "log.h"
#include "net.h"
#include "platform.h"
#include "serving.h"
#include "utf16.h"

int main(int argc, char** argv) {
  if (argc != 4)
    return 64;
  const std::chrono::milliseconds interval(std::atol(argv[1]));
  const std::size_t frameBytes = static_cast<std::size_t>(std::atol(argv[2]));

  const ProcessSetup process;
  const LogWriter logWriter;
  net::io_context io(1);
  Server server = NewServer(io.get_executor());
  server.setWriteLimit(std::chrono::milliseconds(std::atol(argv[3])));
  Serving serving(server, 0);
  if (!serving.listen())
    return 1;

  const std::jthread broadcaster([&server, interval, frameBytes](std::stop_token stop) {
    for (unsigned long sequence = 1; !stop.stop_requested(); ++sequence) {
      // "frame N" padded to the requested size: the number tells order.
      std::string text = "frame " + std::to_string(sequence) + " ";
      text.resize(frameBytes / 2 - 1, '.');
      broadcastAndWait(server, *frameMessage(MessageType::Seat, toUTF16LEString(text)));
      std::this_thread::sleep_for(interval);
    }
  });
  io.run();
}
