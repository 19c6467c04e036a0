/*
 * Checks that a decoder fed arbitrary pieces of a byte stream yields the same frames with the
 * right offsets, and that a malformed frame stops it for good. Streams are built with
 * frameMessage, or with header() where the length must be a lie, and then go through decode(),
 * which feeds and drains piece by piece. Two tests also drive a FrameDecoder directly, to see what
 * it does after an error and when the callback asks it to stop.
 */
#include <gtest/gtest.h>

#include "frame_decoder.h"
#include "utf16.h"

namespace {

// Gives the header bytes alone, so a test can announce a length that no matching payload follows.
std::string header(std::uint32_t type, std::uint32_t length) {
  const auto bytes = FrameHeader{type, length}.encode();
  return std::string(bytes.data(), bytes.size());
}

struct Sample {
  MessageType type;
  std::string text;
};

// The 3000 characters make a payload of 2 + 6000 bytes, which spans many pieces. The empty text
// still has a 2-byte payload, the byte-order mark. The microphone needs a surrogate pair.
const Sample kSamples[] = {
    {MessageType::Seat, R"(<?xml version="1.0" encoding="utf-8"?><SeatActivity Topic="Seat" />)"},
    {MessageType::Discussion, std::string(3000, 'd')},
    {MessageType::Discussion, ""},
    {MessageType::Seat, "Sitz 🎤 ü"},
};

// Every frame the decoder yields for `stream` fed in pieces of `chunk`,
// and the error that stopped it, if any.
struct Decoded {
  std::vector<DecodedFrame> frames;
  std::optional<Error> error;
};

// `chunk` must not be 0, or the loop would not advance. The last piece may be shorter: 14 bytes in
// pieces of 8 are fed as 8 and 6. After an error the rest of the stream is not fed.
Decoded decode(std::string_view stream, std::size_t chunk) {
  Decoded out;
  FrameDecoder decoder;
  for (std::size_t at = 0; at < stream.size() && !out.error; at += chunk) {
    decoder.feed(stream.substr(at, chunk));
    out.error =
        decoder.drain([&](DecodedFrame&& frame) { out.frames.push_back(std::move(frame)); });
  }
  return out;
}

}  // namespace

TEST(FrameDecoder, ReassemblesFramesFromAnySplitOfTheStream) {
  std::string stream;
  for (const Sample& s : kSamples)
    stream += *frameMessage(s.type, toUTF16LEString(s.text));

  // Pieces of 1 and 3 bytes cut through headers and code units, 8 is exactly one header, and the
  // last size hands over the whole stream at once.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{1000}, stream.size()}) {
    SCOPED_TRACE(chunk);
    const Decoded decoded = decode(stream, chunk);
    EXPECT_FALSE(decoded.error);
    // Must be an ASSERT: the loop below indexes kSamples by the number of decoded frames.
    ASSERT_EQ(decoded.frames.size(), std::size(kSamples));
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
      const DecodedFrame& frame = decoded.frames[i];
      EXPECT_EQ(frame.type, static_cast<std::uint32_t>(kSamples[i].type));
      EXPECT_EQ(fromUTF16LEString(frame.payload).utf8, kSamples[i].text);
      EXPECT_EQ(frame.offset, offset);
      // A frame's offset is where its header starts, so the next one lies 8 bytes plus the payload
      // further on. The empty sample advances it by 10.
      offset += FrameHeader::kSize + frame.payload.size();
    }
  }
}

TEST(FrameDecoder, RejectsMalformedFramesNamingOffsetLengthAndReason) {
  const std::string good = *frameMessage(MessageType::Seat, toUTF16LEString("ok"));  // 14 bytes
  struct Case {
    std::string bytes;
    std::string operation;
    FrameError reason;
  };
  // Length 1 is both odd and too short, and has to be reported as too short. The excessive length
  // is even, so the odd rule cannot be what catches it. Several cases supply less payload than
  // announced: the length is judged from the header alone, and the mark from the first two bytes.
  const Case cases[] = {
      {header(5, 0), "frame at offset 0 (payload length 0)", FrameError::PayloadTooShort},
      {header(3, 1) + "x", "frame at offset 0 (payload length 1)", FrameError::PayloadTooShort},
      {header(3, 7), "frame at offset 0 (payload length 7)", FrameError::OddPayloadLength},
      {good + header(5, kMaxPayloadBytes + 2), "frame at offset 14 (payload length 16777218)",
       FrameError::PayloadTooLarge},
      {good + header(5, 4) + "AB", "frame at offset 14 (payload length 4)",
       FrameError::NoByteOrderMark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    const Decoded decoded = decode(c.bytes, c.bytes.size());
    // True when the case starts with the good frame, which must still be delivered before the
    // error behind it.
    EXPECT_EQ(decoded.frames.size(), c.bytes.rfind(good, 0) == 0 ? 1u : 0u);
    ASSERT_TRUE(decoded.error);
    EXPECT_EQ(decoded.error->operation, c.operation);
    EXPECT_EQ(decoded.error->code, make_error_code(c.reason));
    EXPECT_FALSE(decoded.error->code.message().empty());
  }
  // A broken stream stays broken, whatever follows.
  FrameDecoder decoder;
  decoder.feed(header(3, 7));
  EXPECT_FALSE(decoder.next());
  decoder.feed(good);
  EXPECT_FALSE(decoder.next());
}

TEST(FrameDecoder, PassesUnknownMessageTypesOnForTheCallerToReport) {
  // The payload is a bare byte-order mark, and a piece of 10 bytes holds the whole frame.
  const Decoded decoded = decode(header(7, 2) + "\xFF\xFE", 10);
  ASSERT_EQ(decoded.frames.size(), 1u);
  EXPECT_EQ(decoded.frames[0].type, 7u);
}

TEST(FrameDecoder, DrainStopsWhereTheCallerSaysAndKeepsTheRestForTheNextCall) {
  std::string stream;
  for (const Sample& s : kSamples)
    stream += *frameMessage(s.type, toUTF16LEString(s.text));
  const std::string broken = header(3, 7);
  FrameDecoder decoder;
  // The broken header is in the decoder from the start, so the loop below shows that it is not
  // reported before the good frames are taken.
  decoder.feed(stream + broken);

  // One frame at a time, as a caller counting frames takes them.
  std::vector<DecodedFrame> taken;
  for (std::size_t i = 0; i < std::size(kSamples); ++i) {
    SCOPED_TRACE(i);
    const auto error = decoder.drain([&](DecodedFrame&& frame) {
      taken.push_back(std::move(frame));
      // Returning false ends the drain after this frame. The callback further down returns
      // nothing, and drain then carries on by itself.
      return false;
    });
    EXPECT_FALSE(error) << "the broken frame behind was reached early";
    ASSERT_EQ(taken.size(), i + 1);
    EXPECT_EQ(fromUTF16LEString(taken[i].payload).utf8, kSamples[i].text);
  }
  // Only then the bad frame, named where it began, and for good.
  std::size_t more = 0;
  const auto error = decoder.drain([&](DecodedFrame&&) { ++more; });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->operation,
            "frame at offset " + std::to_string(stream.size()) + " (payload length 7)");
  EXPECT_EQ(more, 0u);
  // Good frames fed after the error must neither clear it nor reach the callback.
  decoder.feed(stream);
  EXPECT_TRUE(decoder.drain([&](DecodedFrame&&) { ++more; }));
  EXPECT_EQ(more, 0u);
}
