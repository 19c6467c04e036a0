// The documents as a client's XML parser reads them: Python's, which stands
// for any conforming one. A name with every kind of character must come back
// as it was, but for the characters XML cannot carry, which come back as
// U+FFFD; and the document must parse at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "documents.h"
#include "test_support.h"

namespace {

// What Python's parser makes of `payload`: the seat document's SeatData Name
// and ParticipantData LastName, or the discussion document's SeatData Name,
// as a JSON list; or its error, as text.
nlohmann::json parsedNames(const std::string& payload) {
  const auto file = std::filesystem::temp_directory_path() /
                    ("seatcast-parse-" + std::to_string(::getpid()) + ".bin");
  std::ofstream(file, std::ios::binary) << payload;
  ChildProcess python({"python3", "-c",
                       "import json, sys, xml.etree.ElementTree as ET\n"
                       "root = ET.fromstring(open(sys.argv[1], 'rb').read().decode('utf-16'))\n"
                       "names = [e.get('Name') for e in root.iter('SeatData')]\n"
                       "names += [e.get('LastName') for e in root.iter('ParticipantData')]\n"
                       "print(json.dumps(names))\n",
                       file.string()},
                      ChildProcess::Output::StandardAndError);
  std::string output;
  while (auto line = python.readLine(10s))
    output += *line;
  python.waitExit(10s);
  std::filesystem::remove(file);
  nlohmann::json names = nlohmann::json::parse(output, nullptr, false);
  return names.is_discarded() ? nlohmann::json(output) : names;
}

}  // namespace

TEST(DocumentsParsed, GiveBackEveryNameXMLCanCarryAndReplaceTheRest) {
  if (ChildProcess({"python3", "-c", "pass"}).waitExit(10s) != 0)
    GTEST_SKIP() << "python3 is not installed (tools/install-deps --examples)";
  struct Case {
    std::string name;
    std::string readBack;  // what the parser must give, UTF-8
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"tab\there", "tab\there"},
      {"line\nbreak\r\nend", "line\nbreak\r\nend"},
      {"markup <img src=x onerror=alert(1)> & \"quoted\" 'too'",
       "markup <img src=x onerror=alert(1)> & \"quoted\" 'too'"},
      {"astral \xF0\x9F\x8E\xA4 and accents \xC3\xA9",
       "astral \xF0\x9F\x8E\xA4 and accents \xC3\xA9"},
      {std::string("nul\0and\x01 esc\x1b[2J", 16),
       "nul" + fffd + "and" + fffd + " esc" + fffd + "[2J"},
      {"nonchars \xEF\xBF\xBE\xEF\xBF\xBF end", "nonchars " + fffd + fffd + " end"},
      {"broken \xFF utf-8", "broken " + fffd + " utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readBack);
    Speaker speaker{42, "Speaker", c.name, false, false, 7, true};
    EXPECT_EQ(parsedNames(generateSeatXML(speaker, true)),
              (nlohmann::json{c.readBack, c.readBack}));
    EXPECT_EQ(parsedNames(generateDiscussionXML({speaker})), nlohmann::json{c.readBack});
  }
}
