/*
 * Ties a listener to the accept loop that shares it: listen() opens the one and spawns the other,
 * and stop() closes the listener before the clients.
 */
#include "serving.h"
#include "net.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

#include "accept_loop.h"
#include "log.h"
#include "platform.h"

bool Serving::listen() {
  auto& io = static_cast<net::io_context&>(server_.executor().context());
  Result<Listener> opened = openListener(io, port_);
  if (!opened) {
    logLine("❌ Cannot start server: " + describe(opened.error()));
    return false;
  }
  listener_ = std::make_shared<Listener>(std::move(*opened));
  port_ = listener_->port();
  logLine("🚀 Server running on port " + std::to_string(port_));
  // A count rather than a flag: after a quick restart it can be 2 until the old loop's completion
  // handler runs.
  ++acceptLoops_;
  net::co_spawn(io, acceptLoop(server_, listener_), [this](std::exception_ptr failure) {
    --acceptLoops_;
    logTaskFailure(failure);
  });
  return true;
}

net::awaitable<void> Serving::stop() {
  if (listener_) {
    boost::system::error_code ignored;
    listener_->acceptor.close(ignored);
  }
  co_await server_.closeAll();
}
