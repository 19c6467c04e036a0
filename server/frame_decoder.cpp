/*
 * Cuts a received byte stream back into frames and turns their payloads into UTF-8.
 * FrameDecoder::next reads at start_ in the buffer that feed fills, and moves start_ and
 * streamOffset_ together only once a whole frame is there. A malformed frame sets error_, which
 * ends decoding for good.
 */
#include "frame_decoder.h"

#include "frame.h"

namespace {

std::uint32_t littleEndian32(const char* bytes) {
  std::uint32_t value = 0;
  // Starts at the highest byte; the unsigned cast keeps bytes from 0x80 up from being
  // sign-extended into the rest.
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::optional<DecodedFrame> FrameDecoder::next() {
  if (!error_.empty())
    return std::nullopt;
  const std::size_t available = buffer_.size() - start_;
  if (available < kFrameHeaderSize)
    return std::nullopt;

  const char* header = buffer_.data() + start_;
  const std::uint32_t length = littleEndian32(header + 4);
  const std::string where = "frame at offset " + std::to_string(streamOffset_) + ": ";
  // The length is judged as soon as the header is in, so a bad one is reported without waiting for
  // its payload. Below 2 there is no room for the byte-order mark.
  if (length < 2) {
    error_ = where + "payload length " + std::to_string(length) + " is smaller than 2";
  } else if (length % 2 != 0) {
    error_ = where + "payload length " + std::to_string(length) + " is odd";
  } else if (length > kMaxPayloadBytes) {
    error_ = where + "payload length " + std::to_string(length) + " is larger than " +
             std::to_string(kMaxPayloadBytes);
  } else if (available >= kFrameHeaderSize + 2 && (static_cast<unsigned char>(header[8]) != 0xFF ||
                                                   static_cast<unsigned char>(header[9]) != 0xFE)) {
    error_ = where + "payload does not start with the byte-order mark FF FE";
  }
  // An incomplete frame leaves start_ alone, so the next call parses the same header again with
  // more bytes behind it.
  if (!error_.empty() || available < kFrameHeaderSize + length)
    return std::nullopt;

  // The payload is copied out, so erasing consumed bytes below does not touch the returned frame.
  DecodedFrame frame{littleEndian32(header), buffer_.substr(start_ + kFrameHeaderSize, length),
                     streamOffset_};
  start_ += kFrameHeaderSize + length;
  streamOffset_ += kFrameHeaderSize + length;
  // Drop consumed bytes now and then rather than after every frame.
  if (start_ > 64 * 1024 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return frame;
}

bool isKnownMessageType(std::uint32_t type) {
  return type == static_cast<std::uint32_t>(MessageType::Discussion) ||
         type == static_cast<std::uint32_t>(MessageType::Seat);
}

const char* messageTypeName(std::uint32_t type) {
  switch (type) {
    case static_cast<std::uint32_t>(MessageType::Discussion):
      return "DiscussionActivity";
    case static_cast<std::uint32_t>(MessageType::Seat):
      return "SeatActivity";
    default:
      return "unknown";
  }
}

std::string fromUTF16LEString(std::string_view payload, std::size_t& unpaired) {
  unpaired = 0;
  if (payload.size() >= 2 && static_cast<unsigned char>(payload[0]) == 0xFF &&
      static_cast<unsigned char>(payload[1]) == 0xFE) {
    payload.remove_prefix(2);
  }
  auto unit = [&](std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(payload[2 * i]) |
                                 (static_cast<unsigned char>(payload[2 * i + 1]) << 8));
  };
  // An odd last byte is left out by the division.
  const std::size_t units = payload.size() / 2;
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The bound on i + 1 keeps a high
    // surrogate at the very end from reading past the payload.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 &&
        unit(i + 1) <= 0xDFFF) {
      appendUTF8(out,
                 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // Only this unit is consumed, so the one after a lone high surrogate is still decoded by
      // itself.
      appendUTF8(out, 0xFFFD);
      ++unpaired;
    } else {
      appendUTF8(out, u);
    }
  }
  return out;
}
