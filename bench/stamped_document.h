// The stand-in document of the benchmarks: as long as one of seatcast's, and
// stamped like them, so that a receiver measures its delay from the stamp.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform.h"
#include "time_stamp.h"

// A document whose root element `root` carries a TimeStamp taken now, padded
// with blanks to `characters` characters (seatcast's are 662 for a seat,
// 568 or 338 for a discussion); UTF-8, to be encoded as the documents are.
inline std::string stampedDocument(const char* root, std::size_t characters) {
  const auto now = std::chrono::system_clock::now();
  std::string text = std::string(R"(<?xml version="1.0" encoding="utf-8"?><)") + root +
                     " TimeStamp=\"" + formatTimeStamp(now, utcOffset(now)) + "\"";
  text.resize(characters, ' ');
  return text;
}
