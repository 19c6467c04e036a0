/*
 * Converts text between UTF-8 and UTF-16LE, one code point at a time. A strict UTF-8 reader
 * reports bad bytes as length 0, and forEachCodePoint() turns those into U+FFFD for both the
 * encoder and the byte counter, which therefore agree. The way back joins surrogate pairs and
 * writes each result through appendUTF8(), so malformed text is replaced or kept, never a failure.
 */
#include "utf16.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

void appendUnit(std::string& out, char16_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

bool isHighSurrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

bool isLowSurrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

CodePoint decodeUTF8(std::string_view in, Surrogates surrogates) {
  const auto lead = static_cast<unsigned char>(in[0]);
  if (lead < 0x80)
    return {lead, 1};

  std::size_t size;
  char32_t value;
  // The least value that needs this many bytes. It exposes overlong forms: C0 80 decodes to 0,
  // below 0x80, and is refused.
  char32_t smallest;
  if ((lead & 0xE0) == 0xC0) {
    size = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return {};  // a continuation byte or F8..FF
  }
  if (in.size() < size)
    return {};
  for (std::size_t i = 1; i < size; ++i) {
    const auto byte = static_cast<unsigned char>(in[i]);
    if (!isContinuation(byte))
      return {};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte & 0x3F);
  }
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  // The upper limit needs its own test, since a four-byte form has room for values up to 0x1FFFFF.
  if (value < smallest || value > 0x10FFFF || (surrogate && surrogates == Surrogates::Refuse))
    return {};
  return {value, size};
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

std::string toUTF16LEString(std::string_view utf8) {
  std::string out;
  // An upper bound: no input byte yields more than two output bytes, even when it becomes U+FFFD.
  out.reserve(2 + 2 * utf8.size());
  out.push_back(static_cast<char>(0xFF));
  out.push_back(static_cast<char>(0xFE));
  forEachCodePoint(utf8, [&out](char32_t c) {
    if (c < 0x10000) {
      appendUnit(out, static_cast<char16_t>(c));
    } else {
      // The 20 bits left are split ten and ten: U+1F600 leaves 0xF600, giving D83D and DE00.
      const char32_t offset = c - 0x10000;
      appendUnit(out, static_cast<char16_t>(0xD800 + (offset >> 10)));
      appendUnit(out, static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
    }
    return true;
  });
  return out;
}

std::size_t utf16LEStringBytes(std::string_view utf8) {
  std::size_t bytes = 2;
  forEachCodePoint(utf8, [&bytes](char32_t c) {
    // Must match the branches of toUTF16LEString(): one unit, or a surrogate pair.
    bytes += c < 0x10000 ? 2 : 4;
    return true;
  });
  return bytes;
}

DecodedText fromUTF16LEString(std::string_view payload, LoneSurrogates surrogates) {
  if (payload.size() >= 2 && static_cast<unsigned char>(payload[0]) == 0xFF &&
      static_cast<unsigned char>(payload[1]) == 0xFE) {
    payload.remove_prefix(2);
  }
  auto unit = [&](std::size_t i) {
    // Without the unsigned casts, a byte from 0x80 up could sign-extend and spoil the other half
    // of the unit.
    return static_cast<char16_t>(static_cast<unsigned char>(payload[2 * i]) |
                                 (static_cast<unsigned char>(payload[2 * i + 1]) << 8));
  };
  const std::size_t units = payload.size() / 2;
  DecodedText out;
  out.utf8.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    const char16_t u = unit(i);
    // The bound is tested before the next unit is read, so a high surrogate at the very end counts
    // as unpaired.
    if (isHighSurrogate(u) && i + 1 < units && isLowSurrogate(unit(i + 1))) {
      appendUTF8(out.utf8, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                               (static_cast<char32_t>(unit(i + 1)) - 0xDC00));
      ++i;
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      // Only this unit is consumed; the one after it is judged afresh and may itself start a pair.
      appendUTF8(out.utf8, surrogates == LoneSurrogates::Keep ? char32_t{u} : kReplacement);
      ++out.unpairedSurrogates;
    } else {
      appendUTF8(out.utf8, u);
    }
  }
  return out;
}
