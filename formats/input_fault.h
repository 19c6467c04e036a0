// What makes a file of ours (a recording, a scenario) unreadable. An Error of
// this category names the file and the place in it as its operation
// ("scenario.json: /steps/1/at"); the category's text says what is wrong
// there ("earlier than the one before").
#pragma once

#include <string>
#include <system_error>

enum class InputFault {
  Malformed = 1,  // not JSON at all
  Truncated,      // a line that ends before its JSON does
  NotAnObject,
  NotAList,
  NotANumber,
  NotAWholeNumber,
  NotABoolean,
  NotAString,
  UnknownKey,
  MissingKey,
  OutOfOrder,  // a time earlier than the one before
  OutOfRange,
  BadBase64,
  DuplicateKey,
  TooLate,           // a time beyond kMaxSeconds
  NotXMLCharacter,   // the operation names the code point, as "U+0001"
  ControlCharacter,  // in a text that goes to the log; the operation names it
  Empty,             // a file with nothing to play
  NotUTF8,           // UTF-16 text, by its byte-order mark or its zero bytes
  ScenarioOnly,      // a key that only a scenario has, such as "fault"
  EmptyText,         // a text that must say something
  TooDeep,           // JSON nested deeper than kMaxJsonDepth
};
std::error_code make_error_code(InputFault fault);
template <>
struct std::is_error_code_enum<InputFault> : std::true_type {};
