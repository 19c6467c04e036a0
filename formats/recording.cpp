/*
 * Turns frames into JSON Lines text and back. recordingLine writes one frame as one line.
 * parseRecording goes the other way: it checks the encoding of the whole text, cuts it into lines
 * and hands each line that isn't blank to parseLine, then compares times between neighbours, which
 * a single line can't show. The first fault ends the parse and is returned in place of the frames
 * read so far.
 */
#include "recording.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base64.h"
#include "json_fields.h"

std::string recordingLine(const RecordedFrame& frame) {
  // Rounded to the microsecond, the shortest form of the number is short.
  const double t = std::round(frame.t * 1e6) / 1e6;
  // In this order, for people reading the file.
  const nlohmann::ordered_json line = {
      {"t", t}, {"type", frame.type}, {"payload", toBase64(frame.payload)}};
  // dump() without an indent keeps the object on one line and Base64 holds no line breaks, so the
  // one added here is the only one; parseRecording splits on it.
  return line.dump() + "\n";
}

namespace {

Result<RecordedFrame> parseLine(std::string_view text, const std::string& where) {
  Result<nlohmann::json> parsed = parseJson(text, where);
  if (!parsed)
    return parsed.error();
  const JsonField line{*parsed, where, ""};
  // Transport faults are steps of a scenario; a recording's frames are what
  // a client once received, so there is nothing to disturb.
  if (parsed->is_object() && parsed->contains("fault"))
    return line.member("fault").fault(InputFault::ScenarioOnly);
  if (auto fault = line.checkObject({"t", "type", "payload"}, {"t", "type", "payload"}))
    return *fault;
  RecordedFrame frame;
  const Result<double> t = line.member("t").seconds();
  if (!t)
    return t.error();
  frame.t = *t;
  const JsonField typeField = line.member("type");
  const Result<std::int64_t> type = typeField.wholeNumber();
  if (!type)
    return type.error();
  // Checked while still 64 bits wide: after the cast, 4294967296 would pass as type 0 and -1 as
  // type 4294967295.
  if (*type < 0 || *type > std::numeric_limits<std::uint32_t>::max())
    return typeField.fault(InputFault::OutOfRange);
  frame.type = static_cast<std::uint32_t>(*type);
  const JsonField payloadField = line.member("payload");
  const Result<std::string> text64 = payloadField.string();
  if (!text64)
    return text64.error();
  // Only the Base64 is judged here. The decoded bytes are kept as they are, with no look at the
  // byte-order mark or the length.
  std::optional<std::string> payload = fromBase64(*text64);
  if (!payload)
    return payloadField.fault(InputFault::BadBase64);
  frame.payload = std::move(*payload);
  return frame;
}

}  // namespace

Result<std::vector<RecordedFrame>> parseRecording(std::string_view text, const std::string& name) {
  if (auto fault = utf16Fault(text, name))
    return *fault;
  std::vector<RecordedFrame> frames;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    // Counted before blank lines are skipped, so that a fault names the line number an editor
    // shows.
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line break gives npos; npos + 1 would wrap to 0, remove nothing and
    // repeat that line for ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // For files with CRLF line ends. It comes before the blank test, which skips spaces and tabs
    // but not a carriage return.
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos)
      continue;
    const std::string where = name + ": line " + std::to_string(lineNumber);
    Result<RecordedFrame> frame = parseLine(line, where);
    if (!frame)
      return frame.error();
    // Equal times pass: 1.5 after 1.5 is kept, 1.4 after 1.5 is a fault.
    if (!frames.empty() && frame->t < frames.back().t)
      return Error{where + ": /t", InputFault::OutOfOrder};
    frames.push_back(std::move(*frame));
  }
  // Reached by an empty text and by one of blank lines alone, so a caller that gets frames has at
  // least one.
  if (frames.empty())
    return Error{name, InputFault::Empty};
  return frames;
}
