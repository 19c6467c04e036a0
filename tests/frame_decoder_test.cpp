/*
 * Feeds byte streams to FrameDecoder in pieces and checks the frames, offsets and errors that come
 * out, then the decoding of UTF-16 payloads to UTF-8. Good frames come from frameMessage, broken
 * ones from header, whose length need not match what follows. After each feed, next is called
 * until it yields nothing. A malformed frame ends the stream for good, while an unknown type
 * passes through.
 */
#include <gtest/gtest.h>

#include "documents.h"
#include "frame.h"
#include "frame_decoder.h"
#include "test_support.h"

namespace {

// Both fields are written low byte first, so length 16777218 (0x01000002) becomes 02 00 00 01.
std::string header(std::uint32_t type, std::uint32_t length) {
  std::string out;
  for (std::uint32_t value : {type, length}) {
    for (int shift = 0; shift < 32; shift += 8)
      out += static_cast<char>((value >> shift) & 0xFF);
  }
  return out;
}

struct Sample {
  MessageType type;
  std::string text;
};

// The fixed times make every call return equal samples, so tests can call it again to compare. The
// empty text gives the smallest legal payload, the two-byte mark alone.
std::vector<Sample> samples() {
  const Speaker seat{3539, "A05", "A05", false, false, 0, true};
  return {{MessageType::Seat, seatXMLText(seat, true, "2026-01-15T12:34:56.1234567+00:00")},
          {MessageType::Discussion, discussionXMLText({seat}, "2026-01-15T12:34:56.1234567+00:00")},
          {MessageType::Discussion, ""},
          {MessageType::Seat, "Sitz 🎤 ü"}};
}

}  // namespace

TEST(FrameDecoder, ReassemblesFramesFromAnySplitOfTheStream) {
  std::string stream;
  for (const Sample& s : samples())
    stream += frameMessage(s.type, toUTF16LEString(s.text));

  // One byte at a time cuts every field, 3 cuts inside the four-byte fields, 8 is exactly one
  // header, and the full size delivers all frames in one feed.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{1000}, stream.size()}) {
    SCOPED_TRACE(chunk);
    FrameDecoder decoder;
    std::vector<DecodedFrame> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      decoder.feed(std::string_view(stream).substr(at, chunk));
      while (auto frame = decoder.next())
        frames.push_back(std::move(*frame));
    }
    EXPECT_EQ(decoder.error(), "");
    ASSERT_EQ(frames.size(), samples().size());
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Starting at 99 proves that the call itself sets the count to 0.
      std::size_t unpaired = 99;
      EXPECT_EQ(frames[i].type, static_cast<std::uint32_t>(samples()[i].type));
      EXPECT_EQ(fromUTF16LEString(frames[i].payload, unpaired), samples()[i].text);
      EXPECT_EQ(unpaired, 0u);
      EXPECT_EQ(frames[i].offset, offset);
      offset += 8 + frames[i].payload.size();
    }
  }
}

TEST(FrameDecoder, RejectsMalformedFramesNamingOffsetAndReason) {
  const std::string good = frameMessage(MessageType::Seat, toUTF16LEString("ok"));  // 14 bytes
  struct Case {
    std::string bytes;
    std::string error;
  };
  // The limit is exceeded by 2, not 1, to keep the length even and break only the size rule. In
  // the last case two of four payload bytes suffice to reject the mark.
  const Case cases[] = {
      {header(5, 0), "frame at offset 0: payload length 0 is smaller than 2"},
      {header(3, 1) + "x", "frame at offset 0: payload length 1 is smaller than 2"},
      {header(3, 7), "frame at offset 0: payload length 7 is odd"},
      {good + header(5, kMaxPayloadBytes + 2),
       "frame at offset 14: payload length 16777218 is larger than 16777216"},
      {good + header(5, 4) + "AB",
       "frame at offset 14: payload does not start with the byte-order mark FF FE"},
  };
  for (const Case& c : cases) {
    FrameDecoder decoder;
    decoder.feed(c.bytes);
    std::size_t frames = 0;
    while (decoder.next())
      ++frames;
    // A good frame ahead of the broken one must still be delivered.
    EXPECT_EQ(frames, c.bytes.rfind(good, 0) == 0 ? 1u : 0u);
    EXPECT_EQ(decoder.error(), c.error);
    decoder.feed(good);  // a broken stream stays broken
    EXPECT_FALSE(decoder.next());
  }
}

TEST(FrameDecoder, PassesUnknownMessageTypesOnForTheCallerToReport) {
  FrameDecoder decoder;
  decoder.feed(header(7, 2) + "\xFF\xFE");
  auto frame = decoder.next();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, 7u);
  EXPECT_FALSE(isKnownMessageType(frame->type));
  EXPECT_STREQ(messageTypeName(frame->type), "unknown");
  EXPECT_TRUE(isKnownMessageType(3) && isKnownMessageType(5));
}

TEST(FromUTF16LEString, ReplacesAndCountsUnpairedSurrogates) {
  std::size_t unpaired = 0;
  // high surrogate then 'A'; lone low surrogate; high surrogate at the end
  EXPECT_EQ(
      fromUTF16LEString(std::string("\xFF\xFE\x00\xD8\x41\x00\x00\xDC\x3D\xD8", 10), unpaired),
      "\xEF\xBF\xBD"
      "A\xEF\xBF\xBD\xEF\xBF\xBD");
  // D800 before 'A', the lone DC00 and the final D83D count one each; the 'A' survives.
  EXPECT_EQ(unpaired, 3u);
  EXPECT_EQ(fromUTF16LEString(toUTF16LEString("🎤"), unpaired), "🎤");
  // The variable held 3 before this call, so 0 shows that counts do not add up across calls.
  EXPECT_EQ(unpaired, 0u);
}
