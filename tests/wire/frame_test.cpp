/*
 * Pins down the bytes on the wire: UTF-8 text turned into a UTF-16LE payload with a byte-order
 * mark and back, the 8-byte header, and the two joined by frameMessage. Expected values are
 * written as literal bytes or built with units(), so they do not depend on the code under test.
 * Invalid text is replaced and still converted, whereas an oversized payload is refused with an
 * error.
 */
#include <gtest/gtest.h>

#include "frame.h"
#include "utf16.h"

namespace {

// The payload expected for a list of UTF-16 code units.
std::string units(std::initializer_list<char16_t> list) {
  std::string out = "\xFF\xFE";
  // Low byte first: 0x20AC becomes AC 20.
  for (char16_t u : list) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// U+FFFD, the replacement character.
constexpr char16_t R = 0xFFFD;

}  // namespace

TEST(ToUTF16LEString, DecodesUTF8AndReplacesEachInvalidByteOnItsOwn) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string payload;
  };
  // A broken sequence gives one replacement per byte, not one for the whole: the two bytes E2 82
  // at the end of the text become two. Overlong forms, encoded surrogates and values above
  // U+10FFFF are broken in the same sense. A pair is worked out as for U+1F3A4: less 0x10000
  // leaves 0xF3A4, whose upper bits 0x3C give D83C and lower ten bits 0x3A4 give DFA4. Strings
  // containing NUL are given an explicit length, since a plain literal would end at the first one.
  const Case cases[] = {
      {"empty", "", units({})},
      {"ascii", "A05", std::string("\xFF\xFE\x41\x00\x30\x00\x35\x00", 8)},
      {"two bytes", "\xC3\xA9", units({0x00E9})},
      {"three bytes", "\xE2\x82\xAC", units({0x20AC})},
      {"U+FFFF", "\xEF\xBF\xBF", units({0xFFFF})},
      {"U+10000", "\xF0\x90\x80\x80", units({0xD800, 0xDC00})},
      {"four bytes", "\xF0\x9F\x8E\xA4", units({0xD83C, 0xDFA4})},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", units({0xDBFF, 0xDFFF})},
      {"lone continuation", "a\x80z", units({'a', R, 'z'})},
      {"truncated 3 at end", "a\xE2\x82", units({'a', R, R})},
      {"truncated 3 in middle", "\xE2\x82z", units({R, R, 'z'})},
      {"truncated 4 at end", "\xF0\x9F\x8E", units({R, R, R})},
      {"truncated 4 in middle", "\xF0\x9F\x8Ez", units({R, R, R, 'z'})},
      {"overlong NUL", "\xC0\x80", units({R, R})},
      {"overlong 3", "\xE0\x80\x80", units({R, R, R})},
      {"surrogate", "\xED\xA0\x80", units({R, R, R})},
      {"above U+10FFFF", "\xF4\x90\x80\x80", units({R, R, R, R})},
      {"F5..FF", "\xF5\xF8\xFE\xFF", units({R, R, R, R})},
      {"NUL", std::string(1, '\0'), units({0})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toUTF16LEString(c.utf8), c.payload) << c.name;
  }
}

TEST(FromUTF16LEString, RoundTripsAndReplacesAndCountsUnpairedSurrogates) {
  for (const char* text : {"", "A05", "Sitz ü – 🎤 on"}) {
    const DecodedText decoded = fromUTF16LEString(toUTF16LEString(text));
    EXPECT_EQ(decoded.utf8, text);
    EXPECT_EQ(decoded.unpairedSurrogates, 0u);
  }
  // high surrogate then 'A'; lone low surrogate; high surrogate at the end
  const DecodedText broken =
      fromUTF16LEString(std::string("\xFF\xFE\x00\xD8\x41\x00\x00\xDC\x3D\xD8", 10));
  // The literal is split before the A because A is a hex digit and would otherwise extend the
  // escape \xBD.
  EXPECT_EQ(broken.utf8,
            "\xEF\xBF\xBD"
            "A\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(broken.unpairedSurrogates, 3u);
}

TEST(FrameHeader, TypeThenPayloadLengthLittleEndianBothWays) {
  // 0x025A is 602, which goes out as 5A 02 00 00.
  const FrameHeader header{5, 0x025A};
  const auto bytes = header.encode();
  EXPECT_EQ(std::string(bytes.data(), bytes.size()),
            std::string("\x05\x00\x00\x00\x5A\x02\x00\x00", 8));
  EXPECT_EQ(FrameHeader::decode(bytes.data()), header);
  // Both fields have the top bit set, which would expose bytes sign-extended or values squeezed
  // through a signed type.
  const FrameHeader large{0xFFFFFFFE, 0x80000001};
  EXPECT_EQ(FrameHeader::decode(large.encode().data()), large);
}

TEST(FrameMessage, PutsTheHeaderBeforeThePayloadAndCountsThePayloadOnly) {
  // Empty text still has a payload, the 2-byte mark, so the length field is 2 and not 0.
  EXPECT_EQ(*frameMessage(MessageType::Discussion, toUTF16LEString("")),
            std::string("\x03\x00\x00\x00\x02\x00\x00\x00\xFF\xFE", 10));
  // 2 bytes of mark plus 300 characters of 2 bytes each.
  const std::string payload = toUTF16LEString(std::string(300, 'x'));  // 602 bytes
  const std::string frame = *frameMessage(MessageType::Seat, payload);
  ASSERT_EQ(frame.size(), FrameHeader::kSize + payload.size());
  EXPECT_EQ(FrameHeader::decode(frame.data()), (FrameHeader{5, 602}));
  EXPECT_EQ(frame.substr(FrameHeader::kSize), payload);
}

// A payload beyond what any reader takes is never framed, whatever its
// length in 32 bits would have read.
TEST(FrameMessage, RefusesAPayloadOverTheLimitAndTakesOneAtIt) {
  // This payload has no byte-order mark and is framed all the same: frameMessage does not check
  // for one.
  const std::string atLimit(kMaxPayloadBytes, 'x');
  const auto framed = frameMessage(MessageType::Seat, atLimit);
  ASSERT_TRUE(framed);
  EXPECT_EQ(FrameHeader::decode(framed->data()).payloadLength, kMaxPayloadBytes);
  // Two more bytes keep the length even, so the size is the sole reason for refusal. The sum is
  // 16777216 + 2, as the message below says.
  const auto over = frameMessage(MessageType::Seat, atLimit + "xx");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, FrameError::PayloadTooLarge);
  EXPECT_EQ(over.error().operation, "frame 16777218 payload bytes");
}

// Types 4 and 7 stand for the unknown ones: 4 lies between the two known values, 7 above them.
TEST(MessageType, NamesTheTwoTypesTheServerSends) {
  EXPECT_TRUE(isKnownMessageType(3) && isKnownMessageType(5));
  EXPECT_FALSE(isKnownMessageType(4) || isKnownMessageType(7));
  EXPECT_STREQ(messageTypeName(3), "DiscussionActivity");
  EXPECT_STREQ(messageTypeName(5), "SeatActivity");
  EXPECT_STREQ(messageTypeName(7), "unknown");
}
