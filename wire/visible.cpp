#include "visible.h"

#include "utf16.h"

namespace {

void appendHex(std::string& out, unsigned value, int digits) {
  static const char* kDigits = "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    out += kDigits[(value >> shift) & 0xF];
}

// The bidirectional embeddings, overrides and isolates: each changes the
// order in which what follows it is shown, up to its end or the line's.
bool isBidiControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void appendVisible(std::string& out, char32_t c, Layout layout) {
  if (c == '\\') {
    out += "\\\\";
  } else if (layout == Layout::Keep && (c == '\t' || c == '\n')) {
    out += static_cast<char>(c);
  } else if (isShownEscaped(c)) {
    out += "\\u";
    appendHex(out, static_cast<unsigned>(c), 4);
  } else {
    appendUTF8(out, c);
  }
}

}  // namespace

// A code point that a terminal may act on rather than show, that reorders
// what is shown after it, or that has no UTF-8 form of its own.
bool isShownEscaped(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || isBidiControl(c) || (c >= 0xD800 && c <= 0xDFFF);
}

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
  while (!json.empty()) {
    // The C0 controls stay: dump() escapes them inside strings, and outside
    // them the only ones are the blanks of an indented dump.
    const CodePoint c = decodeUTF8(json);
    const std::size_t length = c.length == 0 ? 1 : c.length;
    if (c.length > 0 && c.value >= 0x7F && isShownEscaped(c.value)) {
      out += "\\u";
      appendHex(out, static_cast<unsigned>(c.value), 4);
    } else {
      out.append(json.substr(0, length));
    }
    json.remove_prefix(length);
  }
  return out;
}
