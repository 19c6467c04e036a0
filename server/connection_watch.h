// What seatcast-play's judge sees of each connection, from the server's
// side: when it opened, what the client sent, whether its writes stalled,
// and how it ended. The registry and the connection tasks tell it, on the
// I/O thread; seatcast itself watches nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class ConnectionWatch {
 public:
  enum class End {
    ByClient,  // the client closed it (the server read its end)
    Reset,     // the client's system reset it
    ByServer,  // the server closed it: a fault, a stop, or writes that stalled
  };

  virtual ~ConnectionWatch() = default;
  // Client `id` was registered.
  virtual void opened(std::int64_t id) = 0;
  // A connection was accepted while the server refuses clients (a restart
  // under a judge), and closed at once, unregistered.
  virtual void refused() = 0;
  // Client `id` sent `bytes` bytes, which the server reads and throws away.
  virtual void received(std::int64_t id, std::size_t bytes) = 0;
  // The registry stopped writing to client `id` because it does not read
  // fast enough; `reason` as the log's warning gives it.
  virtual void stalled(std::int64_t id, const std::string& reason) = 0;
  // Client `id`'s connection ended: told once, as the registry closes it,
  // however many sides found the end.
  virtual void ended(std::int64_t id, End how) = 0;
};
