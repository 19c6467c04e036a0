#include "json_fields.h"

#include <algorithm>
#include <cmath>

namespace {

class InputFaultCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "seatcast.input"; }
  std::string message(int value) const override {
    switch (static_cast<InputFault>(value)) {
      case InputFault::Malformed:
        return "not valid JSON";
      case InputFault::Truncated:
        return "truncated: it ends before its JSON does";
      case InputFault::NotAnObject:
        return "not an object";
      case InputFault::NotAList:
        return "not a list";
      case InputFault::NotANumber:
        return "not a number";
      case InputFault::NotAWholeNumber:
        return "not a whole number";
      case InputFault::NotABoolean:
        return "not true or false";
      case InputFault::NotAString:
        return "not a string";
      case InputFault::UnknownKey:
        return "unknown key";
      case InputFault::MissingKey:
        return "missing";
      case InputFault::OutOfOrder:
        return "earlier than the one before";
      case InputFault::OutOfRange:
        return "out of range";
      case InputFault::BadBase64:
        return "not valid base64";
    }
    return "unreadable";
  }
};

// A key as a JSON pointer writes it: "~" and "/" escaped.
std::string escapeKey(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::error_code make_error_code(InputFault fault) {
  static const InputFaultCategory category;
  return {static_cast<int>(fault), category};
}

JsonField JsonField::member(std::string_view key) const {
  return JsonField{value.at(std::string(key)), where, pointer + "/" + escapeKey(key)};
}

JsonField JsonField::element(std::size_t index) const {
  return JsonField{value.at(index), where, pointer + "/" + std::to_string(index)};
}

std::optional<Error> JsonField::checkObject(
    std::initializer_list<std::string_view> known,
    std::initializer_list<std::string_view> required) const {
  if (!value.is_object())
    return fault(InputFault::NotAnObject);
  for (const auto& [key, member] : value.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end())
      return JsonField{member, where, pointer + "/" + escapeKey(key)}.fault(InputFault::UnknownKey);
  }
  for (const std::string_view key : required) {
    if (!value.contains(std::string(key)))
      return Error{where + ": " + pointer + "/" + escapeKey(key), InputFault::MissingKey};
  }
  return std::nullopt;
}

Result<double> JsonField::number() const {
  if (!value.is_number())
    return fault(InputFault::NotANumber);
  return value.get<double>();
}

Result<double> JsonField::seconds() const {
  Result<double> seconds = number();
  if (seconds && (*seconds < 0 || !std::isfinite(*seconds)))
    return fault(InputFault::OutOfRange);
  return seconds;
}

Result<std::int64_t> JsonField::wholeNumber() const {
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  // Integers beyond the signed range arrive unsigned; fractions as floats.
  return fault(value.is_number_unsigned() ? InputFault::OutOfRange : InputFault::NotAWholeNumber);
}

Result<bool> JsonField::boolean() const {
  if (!value.is_boolean())
    return fault(InputFault::NotABoolean);
  return value.get<bool>();
}

Result<std::string> JsonField::string() const {
  if (!value.is_string())
    return fault(InputFault::NotAString);
  return value.get<std::string>();
}

Result<nlohmann::json> parseJson(std::string_view text, const std::string& where) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    // error.byte counts from 1 and points at, or just past, the fault.
    const std::size_t at = error.byte == 0 ? 0 : error.byte - 1;
    if (at >= text.size())
      return Error{where, InputFault::Truncated};
    const std::string_view before = text.substr(0, at);
    const std::size_t lastBreak = before.rfind('\n');
    const std::size_t column = at - (lastBreak == std::string_view::npos ? 0 : lastBreak + 1) + 1;
    std::string place = "column " + std::to_string(column);
    if (text.find('\n') != std::string_view::npos) {
      const auto line = 1 + std::count(before.begin(), before.end(), '\n');
      place = "line " + std::to_string(line) + ", " + place;
    }
    return Error{where + ": " + place, InputFault::Malformed};
  }
}
