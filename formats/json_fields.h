// Reading the fields of our JSON files strictly: every key known and given
// once, every required key present, every value of its type and range, and
// each fault named by the file and the JSON pointer of the value
// ("scenario.json: /steps/0/at").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "input_fault.h"
#include "result.h"

// How deeply a JSON value of ours may nest, objects and lists counted: the
// deepest of our formats, a scenario's added seat
// ({"steps": [{"changes": [{"add": {...}}]}]}), needs 6; the rest is margin.
// A deeper value is refused as it is read, before it is built, so that a
// line of a million "[" costs no more than a line of a million spaces.
inline constexpr std::size_t kMaxJsonDepth = 10;

// The latest time a file of ours may name, in seconds: a year. Far enough for
// any meeting, and near enough that a time, even divided by the slowest
// playback speed, stays far inside what a count of nanoseconds can hold.
inline constexpr double kMaxSeconds = 365.0 * 24 * 3600;

// A JSON value, and where it is: `where` names the file (and line), `pointer`
// the value within it.
struct JsonField {
  const nlohmann::json& value;
  std::string where;
  std::string pointer;

  // `what` is an InputFault, or a fault of the format being read.
  Error fault(std::error_code what) const { return Error{where + ": " + pointerText(), what}; }
  // The same with a detail after the place, such as the code point at fault.
  Error fault(std::error_code what, const std::string& detail) const {
    return Error{where + ": " + pointerText() + ": " + detail, what};
  }
  std::string pointerText() const { return pointer.empty() ? "/" : pointer; }

  // The member `key` of this object (which must exist).
  JsonField member(std::string_view key) const;
  JsonField element(std::size_t index) const;

  // Nothing when this is an object whose keys are all in `known` and which
  // holds every key in `required`; else the fault: the first unknown key,
  // with the keys known here as its hint, or else every key missing.
  std::optional<Error> checkObject(std::span<const std::string_view> known,
                                   std::span<const std::string_view> required) const;
  std::optional<Error> checkObject(std::initializer_list<std::string_view> known,
                                   std::initializer_list<std::string_view> required) const {
    return checkObject(std::span(known.begin(), known.size()),
                       std::span(required.begin(), required.size()));
  }

  Result<double> number() const;
  // A time in seconds: a finite number from 0 to kMaxSeconds.
  Result<double> seconds() const;
  // A whole number within signed 64 bits; one beyond it either way is
  // OutOfRange, whether the parser kept it as an unsigned or a float.
  Result<std::int64_t> wholeNumber() const;
  Result<bool> boolean() const;
  Result<std::string> string() const;
  // A string that an XML 1.0 document can carry as it is: every character
  // U+0009, U+000A, U+000D, U+0020-U+D7FF, U+E000-U+FFFD or
  // U+10000-U+10FFFF.
  Result<std::string> xmlText() const;
  // A string for a log line, which the log carries as it is: no control
  // character (U+0000-U+001F, U+007F-U+009F), which would end the line or
  // command the terminal, and no bidirectional control (U+202A-U+202E,
  // U+2066-U+2069), which would reorder what the line shows (visible.h).
  Result<std::string> logText() const;
};

// Stores a value that was read in `into`; the fault if it was one.
template <class T>
std::optional<Error> take(const Result<T>& value, T& into) {
  if (!value)
    return value.error();
  into = *value;
  return std::nullopt;
}

// Parses `text` as one JSON value, refusing a key given twice in an object
// and a value nested deeper than kMaxJsonDepth. A fault names `where` and,
// for text that does not parse, the line and column of the fault; text that
// ends early is Truncated; a number beyond what a double holds, a duplicate
// key, or the value that nests too deep is named by its JSON pointer.
Result<nlohmann::json> parseJson(std::string_view text, const std::string& where);

// NotUTF8 at `where` when `text` starts as UTF-16 does (a byte-order mark,
// or a zero byte in its first two); nothing otherwise.
std::optional<Error> utf16Fault(std::string_view text, const std::string& where);
