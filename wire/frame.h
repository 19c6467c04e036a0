// The stream's frames: an 8-byte header, then the document as UTF-16LE with
// a byte-order mark. Frames follow one another with nothing between them.
// Byte buffers are held in std::string.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "result.h"

enum class MessageType : std::uint32_t {
  Discussion = 3,  // DiscussionActivity
  Seat = 5,        // SeatActivity
};

// True for the message types the server sends (3 and 5).
bool isKnownMessageType(std::uint32_t type);

// "DiscussionActivity", "SeatActivity" or "unknown".
const char* messageTypeName(std::uint32_t type);

// The largest payload a reader accepts; anything larger means a broken
// stream, not a document.
inline constexpr std::uint32_t kMaxPayloadBytes = 16u << 20;

// The header in front of every payload: the message type, then the payload's
// length in bytes (the header not counted), both unsigned 32-bit
// little-endian.
struct FrameHeader {
  static constexpr std::size_t kSize = 8;

  std::uint32_t type = 0;
  std::uint32_t payloadLength = 0;

  std::array<char, kSize> encode() const;
  // `bytes` points to kSize bytes.
  static FrameHeader decode(const char* bytes);

  bool operator==(const FrameHeader&) const = default;
};

// What makes a frame unreadable, or unsendable. The decoder's errors, and
// the frame builder's, are of this category.
enum class FrameError {
  PayloadTooShort = 1,  // shorter than its byte-order mark
  OddPayloadLength,
  PayloadTooLarge,  // over kMaxPayloadBytes
  NoByteOrderMark,
};
std::error_code make_error_code(FrameError error);
template <>
struct std::is_error_code_enum<FrameError> : std::true_type {};

// The header for `payload`, followed by it, in one new buffer; the second
// form takes any type, as a recording holds it. A payload over
// kMaxPayloadBytes is never framed (PayloadTooLarge): every reader would
// refuse it as a broken stream.
Result<std::string> frameMessage(MessageType type, std::string_view payload);
Result<std::string> frameMessage(std::uint32_t type, std::string_view payload);
