/*
 * Turns JSON text into a map from identifier to person, stopping at the first fault; UTF-16 is
 * tested first, since parsing would call it bad JSON.
 */
#include "names_file.h"

#include <charconv>

#include "input_fault.h"
#include "json_fields.h"

Result<Names> parseNames(std::string_view text, const std::string& where) {
  if (auto fault = utf16Fault(text, where))
    return *fault;
  Result<nlohmann::json> parsed = parseJson(text, where);
  if (!parsed)
    return parsed.error();
  const JsonField root{*parsed, where, ""};
  if (!parsed->is_object())
    return root.fault(InputFault::NotAnObject);
  Names names;
  for (const auto& [key, value] : parsed->items()) {
    const JsonField person = root.member(key);
    std::int64_t id = 0;
    const auto [rest, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    // from_chars stops at the first character it cannot use: "12a" gives 12 with rest at "a", so
    // the whole key must be consumed.
    if (key.empty() || error != std::errc() || rest != key.data() + key.size())
      return person.fault(InputFault::NotAWholeNumber);
    // Guards the member() calls below, whose at() throws when the key is missing.
    if (auto fault = person.checkObject({"name", "role"}, {"name"}))
      return *fault;
    Person entry;
    if (auto fault = take(person.member("name").logText(), entry.name))
      return *fault;
    if (entry.name.empty())
      return person.member("name").fault(InputFault::EmptyText);
    if (value.contains("role")) {
      if (auto fault = take(person.member("role").logText(), entry.role))
        return *fault;
    }
    names.emplace(id, std::move(entry));
  }
  return names;
}
