// A poll's frames, back to back in one buffer: what the registry writes to
// each client in one write, so that a poll of a thousand seats costs every
// client one send rather than a thousand.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class FrameBatch {
 public:
  FrameBatch() = default;
  // A batch of `frame` alone, taken as it is.
  static FrameBatch of(std::string frame) {
    FrameBatch one;
    one.bytes_ = std::move(frame);
    one.ends_.push_back(one.bytes_.size());
    return one;
  }

  // Appends `frame`, one whole frame (header and payload) as it goes out.
  void add(std::string_view frame) {
    bytes_.append(frame);
    ends_.push_back(bytes_.size());
  }

  bool empty() const { return ends_.empty(); }
  // How many frames it holds.
  std::size_t size() const { return ends_.size(); }
  // Frame `i`, in the order they were added.
  std::string_view frame(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }
  // Every frame, in order: the bytes a client receives.
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;  // where each frame ends in bytes_
};
