// The wire format: an 8-byte header, then the document as UTF-16LE with a
// byte-order mark. Byte buffers are held in std::string.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class MessageType : std::uint32_t {
  Discussion = 3,  // DiscussionActivity
  Seat = 5,        // SeatActivity
};

inline constexpr std::size_t kFrameHeaderSize = 8;

// Encodes UTF-8 text as FF FE followed by its UTF-16 code units, low byte
// first. Every byte that does not start a valid UTF-8 sequence (overlong
// forms, surrogates and values above U+10FFFF included) becomes one U+FFFD
// and decoding resumes at the very next byte.
std::string toUTF16LEString(std::string_view utf8);

// Header (message type, payload length in bytes; both 32-bit little-endian,
// the length not counting the header) followed by `payload`.
std::string frameMessage(MessageType type, std::string_view payload);
