#include "frame.h"

namespace {

void putLittleEndian32(char* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint32_t getLittleEndian32(const char* in) {
  std::uint32_t value = 0;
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

std::string frameMessage(MessageType type, std::string_view payload) {
  return frameMessage(static_cast<std::uint32_t>(type), payload);
}

std::string frameMessage(std::uint32_t type, std::string_view payload) {
  const auto header = FrameHeader{type, static_cast<std::uint32_t>(payload.size())}.encode();
  std::string frame;
  frame.reserve(header.size() + payload.size());
  frame.append(header.data(), header.size());
  frame.append(payload);
  return frame;
}
