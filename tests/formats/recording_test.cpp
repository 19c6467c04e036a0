/*
 * Checks the Base64 codec and the recording format that uses it: one JSON object to a line, with a
 * time, a type and a Base64 payload. Frames written by recordingLine() come back through
 * parseRecording(), which takes a whole text, or RecordingReader, which takes a stream and gives
 * one line's frame per call. An error is checked in two halves: its operation holds the place, its
 * code the InputFault. Payloads are raw bytes that may include zeros, so their strings are built
 * with explicit lengths.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base64.h"
#include "input_fault.h"
#include "recording.h"

TEST(Base64, EncodesAndDecodesTheTestVectorsOfTheStandard) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [bytes, text] : vectors) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(toBase64(bytes), text);
    EXPECT_EQ(fromBase64(text), bytes);
  }
  std::string every;
  // An int can reach 256 and end the loop, where an unsigned char would wrap to 0.
  for (int b = 0; b < 256; ++b)
    every += static_cast<char>(b);
  EXPECT_EQ(fromBase64(toBase64(every)), every);
}

TEST(Base64, RefusesAnythingButTheOneCanonicalForm) {
  // Zh== and Zm9= have the right length and padding, but the bits left over are not zero: h is 33,
  // binary 100001, of which the byte takes just the top two bits, while the g of Zg== is 32,
  // binary 100000. Accepting both would give one byte two spellings.
  for (const char* text :
       {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zm 9v", "Zm9v\n", "Zg==Zg==", "Zh==", "Zm9=", "=Zm9"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(fromBase64(text));
  }
}

TEST(Recording, LinesReadBackAsTheFramesTheyWereWrittenFrom) {
  const std::vector<RecordedFrame> frames{
      {0, 5, std::string("\xFF\xFE\x41\x00", 4)},
      {4.999871, 3, std::string("\xFF\xFE", 2)},
      {10.5, 7,
       std::string("\xFF\xFE\x00\xD8\x00\xDC\x80", 7)},  // odd, surrogates: kept as they are
  };
  std::string text;
  for (const RecordedFrame& frame : frames)
    text += recordingLine(frame);
  // Pins the written form, which a round trip alone would not: time 0 is written as 0.0, and the
  // bytes FF FE 41 00 as //5BAA==.
  EXPECT_EQ(recordingLine(frames[0]), "{\"t\":0.0,\"type\":5,\"payload\":\"//5BAA==\"}\n");
  // The extra line break leaves a blank line at the end, which must become neither a frame nor a
  // fault.
  const auto read = parseRecording(text + "\n", "rec.jsonl");
  ASSERT_TRUE(read) << read.error().operation;
  EXPECT_EQ(*read, frames);
}

TEST(Recording, EachFaultNamesTheLineTheValueAndWhatIsWrong) {
  const std::string good = R"({"t":0,"type":5,"payload":"//5BAA=="})";
  struct Case {
    std::string second;  // the line after a good one
    std::string where;
    InputFault fault;
  };
  const Case cases[] = {
      {"not json", "rec.jsonl: line 2: column 2", InputFault::Malformed},
      {R"({"t":1,"type":5,"pay)", "rec.jsonl: line 2", InputFault::Truncated},
      {R"({"t":1,"type":5,"payload":"//5BAA==","x":1})", "rec.jsonl: line 2: /x",
       InputFault::UnknownKey},
      {R"({"t":1,"payload":"//5BAA=="})", "rec.jsonl: line 2: /type", InputFault::MissingKey},
      {R"({"t":"1","type":5,"payload":"//5BAA=="})", "rec.jsonl: line 2: /t",
       InputFault::NotANumber},
      {R"({"t":1,"type":5.5,"payload":"//5BAA=="})", "rec.jsonl: line 2: /type",
       InputFault::NotAWholeNumber},
      {R"({"t":1,"type":-5,"payload":"//5BAA=="})", "rec.jsonl: line 2: /type",
       InputFault::OutOfRange},
      {R"({"t":1,"type":5,"payload":7})", "rec.jsonl: line 2: /payload", InputFault::NotAString},
      {R"({"t":1,"type":5,"payload":"//5BA"})", "rec.jsonl: line 2: /payload",
       InputFault::BadBase64},
      {R"({"t":-1,"type":5,"payload":"//5BAA=="})", "rec.jsonl: line 2: /t",
       InputFault::OutOfRange},
      {R"([1,2])", "rec.jsonl: line 2: /", InputFault::NotAnObject},
      {R"({"t":1e400,"type":5,"payload":"//5BAA=="})", "rec.jsonl: line 2: /t",
       InputFault::OutOfRange},
      {R"({"t":1e10,"type":5,"payload":"//5BAA=="})", "rec.jsonl: line 2: /t", InputFault::TooLate},
      {R"({"t":1,"type":5,"type":3,"payload":"//5BAA=="})", "rec.jsonl: line 2: /type",
       InputFault::DuplicateKey},
      {R"({"t":1,"type":18446744073709551615,"payload":"//5BAA=="})", "rec.jsonl: line 2: /type",
       InputFault::OutOfRange},
      {R"({"t":1,"fault":"split","frames":2})", "rec.jsonl: line 2: /fault",
       InputFault::ScenarioOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    const auto read = parseRecording(good + "\n" + c.second + "\n", "rec.jsonl");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().operation, c.where);
    EXPECT_EQ(read.error().code, make_error_code(c.fault));
  }
  // A file with nothing to play, and one in UTF-16.
  for (const auto& [text, fault] : {std::pair<std::string, InputFault>{"", InputFault::Empty},
                                    {"\n  \n", InputFault::Empty},
                                    {std::string("\xFF\xFE{\0", 4), InputFault::NotUTF8}}) {
    SCOPED_TRACE(text);
    const auto read = parseRecording(text, "rec.jsonl");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().operation, "rec.jsonl");
    EXPECT_EQ(read.error().code, make_error_code(fault));
  }
  // Time must not run backwards.
  const auto backwards = parseRecording(R"({"t":2,"type":5,"payload":"//4="})"
                                        "\n"
                                        R"({"t":1,"type":5,"payload":"//4="})",
                                        "rec.jsonl");
  ASSERT_FALSE(backwards);
  // Both lines are valid alone; the fault is that 1 follows 2, and it is put on the later line.
  EXPECT_EQ(backwards.error().operation, "rec.jsonl: line 2: /t");
  EXPECT_EQ(backwards.error().code, make_error_code(InputFault::OutOfOrder));
}

// Read a line at a time: each frame with its line number, blank lines
// passed over, and a last line with no line break told apart, which is what
// a writer that stopped mid-line leaves.
TEST(Recording, AReaderTakesOneLineAtATimeAndTellsAnUnterminatedEnd) {
  std::istringstream in(R"({"t":0,"type":5,"payload":"//4="})"
                        "\r\n\n"
                        R"({"t":1.5,"type":3,"payload":"//5BAA=="})"
                        "\n"
                        R"({"t":2,"type":5,"payl)");
  RecordingReader reader(in, "rec.jsonl");
  auto first = reader.next();
  // The answer has two layers: the outer one fails on a fault, the inner one is empty at the end
  // of the input. Both are tested before ** reaches the frame.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (RecordedFrame{0, 5, std::string("\xFF\xFE", 2)}));
  EXPECT_EQ(reader.lineNumber(), 1u);
  auto second = reader.next();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->t, 1.5);
  EXPECT_EQ(reader.lineNumber(), 3u);
  EXPECT_FALSE(reader.atUnterminatedEnd());
  auto cut = reader.next();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().operation, "rec.jsonl: line 4");
  EXPECT_EQ(cut.error().code, make_error_code(InputFault::Truncated));
  // Truncated alone does not show that the writer stopped here: the table above gets the same code
  // for a cut line that does have its line break. This flag tells the two apart.
  EXPECT_TRUE(reader.atUnterminatedEnd());

  std::istringstream whole(R"({"t":0,"type":5,"payload":"//4="})"
                           "\n");
  RecordingReader complete(whole, "rec.jsonl");
  ASSERT_TRUE(complete.next());
  auto end = complete.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

// The lines recordingLine() writes are read on a short path; any other form
// of the same JSON gives the same frame, and a fault on that path is named
// as the general reader names it.
TEST(Recording, ACanonicalLineAndAnyOtherFormOfItReadTheSame) {
  const RecordedFrame frame{1.25e-4, 4294967295u, std::string("\xFF\xFE\x41\x00\xB0\x02", 6)};
  const std::string canonical = recordingLine(frame);
  ASSERT_EQ(canonical, "{\"t\":0.000125,\"type\":4294967295,\"payload\":\"//5BALAC\"}\n");
  // The second form changes the key order and uses an exponent; the third adds spaces and escapes
  // the slashes. Neither ends in a line break, so a complete last line is accepted without one.
  for (const std::string& line :
       {canonical, std::string(R"({"payload":"//5BALAC","type":4294967295,"t":1.25e-4})"),
        std::string(R"( { "t" : 0.000125 , "type" : 4294967295, "payload" : "\/\/5BALAC" } )")}) {
    SCOPED_TRACE(line);
    const auto read = parseRecording(line, "rec.jsonl");
    ASSERT_TRUE(read) << read.error().operation;
    EXPECT_EQ(read->at(0), frame);
  }
  struct Case {
    const char* line;
    const char* where;
    InputFault fault;
  };
  // 4294967296 is one past the type that reads back above. Columns count from 1: in {"t":01 the
  // digit after the leading zero is character 7, and the x after the closing brace is character
  // 34.
  const Case cases[] = {
      {R"({"t":1e400,"type":5,"payload":"//4="})", "rec.jsonl: line 1: /t", InputFault::OutOfRange},
      {R"({"t":31536001,"type":5,"payload":"//4="})", "rec.jsonl: line 1: /t", InputFault::TooLate},
      {R"({"t":1,"type":4294967296,"payload":"//4="})", "rec.jsonl: line 1: /type",
       InputFault::OutOfRange},
      {R"({"t":1,"type":5,"payload":"//4"})", "rec.jsonl: line 1: /payload", InputFault::BadBase64},
      {R"({"t":01,"type":5,"payload":"//4="})", "rec.jsonl: line 1: column 7",
       InputFault::Malformed},
      {R"({"t":1,"type":5,"payload":"//4="}x)", "rec.jsonl: line 1: column 34",
       InputFault::Malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto read = parseRecording(c.line, "rec.jsonl");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().operation, c.where);
    EXPECT_EQ(read.error().code, make_error_code(c.fault));
  }
}
