// Reading the fields of our JSON files strictly: every key known, every
// required key present, every value of its type, and each fault named by the
// file and the JSON pointer of the value ("scenario.json: /steps/0/at").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "input_fault.h"
#include "result.h"

// A JSON value, and where it is: `where` names the file (and line), `pointer`
// the value within it.
struct JsonField {
  const nlohmann::json& value;
  std::string where;
  std::string pointer;

  // `what` is an InputFault, or a fault of the format being read.
  Error fault(std::error_code what) const { return Error{where + ": " + pointerText(), what}; }
  std::string pointerText() const { return pointer.empty() ? "/" : pointer; }

  // The member `key` of this object (which must exist).
  JsonField member(std::string_view key) const;
  JsonField element(std::size_t index) const;

  // Nothing when this is an object whose keys are all in `known` and which
  // holds every key in `required`; else the first fault.
  std::optional<Error> checkObject(std::initializer_list<std::string_view> known,
                                   std::initializer_list<std::string_view> required) const;

  Result<double> number() const;
  // A time in seconds: a finite number, not negative.
  Result<double> seconds() const;
  Result<std::int64_t> wholeNumber() const;
  Result<bool> boolean() const;
  Result<std::string> string() const;
};

// Parses `text` as one JSON value. A fault names `where` and, for text that
// does not parse, the line and column of the fault; text that ends early is
// Truncated.
Result<nlohmann::json> parseJson(std::string_view text, const std::string& where);
