// Reading the files a user gives (scenarios, recordings, names, tokens),
// with the system's own reason when they cannot be read, and writing the
// files a tool makes.
#pragma once

#include <filesystem>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

// The bytes of the file at `path`, or {"read PATH", why} (no such file,
// permission denied, a folder, ...).
Result<std::string> readFile(const std::filesystem::path& path);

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
