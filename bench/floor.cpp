// seatcast-floor: the reference the benchmarks measure seatcast against. The
// simplest broadcast loop there is: one thread accepts clients on
// 127.0.0.1:PORT, and every 2 s the main thread writes what one microphone
// flip of seatcast writes, a seat-sized frame and then a discussion-sized
// one, each stamped like the documents just before its writes, to every
// client in turn with plain blocking send() calls. No log, no registry, no
// time limit, no dropping of slow clients: what is left is the cost of the
// sends themselves. Linux only; runs until killed.
// Usage: seatcast-floor [PORT]   (default 20001)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame.h"
#include "platform.h"
#include "stamped_document.h"
#include "utf16.h"

namespace {

// A frame of `type` whose document has `characters` characters, as long as
// the server's, with a TimeStamp taken now.
std::string stampedFrame(MessageType type, const char* root, std::size_t characters) {
  return *frameMessage(type, toUTF16LEString(stampedDocument(root, characters)));
}

}  // namespace

int main(int argc, char** argv) {
  const ProcessSetup process;
  const int port = argc > 1 ? std::atoi(argv[1]) : 20001;
  if (argc > 2 || port < 1 || port > 65535) {
    std::fprintf(stderr, "usage: seatcast-floor [PORT]\n");
    return 64;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 511) != 0) {
    std::perror("seatcast-floor: listen");
    return 1;
  }

  std::mutex lock;
  std::vector<int> clients;
  std::thread([&] {
    for (;;) {
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0)
        continue;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const std::lock_guard guard(lock);
      clients.push_back(client);
    }
  }).detach();

  for (bool micOn = false;; micOn = !micOn) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::lock_guard guard(lock);
    // 662 and 568/338 characters: seatcast's seat and discussion documents.
    for (const auto& [type, root, characters] :
         {std::tuple{MessageType::Seat, "SeatActivity", std::size_t{662}},
          std::tuple{MessageType::Discussion, "DiscussionActivity",
                     std::size_t{micOn ? 568u : 338u}}}) {
      const std::string frame = stampedFrame(type, root, characters);
      for (const int client : clients)
        ::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
  }
}
