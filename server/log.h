// The program's log: one line per event on standard output.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

// Prints `line` followed by a line break, formed whole and handed to the
// output in one write the moment it is called: nothing is buffered, and lines
// printed by different threads never mix.
void logLine(std::string_view line);

// Replaces where lines go (standard output by default) and returns the
// previous sink; an empty function restores standard output. Tests use it to
// capture the log. The sink is called under the log's lock, one line at a
// time, with the line break included.
using LogSink = std::function<void(std::string_view)>;
LogSink setLogSink(LogSink sink);

// The completion handler of every task started with co_spawn. Tasks handle
// their own failures; an exception that escapes one all the same (out of
// memory) is printed here instead of leaving the I/O thread's run loop and
// ending the process.
void logTaskFailure(std::exception_ptr failure);
