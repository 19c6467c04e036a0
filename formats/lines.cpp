/*
 * Consumes a whole line from the stream's buffer but stores only its first maxBytes, so the next
 * call starts at a fresh line.
 */
#include "lines.h"

LineRead readLine(std::istream& in, std::string& line, std::size_t maxBytes, bool* terminated) {
  line.clear();
  if (terminated != nullptr)
    *terminated = false;
  // The stream's buffer a byte at a time: no sentry per byte, as get() has.
  std::streambuf* buffer = in.rdbuf();
  bool any = false;
  bool tooLong = false;
  for (;;) {
    const int c = buffer != nullptr ? buffer->sbumpc() : std::char_traits<char>::eof();
    if (c == std::char_traits<char>::eof()) {
      // sbumpc sets no stream state itself; failbit is added only when nothing was read, so a last
      // line without its break still counts as success.
      in.setstate(any ? std::ios::eofbit : std::ios::eofbit | std::ios::failbit);
      break;
    }
    any = true;
    if (c == '\n') {
      if (terminated != nullptr)
        *terminated = true;
      break;
    }
    if (line.size() < maxBytes)
      line.push_back(static_cast<char>(c));
    else
      tooLong = true;
  }
  if (!any)
    return LineRead::End;
  return tooLong ? LineRead::TooLong : LineRead::Line;
}
