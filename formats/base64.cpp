#include "base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each character's value, or -1 outside the alphabet.
constexpr std::array<int, 256> kValues = [] {
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return values;
}();

}  // namespace

std::string toBase64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t at = 0; at < bytes.size(); at += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - at);
    std::uint32_t group = 0;
    // Absent bytes still shift in as zeros, so the first byte lands in bits 16 to 23 whatever n
    // is.
    for (std::size_t i = 0; i < 3; ++i) {
      group <<= 8;
      if (i < n)
        group |= static_cast<unsigned char>(bytes[at + i]);
    }
    // n bytes fill n + 1 characters and '=' the rest: the single byte 0x4D gives indexes 19 and
    // 16, so "TQ==".
    for (std::size_t i = 0; i < 4; ++i)
      text += i <= n ? kAlphabet[(group >> (18 - 6 * i)) & 0x3F] : '=';
  }
  return text;
}

std::optional<std::string> fromBase64(std::string_view text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  // Written in place: a recording's payloads are most of what a reader of
  // a long meeting decodes.
  std::string bytes(text.size() / 4 * 3, '\0');
  char* out = bytes.data();
  std::size_t padding = 0;
  for (std::size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      int value = 0;
      if (c == '=' && last && i >= 2) {
        ++padding;
      } else {
        value = kValues[static_cast<unsigned char>(c)];
        if (value < 0 || padding > 0)  // outside the alphabet, or data after '='
          return std::nullopt;
      }
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Bits that padding leaves over must be zero, so that every byte string
    // has exactly one encoding.
    if ((padding == 1 && (group & 0xFF) != 0) || (padding == 2 && (group & 0xFFFF) != 0))
      return std::nullopt;
    out[0] = static_cast<char>((group >> 16) & 0xFF);
    out[1] = static_cast<char>((group >> 8) & 0xFF);
    out[2] = static_cast<char>(group & 0xFF);
    out += 3;
  }
  bytes.resize(bytes.size() - padding);
  return bytes;
}
