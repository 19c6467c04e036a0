// The payload's text encoding: UTF-8 text to UTF-16LE with a byte-order mark,
// and back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// FF FE followed by the UTF-16 code units of `utf8`, low byte first. Every
// byte that does not start a valid UTF-8 sequence (overlong forms, surrogates
// and values above U+10FFFF included) becomes one U+FFFD, and decoding
// resumes at the very next byte.
std::string toUTF16LEString(std::string_view utf8);

// Appends code point `c` (at most U+10FFFF) to `out` as UTF-8.
void appendUTF8(std::string& out, char32_t c);

struct DecodedText {
  std::string utf8;
  std::size_t unpairedSurrogates = 0;  // each shown as U+FFFD in utf8
};

// The text of a payload, its byte-order mark skipped if present (not
// checked: that is the frame reader's business). An odd last byte is
// ignored.
DecodedText fromUTF16LEString(std::string_view payload);
