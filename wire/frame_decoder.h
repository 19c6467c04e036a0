// Frames back out of a byte stream, for the tools that read the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "frame.h"
#include "result.h"

struct DecodedFrame {
  std::uint32_t type = 0;
  std::string payload;       // as sent: FF FE, then UTF-16LE code units
  std::uint64_t offset = 0;  // where the frame began in the stream
};

// Takes bytes as they arrive, split anywhere, and yields whole frames. A
// malformed header or payload breaks the stream for good: frames after it
// cannot be found.
class FrameDecoder {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }

  // Whether part of a frame has come and the rest not yet.
  bool midFrame() const { return start_ < buffer_.size(); }

  // The next whole frame; nothing while more bytes are needed. Once the
  // stream is broken, the same error every time, its operation naming where
  // the bad frame began ("frame at offset 14 (payload length 7)").
  Result<std::optional<DecodedFrame>> next();

  // Hands every whole frame fed so far to `onFrame`, in stream order, and
  // keeps the start of a frame still arriving for the next feed. `onFrame`
  // takes a DecodedFrame&& and returns void, or bool: false stops the drain
  // after that frame, and the frames behind it wait for the next call. Returns
  // the stream's error once it is broken, after handing over the frames
  // before the bad one; nothing otherwise.
  template <class OnFrame>
  std::optional<Error> drain(OnFrame&& onFrame) {
    for (;;) {
      Result<std::optional<DecodedFrame>> frame = next();
      if (!frame)
        return frame.error();
      if (!*frame)
        return std::nullopt;
      if constexpr (std::is_void_v<std::invoke_result_t<OnFrame&, DecodedFrame&&>>) {
        onFrame(std::move(**frame));
      } else if (!onFrame(std::move(**frame))) {
        return std::nullopt;
      }
    }
  }

 private:
  std::string buffer_;
  std::size_t start_ = 0;           // first unused byte of buffer_
  std::uint64_t streamOffset_ = 0;  // stream offset of buffer_[start_]
  std::optional<Error> broken_;
};
