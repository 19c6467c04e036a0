// The names file as seatcast-web has it (formats/names_file.h): read at
// start, then watched for changes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "names_file.h"
#include "result.h"

// The names in the file at `path`, or why they cannot be had.
Result<Names> readNames(const std::filesystem::path& path);

// Reads the file again whenever its bytes change, looking every `every`,
// on a thread of its own: `onNames` gets the new names, or the
// fault (then the old names stay). Stops when destroyed.
class NamesWatcher {
 public:
  using OnNames = std::function<void(Result<Names>)>;
  NamesWatcher(std::filesystem::path path, OnNames onNames,
               std::chrono::milliseconds every = std::chrono::seconds(2));

 private:
  std::jthread thread_;
};
