// Base64 (RFC 4648, standard alphabet, with padding), for byte strings that
// have to travel in text, such as the payloads of a recording.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string toBase64(std::string_view bytes);

// The bytes `text` encodes, or nothing when it is not canonical base64: a
// length that is not a multiple of 4, a character outside the alphabet
// (blanks and line breaks included), padding anywhere but at the end, or
// padding bits that are not zero.
std::optional<std::string> fromBase64(std::string_view text);
