// Text from a stream or a file made safe to print on a terminal or in a log.
// A stream can carry characters that a terminal obeys instead of showing (ESC
// starts sequences that set the title or clear the screen, BEL rings), or
// that reorder what is shown after them (a right-to-left override makes
// "abc" read "cba" up to the end of the line), and a name can hold character
// references to them. Every program shows such characters as escapes, so
// that what is on screen is always what was sent:
//   \uXXXX  a C0 control (U+0000 to U+001F), DEL, a C1 control (U+0080 to
//           U+009F), a bidirectional embedding, override or isolate
//           (U+202A to U+202E, U+2066 to U+2069) or a lone surrogate
//           (U+D800 to U+DFFF), 4 lowercase hex digits;
//   \xNN    a byte that does not start valid UTF-8;
//   \\      a backslash, so that an escape is never ambiguous.
// Everything else is written as UTF-8, unchanged.
#pragma once

#include <string>
#include <string_view>

// Whether visibleText() shows `c` as an escape, a backslash aside: every
// character listed above, tab and line feed included (which Layout::Keep
// keeps). A text of our own files that goes to a log holds none
// (json_fields.h's logText()), so that the log can carry it as it is.
bool isShownEscaped(char32_t c);

// Whether tab and line feed stay as they are (a document's layout) or are
// escaped too (a name on a line of its own).
enum class Layout { Keep, Escape };

// `text` with every character listed above escaped. `text` is UTF-8, in which
// a surrogate written as UTF-8 (ED A0 80 for U+D800, as a character
// reference to it decodes) is taken for that lone surrogate.
std::string visibleText(std::string_view text, Layout layout);

// The text of a payload (FF FE, then UTF-16LE code units) as UTF-8 in which
// a lone surrogate keeps its 3-byte form (ED A0 80 for U+D800), so that
// visibleText() shows the code unit that was sent. The byte-order mark is
// skipped if present; an odd last byte is ignored.
std::string payloadText(std::string_view payload);

// `json` (valid UTF-8, as nlohmann's dump() writes it with a replacing error
// handler) with DEL, the C1 controls and the bidirectional controls, which
// dump() writes raw, written as \u escapes: then every character that
// visibleText() escapes is an escape in the JSON text too (dump() escapes
// the C0 controls; JSON text cannot hold a lone surrogate). These bytes
// occur only inside strings, so the JSON value is the same; only its bytes
// become safe for a terminal.
std::string escapeControlsInJSON(std::string_view json);
