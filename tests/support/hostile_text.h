// Text from outside that a terminal would obey, or that would reorder what a
// line shows, as a stream or a file may hold it; how every program prints
// each (visible.h); and the check that printed output holds none of it. One
// table for the tests of every printer: seatcast-listen's forms,
// seatcast-play's messages and --print-steps, the server's log, seatcast-web's
// messages.
#pragma once

#include <string>
#include <string_view>

struct HostileText {
  const char* what;
  std::u16string units;  // as a payload carries it, code unit by code unit
  // As visibleText(..., Layout::Escape) shows it; a JSON string holding it
  // (a file can hold it, inFiles()), once escapeControlsInJSON() has been
  // through, reads the same.
  std::string shown;
  // The character JSON's logText() names when it refuses the text ("U+001B");
  // empty when it takes it.
  std::string refused;
};

inline const HostileText kHostileTexts[] = {
    {"ESC sequences that set the title and clear the screen, and BEL", u"\x1b]0;PWNED\x07\x1b[2J",
     R"(\u001b]0;PWNED\u0007\u001b[2J)", "U+001B"},
    {"NUL", std::u16string{u'a', 0, u'b'}, R"(a\u0000b)", "U+0000"},
    {"DEL", u"del\x7f", R"(del\u007f)", "U+007F"},
    {"C1 controls: NEL and CSI",
     u"\x85\x9b"
     u"2J",
     R"(\u0085\u009b2J)", "U+0085"},
    {"the right-to-left override, which shows gnp.exe as exe.png", u"\u202Egnp.exe",
     R"(\u202egnp.exe)", "U+202E"},
    {"the other embeddings and overrides, and their end", u"\u202A\u202B\u202C\u202D",
     R"(\u202a\u202b\u202c\u202d)", "U+202A"},
    {"the isolates and their end", u"\u2066\u2067\u2068\u2069", R"(\u2066\u2067\u2068\u2069)",
     "U+2066"},
    {"a lone surrogate", std::u16string{char16_t{0xD800}}, R"(\ud800)", ""},
    {"backslashes, one before what reads as an escape", u"C:\\seats\\u001b", R"(C:\\seats\\u001b)",
     ""},
};

// Whether a file of ours can hold `text`: JSON text cannot carry a lone
// surrogate.
inline bool inFiles(const HostileText& text) {
  for (const char16_t unit : text.units) {
    if (unit >= 0xD800 && unit <= 0xDFFF)
      return false;
  }
  return true;
}

// Whether a speaker's name in a file of ours can hold `text`: the documents'
// XML 1.0 carries no C0 control but tab, line feed and carriage return, so a
// file's name with one is refused where it enters.
inline bool inNames(const HostileText& text) {
  for (const char16_t unit : text.units) {
    if ((unit < 0x20 && unit != 0x9 && unit != 0xA && unit != 0xD) || unit == 0xFFFE ||
        unit == 0xFFFF)
      return false;
  }
  return inFiles(text);
}

// `units` as UTF-8; a lone surrogate in its 3-byte form (ED A0 80, as a
// character reference to it decodes) when `keepSurrogates`, else U+FFFD.
// The table has no surrogate pairs.
inline std::string utf8Of(std::u16string_view units, bool keepSurrogates) {
  std::string out;
  for (const char16_t unit : units) {
    const unsigned c = (unit >= 0xD800 && unit <= 0xDFFF && !keepSurrogates) ? 0xFFFD : unit;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Every text of the table, one after the other, for a printer that shows one
// text (a name, a key); with `filesOnly`, those a file can hold. `shown`
// picks how they are shown instead.
inline std::u16string allHostileUnits(bool filesOnly) {
  std::u16string all;
  for (const HostileText& text : kHostileTexts)
    all += (!filesOnly || inFiles(text)) ? text.units : u"";
  return all;
}
inline std::string allHostileShown(bool filesOnly) {
  std::string all;
  for (const HostileText& text : kHostileTexts)
    all += (!filesOnly || inFiles(text)) ? text.shown : "";
  return all;
}

// Where `output` holds something a terminal acts on instead of showing, or
// that reorders what it shows: a C0 control other than line feed (and tab,
// if `tabs`), DEL, a C1 control, a bidirectional control, or bytes that are
// not valid UTF-8 (surrogates and overlong forms included). Empty when it
// holds none.
inline std::string firstUnsafe(std::string_view output, bool tabs) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(output[i]); };
  for (std::size_t i = 0; i < output.size();) {
    const unsigned char lead = at(i);
    const std::string where = "byte " + std::to_string(i) + " of:\n" + std::string(output);
    if (lead < 0x80) {
      const bool allowed = lead == '\n' || (tabs && lead == '\t');
      if ((lead < 0x20 && !allowed) || lead == 0x7F)
        return "control " + std::to_string(lead) + " at " + where;
      ++i;
      continue;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || i + length > output.size())
      return "not UTF-8 at " + where;
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((at(i + k) & 0xC0) != 0x80)
        return "not UTF-8 at " + where;
      c = (c << 6) | (at(i + k) & 0x3F);
    }
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < smallest[length] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      return "not UTF-8 at " + where;
    if (c <= 0x9F)
      return "C1 control at " + where;
    if ((c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
      return "bidirectional control at " + where;
    i += length;
  }
  return "";
}
