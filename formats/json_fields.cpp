#include "json_fields.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include "utf16.h"
#include "visible.h"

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
      case InputFault::DuplicateKey:
        return "given twice";
      case InputFault::TooLate:
        return "later than a year (31536000 s), the latest time a file may name";
      case InputFault::NotXMLCharacter:
        return "a character XML 1.0 cannot carry";
      case InputFault::ControlCharacter:
        return "a control character, which a log line cannot carry";
      case InputFault::Empty:
        return "empty: there is nothing to play";
      case InputFault::NotUTF8:
        return "UTF-16 text: the file must be UTF-8";
      case InputFault::ScenarioOnly:
        return "only a scenario may have this: a recording holds frames as they arrived";
      case InputFault::EmptyText:
        return "empty: a text is needed";
      case InputFault::TooDeep:
        return "nested deeper than " + std::to_string(kMaxJsonDepth) +
               " levels, more than any of our files needs";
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

// "U+0001", naming a code point in a message.
std::string codePointText(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

std::string pointerOrRoot(const std::string& pointer) {
  return pointer.empty() ? "/" : pointer;
}

bool isXMLCharacter(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Builds the document as nlohmann's own parser would, and knows at every
// moment the JSON pointer of the value being read, so that a duplicate key or
// a number too large for a double is named by its place.
class StrictBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum class Failure { None, Syntax, DuplicateKey, OutOfRange, TooDeep, Other };

  nlohmann::json root;
  Failure failure = Failure::None;
  std::string failedAt;        // the pointer, for DuplicateKey, OutOfRange and TooDeep
  std::size_t failedByte = 0;  // counting from 1, for Syntax

  bool null() override { return place(nullptr); }
  bool boolean(bool value) override { return place(value); }
  bool number_integer(number_integer_t value) override { return place(value); }
  bool number_unsigned(number_unsigned_t value) override { return place(value); }
  bool number_float(number_float_t value, const string_t&) override { return place(value); }
  bool string(string_t& value) override { return place(value); }
  bool binary(binary_t& value) override { return place(nlohmann::json::binary(value)); }
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    Level& top = levels_.back();
    top.key = key;
    if (!top.keys.insert(key).second) {
      failure = Failure::DuplicateKey;
      failedAt = pendingPointer();
      return false;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::json::exception& error) override {
    // 406: a number that overflows a double; its place is the value's.
    if (error.id == 406) {
      failure = Failure::OutOfRange;
      failedAt = pendingPointer();
    } else {
      failure = error.id >= 101 && error.id <= 199 ? Failure::Syntax : Failure::Other;
      failedByte = position;
    }
    return false;
  }

 private:
  struct Level {
    nlohmann::json* container;
    std::set<std::string> keys;  // of an object, so far
    std::string key;             // of an object: the member being read
  };

  // The pointer of the value being read: the innermost array's next element,
  // or the innermost object's current member.
  std::string pendingPointer() const {
    std::string pointer;
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      const Level& level = levels_[i];
      if (level.container->is_object()) {
        pointer += "/" + escapeKey(level.key);
      } else {
        const std::size_t size = level.container->size();
        const bool innermost = i + 1 == levels_.size();
        pointer += "/" + std::to_string(innermost ? size : size - 1);
      }
    }
    return pointer;
  }

  nlohmann::json* put(nlohmann::json&& value) {
    if (levels_.empty()) {
      root = std::move(value);
      return &root;
    }
    Level& top = levels_.back();
    if (top.container->is_object()) {
      nlohmann::json& slot = (*top.container)[top.key];
      slot = std::move(value);
      return &slot;
    }
    top.container->push_back(std::move(value));
    return &top.container->back();
  }
  bool place(nlohmann::json&& value) {
    put(std::move(value));
    return true;
  }
  // A container's children are added only while it is the innermost level,
  // so the pointers into its parent stay valid meanwhile.
  bool open(nlohmann::json&& empty) {
    if (levels_.size() == kMaxJsonDepth) {
      // Stops the parser here: nothing deeper is read, let alone built.
      failure = Failure::TooDeep;
      failedAt = pendingPointer();
      return false;
    }
    levels_.push_back(Level{put(std::move(empty)), {}, {}});
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }

  std::vector<Level> levels_;
};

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

