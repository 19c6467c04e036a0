#include "names.h"

#include <optional>

#include "files.h"
#include "sleep.h"

namespace {

// The file's bytes, or nothing when it cannot be read.
std::optional<std::string> contentsOf(const std::filesystem::path& path) {
  Result<std::string> text = readFile(path, {kMaxNamesFileBytes});
  if (!text)
    return std::nullopt;
  return std::move(*text);
}

}  // namespace

Result<Names> readNames(const std::filesystem::path& path) {
  Result<std::string> text = readFile(path, {kMaxNamesFileBytes});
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
        while (sleepFor(every, stop)) {
          Result<std::string> now = readFile(path, {kMaxNamesFileBytes});
          std::optional<std::string> contents;
          if (now)
            contents = *now;
          if (contents == seen)
            continue;
          seen = std::move(contents);
          onNames(now ? parseNames(*seen, path.string()) : Result<Names>(now.error()));
        }
      }) {}
