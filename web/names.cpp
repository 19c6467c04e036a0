#include "names.h"

#include <charconv>
#include <condition_variable>
#include <mutex>

#include "files.h"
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
    if (key.empty() || error != std::errc() || rest != key.data() + key.size())
      return person.fault(InputFault::NotAWholeNumber);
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

namespace {

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> contentsOf(const std::filesystem::path& path) {
  Result<std::string> text = readFile(path);
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

}  // namespace

Result<Names> readNames(const std::filesystem::path& path) {
  Result<std::string> text = readFile(path);
  if (!text)
    return text.error();
  return parseNames(*text, path.string());
}

// The file as it is now is the one the caller has read: a change from here
// on is read, however soon it comes. Its bytes are compared, not its time:
// a file system whose times are coarse (FAT's are 2 s) would hide an edit,
// and a names file is small.
NamesWatcher::NamesWatcher(std::filesystem::path path, OnNames onNames,
                           std::chrono::milliseconds every)
    : thread_([path, onNames = std::move(onNames), every,
               seen = contentsOf(path)](std::stop_token stop) mutable {
        std::mutex sleeping;
        std::condition_variable_any woken;
        for (;;) {
          std::unique_lock asleep(sleeping);
          woken.wait_for(asleep, stop, every, [] { return false; });
          if (stop.stop_requested())
            return;
          asleep.unlock();
          Result<std::string> now = readFile(path);
          std::optional<std::string> contents;
          if (now)
            contents = *now;
          if (contents == seen)
            continue;
          seen = std::move(contents);
          onNames(now ? parseNames(*seen, path.string()) : Result<Names>(now.error()));
        }
      }) {}
