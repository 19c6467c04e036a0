// A recording (docs/recording.md) taken into a record keeper, one frame at
// a time: the recording may be as long as a meeting, and only the record is
// kept.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "record.h"
#include "result.h"

// Takes every frame of the recording at `path` into `keeper`. What a reader
// should be told goes to `note`, with its place ("meeting.jsonl: line 7: a
// frame of unknown message type 9: skipped"): frames skipped, a clock set
// back, and a last line cut short (by a writer that stopped mid-line),
// which is skipped. Fails when the file cannot be read (the system's
// reason) or is not a recording (an InputFault naming the line).
std::optional<Error> readRecording(const std::filesystem::path& path, RecordKeeper& keeper,
                                   const std::function<void(const std::string&)>& note);
