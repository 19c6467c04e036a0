#include "accept_loop.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "log.h"

namespace {

constexpr std::chrono::milliseconds kFirstPause{5};
constexpr std::chrono::milliseconds kLongestPause{1000};

}  // namespace

void handleClientConnection(Server& server, std::shared_ptr<Connection> conn) {
  const Client client = server.AddClient(conn);
  struct Unregister {
    Server& server;
    std::int64_t id;
    ~Unregister() { server.RemoveClient(id); }
  } unregister{server, client.id};

  std::vector<char> buffer(kReadBufferSize);
  std::string error;
  while (conn->receive(buffer.data(), buffer.size(), error) > 0) {
  }
}

AcceptLoop::~AcceptLoop() {
  for (const auto& weak : accepted_) {
    if (auto conn = weak.lock())
      conn->shutdown();
  }
  connectionTasks_.waitAll();
}

void AcceptLoop::run() {
  std::chrono::milliseconds pause{0};
  while (!stopping_) {
    AcceptResult accepted = accept_();
    if (stopping_)
      break;

    std::string error = accepted.error;
    bool exhausted = accepted.resourcesExhausted;
    if (accepted.conn) {
      remember(accepted.conn);
      error = connectionTasks_.start(
          [&server = server_, conn = accepted.conn] { handleClientConnection(server, conn); });
      if (!error.empty()) {
        error = "start task for " + accepted.conn->peerAddress() + ": " + error;
        exhausted = true;
      }
    }
    if (error.empty()) {
      pause = std::chrono::milliseconds{0};
      continue;
    }

    logLine("⚠️ Cannot accept client connection: " + error);
    if (!exhausted)
      continue;
    pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
    std::unique_lock lock(pauseLock_);
    wake_.wait_for(lock, pause, [this] { return stopping_.load(); });
  }
}

void AcceptLoop::stop() {
  {
    std::lock_guard guard(pauseLock_);
    stopping_ = true;
  }
  wake_.notify_all();
  interrupt_();
}

void AcceptLoop::remember(const std::shared_ptr<Connection>& conn) {
  if (accepted_.size() >= pruneAt_) {
    std::erase_if(accepted_, [](const auto& weak) { return weak.expired(); });
    pruneAt_ = std::max<std::size_t>(64, accepted_.size() * 2);
  }
  accepted_.push_back(conn);
}
