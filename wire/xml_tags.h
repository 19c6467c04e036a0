// Reading the notification documents just well enough for a client: their
// start tags in order, and the values of their attributes. Not an XML
// parser: it knows the documents' one-line form (docs/protocol.md) and
// nothing of comments, CDATA or nested quotes. Every scan is linear in the
// document's size, whatever the document holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class StartTags {
 public:
  // `xml` must outlive the reader.
  explicit StartTags(std::string_view xml) : xml_(xml) {}

  // Moves to the next start tag (an empty-element tag counts; the XML
  // declaration and end tags do not); false when there is none.
  bool next();
  // Moves to the next start tag named `name`; false when there is none.
  bool next(std::string_view name);

  // The current tag's name.
  std::string_view name() const;
  // The current tag's attribute `name`, its character references decoded;
  // nothing when the tag has none of that name.
  std::optional<std::string> attribute(std::string_view name) const;
  // The current tag's attribute `name` as a decimal integer (a minus sign allowed,
  // nothing else around it); nothing when the tag has none of that name or
  // its value is not such an integer that fits.
  std::optional<std::int64_t> integerAttribute(std::string_view name) const;

 private:
  std::string_view xml_;
  std::string_view tag_;  // between < and >
  std::size_t at_ = 0;
};

// An attribute value with the five named entities (&amp; &lt; &gt; &quot;
// &apos;) and numeric character references (&#9; &#x1b;) turned back into
// characters, a reference to a surrogate in its 3-byte form; anything else
// that starts with & stays as it is.
std::string decodeAttribute(std::string_view value);
