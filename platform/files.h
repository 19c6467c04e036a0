// Reading the files a user gives (scenarios, recordings, names, tokens),
// with the system's own reason when they cannot be read, and writing the
// files a tool makes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

// What a file given by a user must be to be read.
struct FileRules {
  // The most it may hold; a larger file is refused, and no more than this
  // is ever read of it, however it grows meanwhile.
  std::size_t maxBytes = 0;
  // A secret (a token): refused where users beyond its owner and its group
  // may read it, or beyond its owner may change it (POSIX; on Windows the
  // folder's access rights decide, which are not looked at here).
  bool secret = false;
};

// The bytes of the regular file at `path`, or {"read PATH", why}: no such
// file, permission denied, a folder, and without a code of the system's a
// FIFO, a device or a socket ("read PATH: a FIFO, not a regular file"), a
// file over rules.maxBytes, a secret others may read. The file is opened so
// that nothing waits on it: a FIFO with no writer, a terminal or a device
// that never ends is refused at once, never read from.
Result<std::string> readFile(const std::filesystem::path& path, const FileRules& rules);

// The file at `path` opened for reading a part at a time, or {"read PATH",
// why} as readFile() names it.
Result<std::unique_ptr<std::istream>> openFile(const std::filesystem::path& path);

// Writes `content` to the file at `path` whole or not at all: into a new
// file beside it, which then takes its name, so that a reader never sees
// half a file. Nothing, or {"write PATH", why}.
std::optional<Error> replaceFile(const std::filesystem::path& path, std::string_view content);

// `path` as the log and the messages print it: UTF-8 on every system (on
// Windows a path is UTF-16, and one made from a command line's text came
// from the ANSI code page).
std::string pathText(const std::filesystem::path& path);
