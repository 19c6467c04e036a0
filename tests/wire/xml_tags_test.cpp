#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "xml_tags.h"

// A seat's id is read as the whole attribute or not at all: a reader that
// took "12a" for seat 12, or wrapped an id too large, would follow the
// wrong seat.
TEST(StartTags, AnIntegerAttributeIsTheWholeValueOrNothing) {
  struct Case {
    const char* tag;
    std::optional<std::int64_t> id;
  };
  const Case cases[] = {
      {R"(<Seat Id="3539"/>)", 3539},
      {R"(<Seat Id="-7"/>)", -7},
      {R"(<Seat Id='9223372036854775807'/>)", INT64_MAX},
      {R"(<Seat Id="&#51;&#53;"/>)", 35},
      {R"(<Seat Id="9223372036854775808"/>)", std::nullopt},
      {R"(<Seat Id="12a"/>)", std::nullopt},
      {R"(<Seat Id=" 12"/>)", std::nullopt},
      {R"(<Seat Id="+12"/>)", std::nullopt},
      {R"(<Seat Id=""/>)", std::nullopt},
      {R"(<Seat Name="Id=&quot;5&quot;"/>)", std::nullopt},
  };
  for (const Case& c : cases) {
    StartTags tags(c.tag);
    ASSERT_TRUE(tags.next()) << c.tag;
    EXPECT_EQ(tags.integerAttribute("Id"), c.id) << c.tag;
  }
}
