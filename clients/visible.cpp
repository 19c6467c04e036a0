#include "visible.h"

#include <utility>

#include "utf16.h"

namespace {

void appendHex(std::string& out, unsigned value, int digits) {
  static const char* kDigits = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kDigits[(value >> shift) & 0xF];
}

// A code point that a terminal may act on rather than show, or that has no
// UTF-8 form of its own.
bool needsEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xD800 && c <= 0xDFFF);
}

void appendVisible(std::string& out, char32_t c, Layout layout) {
  if (c == '\\') {
    out += "\\\\";
  } else if (layout == Layout::Keep && (c == '\t' || c == '\n')) {
    out += static_cast<char>(c);
  } else if (needsEscape(c)) {
    out += "\\u";
    appendHex(out, static_cast<unsigned>(c), 4);
  } else {
    appendUTF8(out, c);
  }
}

// The code point `text` starts with and its length in bytes; nothing valid
// (length 0) when the first byte does not start a shortest-form sequence of
// at most U+10FFFF. Surrogates are let through, as a character reference to
// one decodes to them.
std::pair<char32_t, std::size_t> decodeUTF8(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80)
    return {lead, 1};
  std::size_t length = 0;
  char32_t c = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, smallest = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length)
    return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80)
      return {0, 0};
    c = (c << 6) | (byte(i) & 0x3F);
  }
  if (c < smallest || c > 0x10FFFF)
    return {0, 0};
  return {c, length};
}

}  // namespace

std::string visibleText(std::string_view text, Layout layout) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [c, length] = decodeUTF8(text);
    if (length == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    appendVisible(out, c, layout);
    text.remove_prefix(length);
  }
  return out;
}

std::string payloadText(std::string_view payload) {
  if (payload.size() >= 2 && static_cast<unsigned char>(payload[0]) == 0xFF &&
      static_cast<unsigned char>(payload[1]) == 0xFE) {
    payload.remove_prefix(2);
  }
  const auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<unsigned char>(payload[2 * i]) |
           (static_cast<unsigned char>(payload[2 * i + 1]) << 8);
  };
  const auto high = [](char32_t u) { return u >= 0xD800 && u <= 0xDBFF; };
  const auto low = [](char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; };
  const std::size_t units = payload.size() / 2;
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    char32_t c = unit(i);
    if (high(c) && i + 1 < units && low(unit(i + 1))) {
      c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    }
    appendUTF8(out, c);  // a lone surrogate in its 3-byte form
  }
  return out;
}

std::string escapeControlsInJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t at = 0; at < json.size(); ++at) {
    const auto byte = static_cast<unsigned char>(json[at]);
    const auto next = at + 1 < json.size() ? static_cast<unsigned char>(json[at + 1]) : 0;
    if (byte == 0x7F) {
      out += "\\u007f";
    } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += "\\u00";
      appendHex(out, next, 2);
      ++at;
    } else {
      out += json[at];
    }
  }
  return out;
}
