// Fuzzes toUTF16LEString against a reference decoder written from the rules
// the encoder promises, and checks the invariants of every payload.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "utf16.h"

namespace {

// The rules, spelled out the slow way: at each position try every sequence
// length; accept the one that decodes to a shortest-form scalar value; else
// one U+FFFD for one byte.
std::vector<char32_t> referenceDecode(const std::uint8_t* data, std::size_t size) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t b = data[i];
    std::size_t length = b < 0x80                 ? 1
                         : b >= 0xC2 && b <= 0xDF ? 2
                         : b >= 0xE0 && b <= 0xEF ? 3
                         : b >= 0xF0 && b <= 0xF4 ? 4
                                                  : 0;
    char32_t value = 0;
    bool valid = length > 0 && i + length <= size;
    if (valid) {
      value = length == 1 ? b : b & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length && valid; ++k) {
        valid = (data[i + k] & 0xC0) == 0x80;
        value = (value << 6) | (data[i + k] & 0x3F);
      }
      const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = valid && value >= smallest[length] && value <= 0x10FFFF &&
              !(value >= 0xD800 && value <= 0xDFFF);
    }
    if (valid) {
      out.push_back(value);
      i += length;
    } else {
      out.push_back(0xFFFD);
      i += 1;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string payload =
      toUTF16LEString(std::string_view(reinterpret_cast<const char*>(data), size));

  // Invariants: even length, the byte-order mark, no unpaired surrogate.
  if (payload.size() % 2 != 0 || payload.size() < 2)
    std::abort();
  if (static_cast<std::uint8_t>(payload[0]) != 0xFF ||
      static_cast<std::uint8_t>(payload[1]) != 0xFE) {
    std::abort();
  }
  std::vector<char32_t> decoded;
  for (std::size_t i = 2; i < payload.size(); i += 2) {
    const char32_t unit = static_cast<std::uint8_t>(payload[i]) |
                          (static_cast<char32_t>(static_cast<std::uint8_t>(payload[i + 1])) << 8);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= payload.size())
        std::abort();
      const char32_t low = static_cast<std::uint8_t>(payload[i + 2]) |
                           (static_cast<char32_t>(static_cast<std::uint8_t>(payload[i + 3])) << 8);
      if (low < 0xDC00 || low > 0xDFFF)
        std::abort();
      decoded.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      std::abort();
    } else {
      decoded.push_back(unit);
    }
  }
  if (decoded != referenceDecode(data, size))
    std::abort();
  return 0;
}
