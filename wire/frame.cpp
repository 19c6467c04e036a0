/*
 * Writes and reads frame headers with shifts instead of memory copies, so the bytes are the same
 * on big-endian and little-endian machines. frameMessage tests the payload's size, encodes a
 * header and joins the two in one string; decode is the exact inverse of encode and judges
 * nothing, so callers test the fields themselves. The message type is not checked on either path.
 * Failures carry codes from the one category object kept in make_error_code.
 */
#include "frame.h"

namespace {

void putLittleEndian32(char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t getLittleEndian32(const char* in) {
  std::uint32_t value = 0;
  // Starts at the highest byte, so each shift makes room for the next lower one. Without the
  // unsigned cast, a byte of 0x80 or more could be sign-extended and set all the bits above it.
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

}  // namespace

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

std::array<char, FrameHeader::kSize> FrameHeader::encode() const {
  std::array<char, kSize> bytes;
  putLittleEndian32(bytes.data(), type);
  putLittleEndian32(bytes.data() + 4, payloadLength);
  return bytes;
}

FrameHeader FrameHeader::decode(const char* bytes) {
  return {getLittleEndian32(bytes), getLittleEndian32(bytes + 4)};
}

namespace {

class FrameErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "seatcast.frame"; }
  std::string message(int value) const override {
    switch (static_cast<FrameError>(value)) {
      case FrameError::PayloadTooShort:
        return "payload shorter than its byte-order mark";
      case FrameError::OddPayloadLength:
        return "odd payload length";
      case FrameError::PayloadTooLarge:
        return "payload larger than " + std::to_string(kMaxPayloadBytes) + " bytes";
      case FrameError::NoByteOrderMark:
        return "payload does not start with the byte-order mark FF FE";
    }
    return "unknown frame error";
  }
};

}  // namespace

std::error_code make_error_code(FrameError error) {
  // An error_code holds a pointer to its category and compares categories by address, so there
  // must be one object that outlives every code.
  static const FrameErrorCategory category;
  return {static_cast<int>(error), category};
}

Result<std::string> frameMessage(MessageType type, std::string_view payload) {
  return frameMessage(static_cast<std::uint32_t>(type), payload);
}

Result<std::string> frameMessage(std::uint32_t type, std::string_view payload) {
  // Has to come before the cast to 32 bits below, which would cut the length of a payload of 4 GiB
  // or more.
  if (payload.size() > kMaxPayloadBytes) {
    return Error{"frame " + std::to_string(payload.size()) + " payload bytes",
                 FrameError::PayloadTooLarge};
  }
  const auto header = FrameHeader{type, static_cast<std::uint32_t>(payload.size())}.encode();
  std::string frame;
  frame.reserve(header.size() + payload.size());
  frame.append(header.data(), header.size());
  frame.append(payload);
  return frame;
}
