/*
 * Forwards a player's calls to a registry and the listener serving it. Most calls that act on
 * running state first check that they are on the I/O thread; clientCount() and perform() instead
 * hand their work to that thread and wait.
 */
#include "stage.h"

#include <utility>

#include "client_registry.h"
#include "io_thread.h"
#include "serving.h"

struct Stage::Impl {
  Impl(net::io_context& io, std::uint16_t port)
      : server(NewServer(io.get_executor())), serving(server, port) {}

  // Must stay declared before serving, which holds a reference to it: members are built in this
  // order and destroyed in reverse.
  Server server;
  Serving serving;
};

Stage::Stage(net::io_context& io, std::uint16_t port) : impl_(std::make_unique<Impl>(io, port)) {}

// Defined here because the unique_ptr needs the complete Impl to delete it.
Stage::~Stage() = default;

void Stage::watchConnections(ConnectionWatch& watch) {
  impl_->server.setWatch(&watch);
}

void Stage::limitWrites(std::chrono::milliseconds limit) {
  impl_->server.setWriteLimit(limit);
}

bool Stage::serve() {
  return impl_->serving.listen();
}

std::uint16_t Stage::port() const {
  return impl_->serving.port();
}

net::io_context::executor_type Stage::executor() const {
  return impl_->server.executor();
}

void Stage::refuseConnects(bool refusing) {
  requireTheIOThread(executor(), "Stage::refuseConnects");
  impl_->server.setRefusing(refusing);
}

net::awaitable<void> Stage::broadcast(FrameBatch frames) {
  // An awaitable starts suspended, so this check runs when the coroutine is first resumed, not at
  // the call. Another thread may therefore create it and pass it to perform().
  requireTheIOThread(executor(), "Stage::broadcast");
  co_await impl_->server.Broadcast(std::move(frames));
}

net::awaitable<void> Stage::writeInPieces(std::string frame, std::vector<std::size_t> pieces,
                                          std::chrono::milliseconds pause) {
  requireTheIOThread(executor(), "Stage::writeInPieces");
  co_await impl_->server.writeInPieces(std::move(frame), std::move(pieces), pause);
}

net::awaitable<void> Stage::closeAll() {
  requireTheIOThread(executor(), "Stage::closeAll");
  co_await impl_->server.closeAll();
}

net::awaitable<void> Stage::stopServing() {
  requireTheIOThread(executor(), "Stage::stopServing");
  co_await impl_->serving.stop();
}

const Server& Stage::registry() const {
  requireTheIOThread(executor(), "Stage::registry");
  return impl_->server;
}

bool Stage::listening() const {
  requireTheIOThread(executor(), "Stage::listening");
  return impl_->serving.listening();
}

std::size_t Stage::clientCount() {
  Server& server = impl_->server;
  // Capturing by reference is enough, since the caller waits until the lambda has run.
  return runOnIOThread(executor(), [&server] { return server.clientCount(); });
}

void Stage::perform(net::awaitable<void> act) {
  runOnIOThread(executor(), std::move(act));
}
