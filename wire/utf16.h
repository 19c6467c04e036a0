// The one text codec of the project: UTF-8 read and written, and the
// payload's UTF-16LE with a byte-order mark, made and read back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// One character read from UTF-8.
struct CodePoint {
  char32_t value = 0;
  std::size_t length = 0;  // bytes taken; 0 when they are not a character
};

// Whether a surrogate (U+D800 to U+DFFF) written as UTF-8 counts as a
// character. Valid UTF-8 never holds one; a character reference to one, as
// an XML name may carry, decodes to one, and seatcast-listen shows it.
enum class Surrogates { Refuse, Allow };

// The character `utf8` starts with (which must not be empty): length 0 when
// its first bytes are not one shortest-form sequence of at most U+10FFFF.
CodePoint decodeUTF8(std::string_view utf8, Surrogates surrogates = Surrogates::Refuse);

// Calls `visit` with each character of `utf8`, in order, until it returns
// false; a byte that starts no character is visited as U+FFFD. Linear in the
// length of `utf8`.
template <class Visit>
void forEachCodePoint(std::string_view utf8, Visit visit) {
  while (!utf8.empty()) {
    const CodePoint c = decodeUTF8(utf8);
    const std::size_t length = c.length == 0 ? 1 : c.length;
    if (!visit(c.length == 0 ? char32_t{0xFFFD} : c.value))
      return;
    utf8.remove_prefix(length);
  }
}

// Appends code point `c` (at most U+10FFFF) to `out` as UTF-8; a surrogate
// gets its 3-byte form.
void appendUTF8(std::string& out, char32_t c);

// FF FE followed by the UTF-16 code units of `utf8`, low byte first. Every
// byte that does not start a valid UTF-8 sequence (overlong forms, surrogates
// and values above U+10FFFF included) becomes one U+FFFD, and decoding
// resumes at the very next byte.
std::string toUTF16LEString(std::string_view utf8);

// The length in bytes of toUTF16LEString(utf8), counted without making it.
std::size_t utf16LEStringBytes(std::string_view utf8);

// What a lone surrogate in a payload becomes: U+FFFD (the text is then valid
// UTF-8), or its own 3-byte form, so that a tool can show which code unit
// was sent.
enum class LoneSurrogates { Replace, Keep };

struct DecodedText {
  std::string utf8;
  std::size_t unpairedSurrogates = 0;  // each written as `LoneSurrogates` says
};

// The text of a payload, its byte-order mark skipped if present (not
// checked: that is the frame reader's business). An odd last byte is
// ignored.
DecodedText fromUTF16LEString(std::string_view payload,
                              LoneSurrogates surrogates = LoneSurrogates::Replace);
