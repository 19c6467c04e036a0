/*
 * Encodes outgoing text and wraps it in the wire header. toUTF16LEString takes one code point at a
 * time from decodeOne, removes the bytes it used and appends one or two code units, while
 * frameMessage puts the type and byte length in front of a finished payload.
 */
#include "frame.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the sequence at the start of `in`. Returns the code point and sets
// `length` to the bytes it took, or returns kReplacement with `length` 1 when
// those bytes are not one valid, shortest-form sequence.
char32_t decodeOne(std::string_view in, std::size_t& length) {
  // The caller guarantees that `in` is not empty. Length starts at 1, so each early return
  // consumes one byte and the encoding loop still moves forward.
  const auto lead = static_cast<unsigned char>(in[0]);
  length = 1;
  if (lead < 0x80)
    return lead;

  std::size_t size;
  char32_t value;
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    size = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return kReplacement;  // a continuation byte or F8..FF
  }
  if (in.size() < size)
    return kReplacement;
  for (std::size_t i = 1; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(in[i]);
    if (!isContinuation(byte))
      return kReplacement;
    value = (value << 6) | (byte & 0x3F);
  }
  // The bytes C0 80 give value 0, below the smallest 0x80 for two bytes, so they are rejected; the
  // 80 is then read alone and yields a second U+FFFD.
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return kReplacement;
  }
  length = size;
  return value;
}

void appendUnit(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

void appendLittleEndian32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

}  // namespace

std::string toUTF16LEString(std::string_view utf8) {
  std::string out;
  // An upper bound: no UTF-8 byte yields more than one two-byte unit, and a four-byte sequence
  // yields just two.
  out.reserve(2 + 2 * utf8.size());
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(0xFE));
  while (!utf8.empty()) {
    std::size_t length;
    const char32_t point = decodeOne(utf8, length);
    utf8.remove_prefix(length);
    if (point < 0x10000) {
      appendUnit(out, static_cast<char16_t>(point));
    } else {
      // U+1F600 has offset 0xF600, whose upper bits 0x3D give D83D and whose low ten bits 0x200
      // give DE00.
      const char32_t offset = point - 0x10000;
      appendUnit(out, static_cast<char16_t>(0xD800 + (offset >> 10)));
      appendUnit(out, static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    }
  }
  return out;
}

std::string frameMessage(MessageType type, std::string_view payload) {
  std::string frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  appendLittleEndian32(frame, static_cast<std::uint32_t>(type));
  appendLittleEndian32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}
