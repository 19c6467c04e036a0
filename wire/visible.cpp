#include "visible.h"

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

}  // namespace

std::string visibleText(std::string_view text, Layout layout) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto [c, length] = decodeUTF8(text, Surrogates::Allow);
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
  return fromUTF16LEString(payload, LoneSurrogates::Keep).utf8;
}

std::string escapeControlsInJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t at = 0; at < json.size(); ++at) {
    const auto byte = static_cast<unsigned char>(json[at]);
    const unsigned next = at + 1 < json.size() ? static_cast<unsigned char>(json[at + 1]) : 0u;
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
