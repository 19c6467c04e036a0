// The names people read: a file that maps a seat's identifier to the name
// and role of who sits there, which seatcast-web's board and overlay and
// seatcast-report's record show beside the seat's own name:
//   {"3539": {"name": "Ada Byron", "role": "Rapporteur"},
//    "4120": {"name": "Grace Hopper"}}
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "result.h"

struct Person {
  std::string name;
  std::string role;  // empty when none is given
  bool operator==(const Person&) const = default;
};
using Names = std::map<std::int64_t, Person>;

// The most a names file may hold: 4 MiB, some 40,000 seats of long names.
inline constexpr std::size_t kMaxNamesFileBytes = 4u << 20;

// The names in `text`, checked as every file of ours is: each key a seat's
// identifier (a whole number within signed 64 bits), each value an object
// with a "name" (not empty) and an optional "role", texts with no control
// character. A fault names `where`, the JSON pointer and what is wrong
// ("names.json: /3539/name: missing").
Result<Names> parseNames(std::string_view text, const std::string& where);
