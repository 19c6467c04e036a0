#include "recording.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "base64.h"
#include "json_fields.h"
#include "lines.h"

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

// A JSON number without sign: the digits of `text` from `at`, with a
// fraction and an exponent if any; its length, or 0.
std::size_t unsignedNumber(std::string_view text, std::size_t at, bool whole) {
  const auto digitsFrom = [&](std::size_t from) {
    std::size_t end = from;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
      ++end;
    return end - from;
  };
  std::size_t end = at;
  const std::size_t integer = digitsFrom(end);
  if (integer == 0 || (integer > 1 && text[at] == '0'))
    return 0;  // no digit, or a leading zero, which JSON does not allow
  end += integer;
  if (whole)
    return end - at;
  if (end < text.size() && text[end] == '.') {
    const std::size_t fraction = digitsFrom(end + 1);
    if (fraction == 0)
      return 0;
    end += 1 + fraction;
  }
  if (end < text.size() && (text[end] == 'e' || text[end] == 'E')) {
    std::size_t from = end + 1;
    if (from < text.size() && (text[from] == '+' || text[from] == '-'))
      ++from;
    const std::size_t exponent = digitsFrom(from);
    if (exponent == 0)
      return 0;
    end = from + exponent;
  }
  return end - at;
}

// A line exactly as recordingLine() writes it, read without the general
// parser, which would take most of a long recording's reading time: the
// three keys in their order, no blank, the numbers and the base64 valid.
// Nothing for any other line, which the general parser then reads, or names
// the fault of, as it would have.
std::optional<RecordedFrame> readCanonicalLine(std::string_view line) {
  constexpr std::string_view kT = R"({"t":)", kType = R"(,"type":)", kPayload = R"(,"payload":")";
  if (line.substr(0, kT.size()) != kT)
    return std::nullopt;
  std::size_t at = kT.size();
  const std::size_t tLength = unsignedNumber(line, at, false);
  if (tLength == 0)
    return std::nullopt;
  RecordedFrame frame;
  const auto [tEnd, tError] =
      std::from_chars(line.data() + at, line.data() + at + tLength, frame.t);
  if (tError != std::errc() || tEnd != line.data() + at + tLength || !std::isfinite(frame.t) ||
      frame.t > kMaxSeconds)
    return std::nullopt;
  at += tLength;
  if (line.substr(at, kType.size()) != kType)
    return std::nullopt;
  at += kType.size();
  const std::size_t typeLength = unsignedNumber(line, at, true);
  std::uint64_t type = 0;
  const auto [typeEnd, typeError] =
      std::from_chars(line.data() + at, line.data() + at + typeLength, type);
  if (typeLength == 0 || typeError != std::errc() ||
      type > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  frame.type = static_cast<std::uint32_t>(type);
  at += typeLength;
  if (line.substr(at, kPayload.size()) != kPayload || line.size() < at + kPayload.size() + 2 ||
      line.substr(line.size() - 2) != "\"}")
    return std::nullopt;
  at += kPayload.size();
  std::optional<std::string> payload = fromBase64(line.substr(at, line.size() - 2 - at));
  if (!payload)
    return std::nullopt;
  frame.payload = std::move(*payload);
  return frame;
}

Result<RecordedFrame> parseLine(std::string_view text, const std::string& name,
                                std::size_t lineNumber) {
  if (std::optional<RecordedFrame> frame = readCanonicalLine(text))
    return std::move(*frame);
  const std::string where = name + ": line " + std::to_string(lineNumber);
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
  for (;;) {
    bool terminated = false;
    const LineRead read = readLine(in_, line_, kMaxRecordingLineBytes, &terminated);
    if (read == LineRead::End)
      break;
    ++lineNumber_;
    unterminated_ = !terminated;
    if (read == LineRead::TooLong) {
      return Error{name_ + ": line " + std::to_string(lineNumber_) + ": over " +
                       std::to_string(kMaxRecordingLineBytes) +
                       " bytes, longer than any frame a client accepts",
                   {}};
    }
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
    Result<RecordedFrame> frame = parseLine(line, name_, lineNumber_);
    if (!frame)
      return frame.error();
    if (frames_ > 0 && frame->t < lastT_)
      return Error{name_ + ": line " + std::to_string(lineNumber_) + ": /t",
                   InputFault::OutOfOrder};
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
