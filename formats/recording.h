// Recordings of the stream: every frame a client received, byte for byte,
// with the time it arrived. A recording is JSON Lines, one frame a line
// (docs/recording.md):
//   {"t":5.000412,"type":5,"payload":"//48AD8AeABtAGwA..."}
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// The most one line of a recording may hold: a frame of the largest
// payload a client accepts (16 MiB), in base64, with its keys.
inline constexpr std::size_t kMaxRecordingLineBytes = 24u << 20;
// The most a recording read whole (seatcast-play serves it from memory) may
// hold: some days of a busy meeting.
inline constexpr std::size_t kMaxRecordingBytes = 1u << 30;

struct RecordedFrame {
  double t = 0;  // seconds since the recording's first frame
  std::uint32_t type = 0;
  std::string payload;  // as received, byte-order mark included

  bool operator==(const RecordedFrame&) const = default;
};

// The line of a recording for `frame`, line break included; `t` is written
// to the microsecond.
std::string recordingLine(const RecordedFrame& frame);

// Reads a recording a line at a time, holding one frame at once however long
// the recording: for readers that go through a whole meeting once. Faults
// are those of parseRecording, named the same way, each at its line.
class RecordingReader {
 public:
  // `in` must outlive the reader; `name` names the recording in faults.
  RecordingReader(std::istream& in, std::string name);

  // The next frame, nothing once the recording has ended, or the fault of
  // the line at lineNumber(). A recording with no frame at all is Empty at
  // its end.
  Result<std::optional<RecordedFrame>> next();

  // The number of the line last read, from 1.
  std::size_t lineNumber() const { return lineNumber_; }
  // Whether the line last read is the last of the file and has no line
  // break: a line cut short by a writer that stopped is such a line.
  bool atUnterminatedEnd() const { return unterminated_; }

 private:
  std::istream& in_;
  std::string name_;
  std::string line_;
  std::size_t lineNumber_ = 0;
  std::size_t frames_ = 0;
  double lastT_ = 0;
  bool unterminated_ = false;
};

// Every frame of the recording `text`, which holds at least one. Blank lines
// are skipped. A fault names
// `name`, the line and the value, as "rec.jsonl: line 3: /t: earlier than
// the one before"; see input_fault.h for the faults.
Result<std::vector<RecordedFrame>> parseRecording(std::string_view text, const std::string& name);
