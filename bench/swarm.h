// The clients of a run: many connections to one server, all read by the
// tool's one thread through one epoll set, so that the tool's share of a
// latency stays small and measurable.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "socket.h"

class Swarm {
 public:
  // The request client `client` (from 1) sends to subscribe, as soon as it
  // is connected; empty for none.
  using Subscribe = std::function<std::string(int client)>;
  // Takes what client `client` (from 0) received; an error ends the reading.
  using OnBytes = std::function<std::optional<Error>(std::size_t client, std::string_view bytes)>;

  // Raises the open-file limit to fit `count` connections (as root, the hard
  // limit too), then opens them to host:port in batches of 200 with a pause
  // between batches, so that the server's listen backlog never overflows.
  // Fails at the limit, or at the first connection or request that fails;
  // the connections opened so far are closed then.
  static Result<Swarm> connect(const std::string& host, int port, int count,
                               const Subscribe& subscribe);

  // Reads whatever arrives within `waitMs` and hands it to `onBytes`, read by
  // read. A connection the server closed or reset is closed here and counted
  // in lost(). Returns the first error of `onBytes` or of epoll.
  std::optional<Error> receive(int waitMs, const OnBytes& onBytes);

  std::size_t size() const { return clients_.size(); }
  int lost() const { return lost_; }

 private:
  Swarm() = default;

  Descriptor epoll_;
  std::vector<Descriptor> clients_;
  int lost_ = 0;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};
