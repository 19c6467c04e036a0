// The formats hold every name as text: a seat's name from the stream, or a
// person's from the names file, may hold markup, quotes, commas, a formula
// or a terminal's escape sequence. (The formats read back by other
// programs are checked in report_program_test.cpp.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hostile_text.h"
#include "meeting.h"
#include "output.h"

namespace {

// Seat 1, whose name is `name` as its documents carry it (escaped XML),
// speaking from 0 to 5 s, and seat 2 from 3 s to the end, open.
Report meetingWithName(const std::string& name, const Names& names = {}) {
  meeting::Meeting m;
  m.take(5, meeting::seatDocument(meeting::stamp(0), 1, name, true));
  m.list(0.001, {1});
  m.poll(3, 2, true, {1, 2});
  m.take(5, meeting::seatDocument(meeting::stamp(5), 1, name, false));
  m.list(5.001, {2});
  return makeReport(m.keeper.record(), names);
}

}  // namespace

// `document` as a payload, its "@" the table's every hostile text, code
// unit by code unit (a lone surrogate too).
std::string hostilePayload(const std::string& document) {
  std::u16string units;
  for (const char c : document) {
    if (c == '@')
      units += allHostileUnits(false);
    else
      units += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  std::string payload("\xFF\xFE", 2);
  for (const char16_t unit : units) {
    payload += static_cast<char>(unit & 0xFF);
    payload += static_cast<char>(unit >> 8);
  }
  return payload;
}

// Seat 1 named with every hostile text, speaking from 0 to 5 s.
Report meetingWithHostileName() {
  meeting::Meeting m;
  std::string list = meeting::listDocument(meeting::stamp(0.001), {1});
  list.replace(list.find("Name=\"S1\""), 9, "Name=\"@\"");
  m.keeper.take(5, hostilePayload(meeting::seatDocument(meeting::stamp(0), 1, "@", true)));
  m.keeper.take(3, hostilePayload(list));
  m.keeper.take(5, hostilePayload(meeting::seatDocument(meeting::stamp(5), 1, "@", false)));
  m.list(5.001, {});
  return makeReport(m.keeper.record(), {});
}

TEST(Output, SecondsTakeTheDigitsTheyNeed) {
  EXPECT_EQ(secondsText(0), "0");
  EXPECT_EQ(secondsText(30'000'000), "3");
  EXPECT_EQ(secondsText(125'000'000), "12.5");
  EXPECT_EQ(secondsText(12'345'678), "1.2345678");
}

TEST(Output, CSVQuotesWhatItMustAndNeverStartsAFormula) {
  const Report report = meetingWithName("=HYPERLINK(&quot;x&quot;), &quot;A&quot;");
  const std::string csv = csvInterventions(report);
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")),
            "seat,seat_name,name,role,from,to,seconds,open_start,open_end");
  EXPECT_NE(csv.find(R"(1,"'=HYPERLINK(""x""), ""A""","'=HYPERLINK(""x""), ""A""",,)"),
            std::string::npos)
      << csv;
  EXPECT_NE(csv.find(",2.001,false,true\r\n"), std::string::npos) << csv;  // seat 2, open
  const std::string totals = csvTotals(report);
  EXPECT_EQ(totals.substr(0, totals.find("\r\n")),
            "seat,seat_name,name,role,interventions,seconds,longest_seconds,share");
  EXPECT_NE(totals.find(",1,5,5,0.714184\r\n"), std::string::npos) << totals;  // 5 of 7.001 s
}

// What a terminal would obey, or that would reorder a line, reaches no
// format raw: text, CSV and HTML show it as the tools' messages do, JSON
// as escapes.
TEST(Output, NoFormatHoldsWhatATerminalWouldObey) {
  const Report report = meetingWithHostileName();
  ASSERT_EQ(report.interventions.size(), 1u);
  for (const std::string& out : {textReport(report), csvInterventions(report), csvTotals(report),
                                 htmlReport(report), jsonReport(report)}) {
    SCOPED_TRACE(out.substr(0, 400));
    std::string unix = out;
    std::erase(unix, '\r');  // CSV's line ends
    EXPECT_EQ(firstUnsafe(unix, false), "");
  }
  EXPECT_NE(textReport(report).find(allHostileShown(false)), std::string::npos);
  EXPECT_NE(csvInterventions(report).find(allHostileShown(false)), std::string::npos);
  EXPECT_NE(htmlReport(report).find(allHostileShown(false)), std::string::npos);
}

TEST(Output, TextAndHTMLShowNamesAsTextNeverAsCommands) {
  // ESC ] 0 ; title BEL: a terminal would set its title; markup: a page
  // would run it.
  const Report report = meetingWithName("&#x1b;]0;PWNED&#x7;&lt;img src=x onerror=alert(1)&gt;",
                                        {{2, {"Zoë <b>Åberg</b>", "Chair & \"Rapporteur\""}}});
  const std::string text = textReport(report);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\x07'), std::string::npos);
  EXPECT_NE(text.find("\\u001b]0;PWNED\\u0007"), std::string::npos) << text;
  EXPECT_NE(text.find("Zoë <b>Åberg</b>, Chair & \"Rapporteur\""), std::string::npos) << text;

  const std::string html = htmlReport(report);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(html.find("Zoë &lt;b&gt;Åberg&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(html.find("Chair &amp; &quot;Rapporteur&quot;"), std::string::npos);
  // Nothing to fetch, nothing to run.
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("src="), html.find("src=x"));
  EXPECT_EQ(html.find("href="), std::string::npos);
  EXPECT_EQ(html.find("url("), std::string::npos);
}

// JSON: the keys the documentation lists, in its order, and the names as
// they were.
TEST(Output, JSONHasTheDocumentedKeys) {
  const Report report = meetingWithName("R&amp;D &lt;1&gt;", {{1, {"Ada Byron", "Rapporteur"}}});
  const nlohmann::ordered_json json = nlohmann::ordered_json::parse(jsonReport(report));
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"from", "to", "speaking_seconds", "overlap_seconds",
                                            "silent_seconds", "unknown_seconds", "people",
                                            "interventions", "unknown"}));
  nlohmann::ordered_json ada = json["people"][0];
  EXPECT_NEAR(ada["share"].get<double>(), 5 / 7.001, 1e-12);
  ada.erase("share");
  EXPECT_EQ(ada.dump(), R"({"seat":"1","name":"Ada Byron","role":"Rapporteur","interventions":1,)"
                        R"("seconds":5.0,"longest_seconds":5.0})");
  EXPECT_EQ(json["people"][1]["name"], "S2");
  EXPECT_EQ(json["people"][1]["role"], nullptr);
  EXPECT_EQ(json["interventions"][1].dump(),
            R"({"seat":"2","name":"S2","from":")" + meeting::stamp(3) + R"(","to":")" +
                meeting::stamp(5.001) + R"(","seconds":2.001,"open_start":false,"open_end":true})");
  EXPECT_EQ(json["from"], meeting::stamp(0));
  EXPECT_EQ(json["unknown"], nlohmann::ordered_json::array());
}
