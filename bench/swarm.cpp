/*
 * Holds many non-blocking client connections in one epoll set and drains them on the caller's
 * thread. connect first raises the open-file limit, then opens the sockets one after another,
 * sends any request while the socket still blocks, and registers it under its index in clients_.
 * receive turns that index back into the connection, so entries are not removed or reordered: a
 * lost one becomes an empty Descriptor and size() stays the same.
 */
#include "swarm.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "progress.h"

namespace {

std::error_code lastError() {
  return {errno, std::system_category()};
}

std::optional<Error> raiseDescriptorLimit(int clients) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // 64 more than the clients, for the epoll set, the standard streams and whatever else is open:
  // 100 clients want 164.
  const rlim_t wanted = static_cast<rlim_t>(clients) + 64;
  if (limit.rlim_cur >= wanted)
    return std::nullopt;
  limit.rlim_cur = wanted;
  if (limit.rlim_max < wanted)
    limit.rlim_max = wanted;  // works as root
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    return Error{"cannot raise the open-file limit to " + std::to_string(wanted), lastError()};
  return std::nullopt;
}

}  // namespace

Result<Swarm> Swarm::connect(const std::string& host, int port, int count,
                             const Subscribe& subscribe) {
  if (auto error = raiseDescriptorLimit(count))
    return *error;
  Swarm swarm;
  swarm.epoll_ = Descriptor(::epoll_create1(EPOLL_CLOEXEC));
  if (!swarm.epoll_.valid())
    return Error{"epoll_create1", lastError()};
  constexpr int kBatch = 200;
  swarm.clients_.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Result<Descriptor> client = connectTo(host, port, "client " + std::to_string(i + 1));
    if (!client)
      return client.error();
    if (const std::string request = subscribe ? subscribe(i + 1) : ""; !request.empty()) {
      if (auto error = sendAll(*client, request, "subscribe"))
        return *error;
    }
    ::fcntl(client->get(), F_SETFL, ::fcntl(client->get(), F_GETFL) | O_NONBLOCK);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = static_cast<std::uint32_t>(i);
    if (::epoll_ctl(swarm.epoll_.get(), EPOLL_CTL_ADD, client->get(), &event) != 0)
      return Error{"epoll_ctl", lastError()};
    swarm.clients_.push_back(std::move(*client));
    if ((i + 1) % kBatch == 0) {
      if ((i + 1) % 5000 == 0)
        progress("connected " + std::to_string(i + 1) + " of " + std::to_string(count));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return swarm;
}

std::optional<Error> Swarm::receive(int waitMs, const OnBytes& onBytes) {
  std::array<epoll_event, 1024> events{};
  const int ready =
      ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), waitMs);
  // A signal is no failure: ready is then -1, the loop below runs no rounds, and the caller can
  // simply call again.
  if (ready < 0 && errno != EINTR)
    return Error{"epoll_wait", lastError()};
  for (int e = 0; e < ready; ++e) {
    const std::size_t index = events[static_cast<std::size_t>(e)].data.u32;
    Descriptor& client = clients_[index];
    for (;;) {
      const ssize_t n = ::recv(client.get(), buffer_.data(), buffer_.size(), 0);
      if (n > 0) {
        if (auto error =
                onBytes(index, std::string_view(buffer_.data(), static_cast<std::size_t>(n))))
          return error;
        continue;
      }
      // EAGAIN means the socket is drained. EINTR may leave bytes behind, but the set is
      // level-triggered, so the next call reports them again.
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        break;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, client.get(), nullptr);
      // Closed only after leaving the epoll set, while the number was still valid.
      client.reset();
      ++lost_;
      break;
    }
  }
  return std::nullopt;
}
