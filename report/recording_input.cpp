/*
 * Feeds a recording to the keeper one frame at a time and turns what the keeper says into notes
 * naming file and line. After an error the keeper still holds the frames taken before it.
 */
#include "recording_input.h"

#include <cerrno>
#include <memory>

#include "files.h"
#include "input_fault.h"
#include "recording.h"

std::optional<Error> readRecording(const std::filesystem::path& path, RecordKeeper& keeper,
                                   const std::function<void(const std::string&)>& note) {
  Result<std::unique_ptr<std::istream>> in = openFile(path);
  if (!in)
    return in.error();
  const std::string name = path.string();
  RecordingReader reader(**in, name);
  bool anyFrame = false;
  for (;;) {
    Result<std::optional<RecordedFrame>> frame = reader.next();
    // Asked before the frame is looked at: a failed read could otherwise pass for the recording's
    // end or a cut line.
    if ((*in)->bad()) {
      return Error{"read " + name,
                   std::error_code(errno != 0 ? errno : EIO, std::generic_category())};
    }
    if (!frame) {
      // Without an earlier frame, a lone unfinished line stays an error.
      if (frame.error().code == make_error_code(InputFault::Truncated) &&
          reader.atUnterminatedEnd() && anyFrame) {
        note(name + ": line " + std::to_string(reader.lineNumber()) +
             ": cut short, as a writer that stopped mid-line leaves it: skipped");
        return std::nullopt;
      }
      return frame.error();
    }
    if (!*frame)
      return std::nullopt;
    anyFrame = true;
    if (std::optional<std::string> said = keeper.take((*frame)->type, (*frame)->payload))
      note(name + ": line " + std::to_string(reader.lineNumber()) + ": " + *said);
  }
}
