// Reading text a line at a time without letting one line take the memory:
// standard input's feed and the recordings.
#pragma once

#include <cstddef>
#include <istream>
#include <string>

enum class LineRead {
  Line,     // `line` holds it, its break left out
  TooLong,  // over the most: read to its end and dropped, `line` holds its start
  End,      // nothing was left
};

// Reads the next line of `in` into `line`, at most `maxBytes` of it; a last
// line without its break is a line too. `terminated`, if given, says
// whether the line ended with its break.
LineRead readLine(std::istream& in, std::string& line, std::size_t maxBytes,
                  bool* terminated = nullptr);
