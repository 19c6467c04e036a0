// The client side of the wire format: frames back out of a byte stream, and
// their UTF-16LE payloads back to UTF-8 text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct DecodedFrame {
  std::uint32_t type = 0;
  std::string payload;       // as sent: FF FE, then UTF-16LE code units
  std::uint64_t offset = 0;  // where the frame began in the stream
};

// The largest payload a decoder accepts; anything larger means a broken
// stream, not a document.
inline constexpr std::uint32_t kMaxPayloadBytes = 16u << 20;

// Takes bytes as they arrive, split anywhere, and yields whole frames. After
// a malformed header or payload it stops for good: error() says where the
// frame began and what is wrong with it.
class FrameDecoder {
 public:
  void feed(std::string_view bytes) { buffer_.append(bytes); }

  // The next whole frame, or nothing when more bytes are needed or the
  // stream is broken (then error() is set).
  std::optional<DecodedFrame> next();

  const std::string& error() const { return error_; }

 private:
  std::string buffer_;
  std::size_t start_ = 0;           // first unused byte of buffer_
  std::uint64_t streamOffset_ = 0;  // stream offset of buffer_[start_]
  std::string error_;
};

// True for the message types the server sends (3 and 5).
bool isKnownMessageType(std::uint32_t type);

// "DiscussionActivity", "SeatActivity" or "unknown".
const char* messageTypeName(std::uint32_t type);

// Turns a payload (without checking its byte-order mark, which it skips if
// present) into UTF-8. Unpaired surrogates become U+FFFD and are counted in
// `unpaired`.
std::string fromUTF16LEString(std::string_view payload, std::size_t& unpaired);