std::optional<Error> JsonField::checkObject(std::span<const std::string_view> known,
                                            std::span<const std::string_view> required) const {
  if (!value.is_object())
    return fault(InputFault::NotAnObject);
  for (const auto& [key, member] : value.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      Error unknown =
          JsonField{member, where, pointer + "/" + escapeKey(key)}.fault(InputFault::UnknownKey);
      unknown.hint = known.empty() ? "no key is known here" : "the keys known here: ";
      for (std::size_t i = 0; i < known.size(); ++i)
        unknown.hint += (i == 0 ? "" : ", ") + std::string(known[i]);
      return unknown;
    }
  }
  // Every key missing at once, so that a record is mended in one go.
  std::string missing;
  for (const std::string_view key : required) {
    if (!value.contains(std::string(key)))
      missing += (missing.empty() ? "" : ", ") + pointer + "/" + escapeKey(key);
  }
  if (!missing.empty())
    return Error{where + ": " + missing, InputFault::MissingKey};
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
  if (seconds && *seconds > kMaxSeconds)
    return fault(InputFault::TooLate);
  return seconds;
}

Result<std::int64_t> JsonField::wholeNumber() const {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The parser keeps a positive integer as unsigned, a negative one as
  // signed, and one beyond 64 bits either way as a float.
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax))
      return fault(InputFault::OutOfRange);
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer())
    return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // A float that is whole is an integer the parser could not keep: out of
    // range, since every whole number within 64 bits is kept as an integer.
    return fault(std::isfinite(number) && number == std::floor(number)
                     ? InputFault::OutOfRange
                     : InputFault::NotAWholeNumber);
  }
  return fault(InputFault::NotAWholeNumber);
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

Result<std::string> JsonField::xmlText() const {
  Result<std::string> text = string();
  if (!text)
    return text;
  std::optional<char32_t> bad;
  forEachCodePoint(*text, [&bad](char32_t c) {
    if (isXMLCharacter(c))
      return true;
    bad = c;
    return false;
  });
  if (bad)
    return fault(InputFault::NotXMLCharacter, codePointText(*bad));
  return text;
}

Result<std::string> JsonField::logText() const {
  Result<std::string> text = string();
  if (!text)
    return text;
  std::optional<char32_t> bad;
  forEachCodePoint(*text, [&bad](char32_t c) {
    if (!isShownEscaped(c))
      return true;
    bad = c;
    return false;
  });
  if (bad)
    return fault(InputFault::ControlCharacter, codePointText(*bad));
  return text;
}

std::optional<Error> utf16Fault(std::string_view text, const std::string& where) {
  if (text.size() < 2)
    return std::nullopt;
  const bool mark =
      (text[0] == '\xFF' && text[1] == '\xFE') || (text[0] == '\xFE' && text[1] == '\xFF');
  if (mark || text[0] == '\0' || text[1] == '\0')
    return Error{where, InputFault::NotUTF8};
  return std::nullopt;
}

Result<nlohmann::json> parseJson(std::string_view text, const std::string& where) {
  StrictBuilder builder;
  try {
    if (nlohmann::json::sax_parse(text, &builder))
      return std::move(builder.root);
  } catch (const nlohmann::json::exception&) {
    // The parser reports through the builder; this is for what it throws
    // all the same.
    return Error{where, InputFault::Malformed};
  }
  switch (builder.failure) {
    case StrictBuilder::Failure::DuplicateKey:
      return Error{where + ": " + pointerOrRoot(builder.failedAt), InputFault::DuplicateKey};
    case StrictBuilder::Failure::OutOfRange:
      return Error{where + ": " + pointerOrRoot(builder.failedAt), InputFault::OutOfRange};
    case StrictBuilder::Failure::TooDeep:
      return Error{where + ": " + pointerOrRoot(builder.failedAt), InputFault::TooDeep};
    case StrictBuilder::Failure::Syntax:
      break;
    case StrictBuilder::Failure::None:
    case StrictBuilder::Failure::Other:
      return Error{where, InputFault::Malformed};
  }
  // The position counts from 1 and points at, or just past, the fault.
  const std::size_t at = builder.failedByte == 0 ? 0 : builder.failedByte - 1;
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
