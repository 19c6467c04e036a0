/*
 * Reads frames from buffer_ at start_, advancing start_ and streamOffset_ together once a whole
 * frame is there. A frame still incomplete changes nothing, so the next call decodes the same
 * header again. The first bad header or mark is stored in broken_, which every later call returns.
 */
#include "frame_decoder.h"

#include <algorithm>

namespace {

std::optional<FrameError> check(const FrameHeader& header, std::string_view payloadStart) {
  if (header.payloadLength < 2)
    return FrameError::PayloadTooShort;
  if (header.payloadLength % 2 != 0)
    return FrameError::OddPayloadLength;
  if (header.payloadLength > kMaxPayloadBytes)
    return FrameError::PayloadTooLarge;
  if (payloadStart.size() >= 2 && payloadStart.substr(0, 2) != "\xFF\xFE")
    return FrameError::NoByteOrderMark;
  return std::nullopt;
}

}  // namespace

Result<std::optional<DecodedFrame>> FrameDecoder::next() {
  if (broken_)
    return *broken_;
  const std::size_t available = buffer_.size() - start_;
  if (available < FrameHeader::kSize)
    return std::optional<DecodedFrame>();

  const char* bytes = buffer_.data() + start_;
  const FrameHeader header = FrameHeader::decode(bytes);
  // At most the first two payload bytes, enough to find a wrong mark before the rest arrives.
  const std::string_view payloadStart(bytes + FrameHeader::kSize,
                                      std::min<std::size_t>(available - FrameHeader::kSize, 2));
  if (const auto error = check(header, payloadStart)) {
    broken_ = Error{"frame at offset " + std::to_string(streamOffset_) + " (payload length " +
                        std::to_string(header.payloadLength) + ")",
                    *error};
    return *broken_;
  }
  if (available < FrameHeader::kSize + header.payloadLength)
    return std::optional<DecodedFrame>();

  DecodedFrame frame{header.type, buffer_.substr(start_ + FrameHeader::kSize, header.payloadLength),
                     streamOffset_};
  start_ += FrameHeader::kSize + header.payloadLength;
  streamOffset_ += FrameHeader::kSize + header.payloadLength;
  // Drop consumed bytes now and then rather than after every frame.
  if (start_ > 64 * 1024 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return std::optional<DecodedFrame>(std::move(frame));
}
