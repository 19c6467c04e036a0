// The names people read: a file that maps a seat's identifier to the name
// and role of who sits there, which the board and the overlay show beside
// the seat's own name:
//   {"3539": {"name": "Ada Byron", "role": "Rapporteur"},
//    "4120": {"name": "Grace Hopper"}}
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "result.h"

struct Person {
  std::string name;
  std::string role;  // empty when none is given
  bool operator==(const Person&) const = default;
};
using Names = std::map<std::int64_t, Person>;

// The names in `text`, checked as every file of ours is: each key a seat's
// identifier (a whole number within signed 64 bits), each value an object
// with a "name" (not empty) and an optional "role", texts with no control
// character. A fault names `where`, the JSON pointer and what is wrong
// ("names.json: /3539/name: missing").
Result<Names> parseNames(std::string_view text, const std::string& where);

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
