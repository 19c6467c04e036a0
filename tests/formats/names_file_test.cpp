// The names file's format: what it may hold, and how each fault is named.
#include <gtest/gtest.h>

#include "names_file.h"

namespace {

// Joins the place and the code's message when a code is set; otherwise the operation already holds
// the whole text.
std::string describe(const Error& error) {
  return error.code ? error.operation + ": " + error.code.message() : error.operation;
}

}  // namespace

TEST(Names, ReadsEachSeatsPersonAndRole) {
  const Result<Names> names = parseNames(
      R"({"3539": {"name": "Ada Byron", "role": "Rapporteur"}, "-1": {"name": "Zoë Åberg"}})",
      "names.json");
  ASSERT_TRUE(names.ok()) << describe(names.error());
  // A negative key is a whole number too, and a role left out reads as an empty string, not as a
  // fault.
  EXPECT_EQ(*names, (Names{{3539, {"Ada Byron", "Rapporteur"}}, {-1, {"Zoë Åberg", ""}}}));
  EXPECT_EQ(parseNames("{}", "names.json")->size(), 0u);
}

TEST(Names, EachFaultIsNamedWithItsPlace) {
  struct Case {
    const char* text;
    const char* fault;  // what describe() says
  };
  // A row ending in a colon and a space pins the place and leaves the message open. The key of
  // twenty nines is refused like A05, since it exceeds even 18446744073709551615, the top of an
  // unsigned 64-bit integer.
  const Case cases[] = {
      {"[]", "names.json: /: not an object"},
      {"{", "names.json: "},
      {R"({"A05": {"name": "x"}})", "names.json: /A05: not a whole number"},
      {R"({"12x": {"name": "x"}})", "names.json: /12x: not a whole number"},
      {R"({"": {"name": "x"}})", "names.json: /: not a whole number"},
      {R"({"99999999999999999999": {"name": "x"}})",
       "names.json: /99999999999999999999: not a whole number"},
      {R"({"1": "Ada"})", "names.json: /1: not an object"},
      {R"({"1": {}})", "names.json: /1/name: missing"},
      {R"({"1": {"name": ""}})", "names.json: /1/name: "},
      {R"({"1": {"name": 7}})", "names.json: /1/name: not a string"},
      {R"({"1": {"name": "x", "seat": "A05"}})", "names.json: /1/seat: "},
      {R"({"1": {"name": "x\u001b[2J"}})", "names.json: /1/name: "},
      {R"({"1": {"name": "x", "role": "\u0007"}})", "names.json: /1/role: "},
      {R"({"1": {"name": "\u202egnp.exe"}})",
       "names.json: /1/name: U+202E: a control character, which a log line cannot carry"},
      {R"({"1": {"name": "x", "role": "\u2066"}})", "names.json: /1/role: U+2066: "},
      {R"({"1": {"name": "x"}, "1": {"name": "y"}})", "names.json: /1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Names> names = parseNames(c.text, "names.json");
    ASSERT_FALSE(names.ok());
    // Position 0 confines rfind to the start of the text, so a result of 0 means a matching
    // prefix.
    EXPECT_EQ(describe(names.error()).rfind(c.fault, 0), 0u) << describe(names.error());
  }
  // The length is given because a plain literal would end at its first zero byte.
  const std::string utf16("\xFF\xFE{\0}\0", 6);
  EXPECT_FALSE(parseNames(utf16, "names.json").ok());
}
