// Recordings of the stream: every frame a client received, byte for byte,
// with the time it arrived. A recording is JSON Lines, one frame a line
// (docs/recording.md):
//   {"t":5.000412,"type":5,"payload":"//48AD8AeABtAGwA..."}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

struct RecordedFrame {
  double t = 0;  // seconds since the recording's first frame
  std::uint32_t type = 0;
  std::string payload;  // as received, byte-order mark included

  bool operator==(const RecordedFrame&) const = default;
};

// The line of a recording for `frame`, line break included; `t` is written
// to the microsecond.
std::string recordingLine(const RecordedFrame& frame);

// Every frame of the recording `text`, which holds at least one. Blank lines
// are skipped. A fault names
// `name`, the line and the value, as "rec.jsonl: line 3: /t: earlier than
// the one before"; see input_fault.h for the faults.
Result<std::vector<RecordedFrame>> parseRecording(std::string_view text, const std::string& name);
