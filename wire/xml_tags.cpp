/*
 * Walks a string of XML from start tag to start tag and decodes attribute values on demand.
 * StartTags::next() moves a cursor and keeps a view of the current tag, which name(), attribute()
 * and integerAttribute() then read without moving on. Those three describe a start tag only after
 * next() has returned true, since a failed call may leave a skipped end tag in that view.
 */
#include "xml_tags.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "utf16.h"

namespace {

// The longest reference decodeAttribute knows, "&#x10FFFF;" and the like,
// with room to spare: a ';' further away ends no reference, so a value of
// many '&' costs a few steps each, never a scan to its end.
constexpr std::size_t kLongestReference = 12;

}  // namespace

bool StartTags::next() {
  for (;;) {
    const std::size_t open = xml_.find('<', at_);
    if (open == std::string_view::npos)
      return false;
    const std::size_t close = xml_.find('>', open);
    if (close == std::string_view::npos)
      return false;
    tag_ = xml_.substr(open + 1, close - open - 1);
    at_ = close + 1;
    // The empty check must come first, because front() on the tag of "<>" would be undefined.
    if (!tag_.empty() && tag_.front() != '/' && tag_.front() != '?' && tag_.front() != '!')
      return true;
  }
}

bool StartTags::next(std::string_view wanted) {
  while (next()) {
    if (name() == wanted)
      return true;
  }
  return false;
}

std::string_view StartTags::name() const {
  // Stopping at '/' makes "br/" give "br"; without a delimiter the whole tag is the name.
  return tag_.substr(0, tag_.find_first_of(" /\t\r\n"));
}

std::optional<std::string> StartTags::attribute(std::string_view wanted) const {
  // Attribute by attribute, so that a name inside another's value is never
  // taken for an attribute.
  std::size_t at = name().size();
  for (;;) {
    const std::size_t nameStart = tag_.find_first_not_of(" \t\r\n", at);
    if (nameStart == std::string_view::npos)
      return std::nullopt;
    const std::size_t equals = tag_.find('=', nameStart);
    // Ends the search at the '/' of an empty-element tag, and keeps the read of the quote below
    // within the tag.
    if (equals == std::string_view::npos || equals + 1 >= tag_.size())
      return std::nullopt;
    const char quote = tag_[equals + 1];
    if (quote != '"' && quote != '\'')
      return std::nullopt;
    const std::size_t valueEnd = tag_.find(quote, equals + 2);
    if (valueEnd == std::string_view::npos)
      return std::nullopt;
    const std::string_view attributeName = tag_.substr(nameStart, equals - nameStart);
    // For the tag a b="c", nameStart is 2, equals 3 and valueEnd 6, so the value is the 1
    // character at 5.
    if (attributeName == wanted)
      return decodeAttribute(tag_.substr(equals + 2, valueEnd - equals - 2));
    at = valueEnd + 1;
  }
}

std::optional<std::int64_t> StartTags::integerAttribute(std::string_view name) const {
  const std::optional<std::string> text = attribute(name);
  if (!text)
    return std::nullopt;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [rest, error] = std::from_chars(text->data(), end, value);
  // Text left over, as in "12px", fails just as overflow or an empty value does.
  if (error != std::errc() || rest != end)
    return std::nullopt;
  return value;
}

std::string decodeAttribute(std::string_view value) {
  static const std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  out.reserve(value.size());
  for (std::size_t at = 0; at < value.size();) {
    // The end is relative to the '&': "&amp;" gives 4, a 3-character entity and a step of 5.
    // Output is never rescanned, so "&amp;lt;" becomes "&lt;".
    const std::size_t end =
        value[at] == '&' ? value.substr(at, kLongestReference).find(';') : std::string_view::npos;
    if (end == std::string_view::npos) {
      out += value[at++];
      continue;
    }
    const std::string_view entity = value.substr(at + 1, end - 1);
    bool known = false;
    for (const auto& [name, c] : kNamed) {
      if (entity == name) {
        out += c;
        known = true;
      }
    }
    // The size check guards entity[1] against "&#;".
    if (!known && entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      const auto [rest, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // "&#x;" has no digits and "&#12a;" stops early, so both are copied unchanged.
      if (!digits.empty() && error == std::errc() && rest == digits.data() + digits.size() &&
          code <= 0x10FFFF) {
        appendUTF8(out, code);
        known = true;
      }
    }
    if (!known)
      out += value.substr(at, end + 1);  // not a reference we know: as it is
    at += end + 1;
  }
  return out;
}
