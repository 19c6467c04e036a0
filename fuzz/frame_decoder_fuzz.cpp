// Fuzzes the client-side frame decoder: whatever the stream, it must not
// crash, must yield only frames that satisfy its own rules, and must yield
// the same frames however the stream is split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame_decoder.h"
#include "utf16.h"

namespace {

struct Decoded {
  std::vector<DecodedFrame> frames;
  std::string error;  // operation and reason, empty while the stream is sound
};

Decoded decode(std::string_view stream, std::size_t chunk) {
  Decoded decoded;
  FrameDecoder decoder;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    decoder.feed(stream.substr(at, chunk));
    const auto broken =
        decoder.drain([&](DecodedFrame&& frame) { decoded.frames.push_back(std::move(frame)); });
    if (broken) {
      decoded.error = broken->operation + ": " + broken->code.message();
      break;
    }
  }
  return decoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const Decoded whole = decode(stream, stream.size() + 1);
  for (const DecodedFrame& frame : whole.frames) {
    if (frame.payload.size() < 2 || frame.payload.size() % 2 != 0 ||
        frame.payload.size() > kMaxPayloadBytes ||
        static_cast<std::uint8_t>(frame.payload[0]) != 0xFF ||
        static_cast<std::uint8_t>(frame.payload[1]) != 0xFE) {
      std::abort();
    }
    const DecodedText text = fromUTF16LEString(frame.payload);
    // Text without unpaired surrogates survives a round trip unchanged.
    if (text.unpairedSurrogates == 0 && toUTF16LEString(text.utf8) != frame.payload)
      std::abort();
  }
  const Decoded byteByByte = decode(stream, 1);
  if (byteByByte.frames.size() != whole.frames.size() || byteByByte.error != whole.error) {
    std::abort();
  }
  for (std::size_t i = 0; i < whole.frames.size(); ++i) {
    if (byteByByte.frames[i].payload != whole.frames[i].payload ||
        byteByByte.frames[i].type != whole.frames[i].type ||
        byteByByte.frames[i].offset != whole.frames[i].offset) {
      std::abort();
    }
  }
  return 0;
}
