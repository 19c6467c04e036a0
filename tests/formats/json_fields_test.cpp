// The strict reading of our JSON inputs, where every format meets it: how
// deep a value may nest, what a record missing keys or holding an unknown
// one is told, and a line that may not take the memory.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "json_fields.h"
#include "lines.h"

namespace {

std::string describe(const Error& error) {
  std::string text = error.code ? error.operation + ": " + error.code.message() : error.operation;
  return error.hint.empty() ? text : text + "; " + error.hint;
}

// The peak of this process's resident memory, in KiB (Linux); 0 elsewhere.
long peakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::stol(line.substr(6));
  }
  return 0;
}

TEST(JsonDepth, OurFormatsNestDepthAndAnyDeeperIsRefusedWhereItStarts) {
  const std::string deepest = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  EXPECT_TRUE(parseJson(deepest, "in").ok());
  // A scenario's added seat, the deepest of our formats, well within it.
  EXPECT_TRUE(parseJson(R"({"steps":[{"at":0,"changes":[{"add":{"id":1}}]}]})", "s.json").ok());
  const std::string deeper = "[" + deepest + "]";
  const Result<nlohmann::json> refused = parseJson(deeper, "stdin:3");
  ASSERT_FALSE(refused.ok());
  std::string pointer;
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i)
    pointer += "/0";
  EXPECT_EQ(describe(refused.error()), "stdin:3: " + pointer + ": nested deeper than " +
                                           std::to_string(kMaxJsonDepth) +
                                           " levels, more than any of our files needs");
  const Result<nlohmann::json> inObject = parseJson(R"({"a":{"b":)" + deeper + "}}", "x");
  ASSERT_FALSE(inObject.ok());
  EXPECT_EQ(inObject.error().operation.rfind("x: /a/b/0/0", 0), 0u) << inObject.error().operation;
}

// Refused as it is read, before anything of it is built: 8 MiB of "[" (a
// body twice the control API's largest) costs no more memory than the text
// itself, where building it took some 150 bytes a bracket.
TEST(JsonDepth, AMillionsDeepValueIsRefusedWithLittleMemory) {
  const std::string brackets(8u << 20, '[');
  const long before = peakKiB();
  const Result<nlohmann::json> refused = parseJson(brackets, "stdin:1");
  const long after = peakKiB();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, InputFault::TooDeep);
  EXPECT_LT(after - before, 16 << 10) << "KiB more at the peak";
}

TEST(JsonFields, ARecordIsToldEveryKeyItMissesAndTheKeysKnownWhereOneIsNot) {
  const nlohmann::json record = nlohmann::json::parse(R"({"id":1,"name":"x"})");
  const JsonField field{record, "stdin:4", "/speakers/0"};
  const std::string_view keys[] = {"id", "name", "seatName", "micOn"};
  const std::optional<Error> missing = field.checkObject(keys, keys);
  ASSERT_TRUE(missing);
  EXPECT_EQ(describe(*missing), "stdin:4: /speakers/0/seatName, /speakers/0/micOn: missing")
      << "both at once";
  const std::string_view one[] = {"id", "name", "seatName"};
  const std::optional<Error> single = field.checkObject(one, one);
  ASSERT_TRUE(single);
  EXPECT_EQ(describe(*single), "stdin:4: /speakers/0/seatName: missing");
  const std::string_view fewer[] = {"id"};
  const std::optional<Error> unknown = field.checkObject(fewer, {});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(describe(*unknown), "stdin:4: /speakers/0/name: unknown key; the keys known here: id");
  EXPECT_EQ(unknown->code, InputFault::UnknownKey);
}

TEST(Lines, ALineIsReadUpToItsCapAndTheRestOfALongerOnePassedOver) {
  std::istringstream in("short\n" + std::string(100, 'x') + "\nlast without a break");
  std::string line;
  bool terminated = false;
  EXPECT_EQ(readLine(in, line, 10, &terminated), LineRead::Line);
  EXPECT_EQ(line, "short");
  EXPECT_TRUE(terminated);
  EXPECT_EQ(readLine(in, line, 10, &terminated), LineRead::TooLong);
  EXPECT_EQ(line, std::string(10, 'x')) << "no more than the cap is kept";
  EXPECT_EQ(readLine(in, line, 100, &terminated), LineRead::Line);
  EXPECT_EQ(line, "last without a break");
  EXPECT_FALSE(terminated);
  EXPECT_EQ(readLine(in, line, 100, &terminated), LineRead::End);
}

}  // namespace
