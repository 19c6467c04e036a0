#include "feed.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "input_fault.h"
#include "lines.h"
#include "log.h"
#include "platform.h"
#include "visible.h"

namespace {

// The room a line keeps between lines: a few lists of a hundred seats.
constexpr std::size_t kKeptLineBytes = 64 * 1024;

std::string seatsText(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " seat" : " seats");
}

// How the log names an input, once it is applied to `source`: a failure by
// its text; a list, or changes to it, by how many seats it has then.
std::string acceptedText(bool failure, std::optional<std::size_t> changes,
                         const LiveSource& source) {
  if (failure)
    return "failed the source: " + source.failure().value_or("");
  const std::string seats = seatsText(source.speakers().size());
  if (!changes)
    return "set the list: " + seats;
  return "changed the list (" + std::to_string(*changes) +
         (*changes == 1 ? " change" : " changes") + "): " + seats;
}

}  // namespace

std::optional<Error> feedInput(const JsonField& field, LiveSource& source, DocumentSizes& sizes,
                               const std::string& who) {
  if (!field.value.is_object())
    return field.fault(InputFault::NotAnObject);
  if (auto fault = field.checkObject(kSourceInputKeys, {}))
    return fault;
  const auto kinds = std::count_if(std::begin(kSourceInputKeys), std::end(kSourceInputKeys),
                                   [&](std::string_view key) { return field.value.contains(key); });
  if (kinds != 1)
    return field.fault(ListFault::OneKindOfInput);
  Result<SourceInput> input = readSourceInput(field, source.speakers(), Repeats::Refused);
  if (!input)
    return input.error();
  return applyInput(field, std::move(*input), nlohmann::ordered_json(field.value), source, sizes,
                    who);
}

std::optional<Error> applyInput(const JsonField& at, SourceInput input,
                                nlohmann::ordered_json asWritten, LiveSource& source,
                                DocumentSizes& sizes, const std::string& who) {
  std::shared_ptr<PreparedDocuments> prepared;
  if (!input.error) {
    Result<PreparedDocuments> checked = sizes.check(at, input.speakers);
    if (!checked)
      return checked.error();
    if (input.speakers.size() > kMostLiveSeats)
      return at.fault(ListFault::TooManySeats,
                      "the list would hold " + std::to_string(input.speakers.size()) + " seats");
    prepared = std::make_shared<PreparedDocuments>(std::move(*checked));
  }
  // A list is kept in the record's own order of keys.
  if (asWritten.contains("speakers"))
    asWritten["speakers"] = speakersJson(input.speakers);
  const bool failure = input.error.has_value();
  std::optional<std::size_t> changes;
  if (asWritten.contains("changes"))
    changes = asWritten["changes"].size();
  source.set(std::move(input), std::move(asWritten), true, std::move(prepared));
  logLine("🎛️ " + who + " " + acceptedText(failure, changes, source));
  return std::nullopt;
}

void readFeed(std::istream& in, const std::string& name, LiveSource& source) {
  DocumentSizes sizes;
  std::string line;
  for (std::size_t number = 1;; ++number) {
    // A line at most kLongestFeedLine long; the rest of a longer one is
    // passed over, so that no input can take the memory.
    const LineRead read = readLine(in, line, kLongestFeedLine);
    if (read == LineRead::End)
      break;
    const std::string where = name + ":" + std::to_string(number);
    if (read == LineRead::TooLong) {
      logLine("⚠️ " + where + ": longer than " + std::to_string(kLongestFeedLine) +
              " bytes: passed over");
    } else {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      if (line.find_first_not_of(" \t") != std::string::npos) {
        const Result<nlohmann::json> parsed = parseJson(line, where);
        std::optional<Error> fault =
            parsed ? feedInput(JsonField{*parsed, where, ""}, source, sizes, where)
                   : parsed.error();
        // A fault names the place by the line's own keys, which may hold
        // what a terminal obeys; a text that is taken in holds none
        // (logText()).
        if (fault)
          logLine("⚠️ " + visibleText(describe(*fault), Layout::Escape));
      }
    }
    // A long line's room is given back: the feed holds only what it reads.
    if (line.capacity() > kKeptLineBytes)
      std::string().swap(line);
  }
  logLine("🎛️ " + name + ": end of input; the last list stands");
}
