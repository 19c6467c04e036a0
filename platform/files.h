// Reading the files a user gives (scenarios, recordings, names, tokens):
// whole, with the system's own reason when they cannot be read.
#pragma once

#include <filesystem>
#include <string>

#include "result.h"

// The bytes of the file at `path`, or {"read PATH", why} (no such file,
// permission denied, a folder, ...).
Result<std::string> readFile(const std::filesystem::path& path);
