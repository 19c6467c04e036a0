// The benchmark's own end of a connection: a descriptor that closes itself,
// a blocking connect, and a send that finishes what it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"

// Owns one descriptor and closes it when it goes; moved, not copied.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();  // closes it now

 private:
  int fd_ = -1;
};

// A blocking TCP connection to host:port, to the first address the name
// resolves to. `who` names the connection in the error ("dial tcp
// 127.0.0.1:20000 (client 7): Connection refused").
Result<Descriptor> connectTo(const std::string& host, int port, const std::string& who);

// Sends all of `bytes`, waiting out a full send buffer. The error is named
// `what`, with the system's reason.
std::optional<Error> sendAll(const Descriptor& socket, std::string_view bytes,
                             const std::string& what);
