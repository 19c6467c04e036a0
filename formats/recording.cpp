#include "recording.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base64.h"
#include "json_fields.h"

std::string recordingLine(const RecordedFrame& frame) {
  // Rounded to the microsecond, the shortest form of the number is short.
  const double t = std::round(frame.t * 1e6) / 1e6;
  // In this order, for people reading the file.
  const nlohmann::ordered_json line = {
      {"t", t}, {"type", frame.type}, {"payload", toBase64(frame.payload)}};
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
  if (*type < 0 || *type > std::numeric_limits<std::uint32_t>::max())
    return typeField.fault(InputFault::OutOfRange);
  frame.type = static_cast<std::uint32_t>(*type);
  const JsonField payloadField = line.member("payload");
  const Result<std::string> text64 = payloadField.string();
  if (!text64)
    return text64.error();
  std::optional<std::string> payload = fromBase64(*text64);
  if (!payload)
    return payloadField.fault(InputFault::BadBase64);
  frame.payload = std::move(*payload);
  return frame;
}

}  // namespace

RecordingReader::RecordingReader(std::istream& in, std::string name)
    : in_(in), name_(std::move(name)) {}

Result<std::optional<RecordedFrame>> RecordingReader::next() {
  while (std::getline(in_, line_)) {
    ++lineNumber_;
    unterminated_ = in_.eof();
    if (lineNumber_ == 1) {
      // The file's first bytes tell UTF-16 (a byte-order mark, or a zero
      // byte in the first two); a first line shorter than that has its line
      // break after it.
      if (auto fault = utf16Fault(line_.size() >= 2 || unterminated_ ? line_ : line_ + "\n", name_))
        return *fault;
    }
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos)
      continue;
    const std::string where = name_ + ": line " + std::to_string(lineNumber_);
    Result<RecordedFrame> frame = parseLine(line, where);
    if (!frame)
      return frame.error();
    if (frames_ > 0 && frame->t < lastT_)
      return Error{where + ": /t", InputFault::OutOfOrder};
    ++frames_;
    lastT_ = frame->t;
    return std::optional<RecordedFrame>(std::move(*frame));
  }
  if (frames_ == 0)
    return Error{name_, InputFault::Empty};
  return std::optional<RecordedFrame>();
}

Result<std::vector<RecordedFrame>> parseRecording(std::string_view text, const std::string& name) {
  std::istringstream in{std::string(text)};
  RecordingReader reader(in, name);
  std::vector<RecordedFrame> frames;
  for (;;) {
    Result<std::optional<RecordedFrame>> frame = reader.next();
    if (!frame)
      return frame.error();
    if (!*frame)
      return frames;
    frames.push_back(std::move(**frame));
  }
}
