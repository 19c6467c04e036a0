/*
 * Builds the requests that subscribers and the publisher send to a Redis or MQTT broker, and
 * parses what a subscriber gets back. The request functions return bytes and keep no state.
 * SubscriberStream collects input through feed, and next hands it to the parser for its broker,
 * which reads from start_ and moves it past what it has consumed. An empty result means that more
 * bytes have to be fed before next is called again.
 */
#include "pubsub.h"

#include <vector>

namespace {

// ---- Redis: RESP 2

std::string bulk(std::string_view text) {
  // The size counts bytes, so the text may itself hold CRLF: "seatcast" becomes $8, CRLF,
  // seatcast, CRLF.
  return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n";
}

std::string command(std::initializer_list<std::string_view> words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (std::string_view word : words)
    out += bulk(word);
  return out;
}

Error protocolError(const std::string& what) {
  return Error{what, std::make_error_code(std::errc::protocol_error)};
}

// One RESP line at `at` (without its CRLF), or nothing when incomplete; `at`
// moves past it.
std::optional<std::string_view> line(std::string_view buffer, std::size_t& at) {
  // When no CRLF is found `at` stays as it was. The view returned points into the buffer and is
  // good only while that is unchanged.
  const std::size_t end = buffer.find("\r\n", at);
  if (end == std::string_view::npos)
    return std::nullopt;
  const std::string_view text = buffer.substr(at, end - at);
  at = end + 2;
  return text;
}

// ---- MQTT 3.1.1

constexpr unsigned char kConnect = 0x10;
constexpr unsigned char kConnectAcknowledged = 0x20;
constexpr unsigned char kPublish = 0x30;
constexpr unsigned char kSubscribe = 0x82;  // type 8, with the flags the standard fixes
constexpr unsigned char kSubscribeAcknowledged = 0x90;

std::string lengthPrefixed(std::string_view text) {
  std::string out;
  // High byte first, as MQTT wants: "MQTT" is preceded by 0x00 0x04. Two bytes hold lengths up to
  // 65535.
  out += static_cast<char>(text.size() >> 8);
  out += static_cast<char>(text.size() & 0xFF);
  out += text;
  return out;
}

std::string packet(unsigned char type, const std::string& body) {
  std::string out(1, static_cast<char>(type));
  std::size_t length = body.size();
  // For 200 bytes, 200 % 128 is 72 with 1 left over, so the bytes are 0xC8 (72 with the
  // continuation bit) and 0x01. The test at the end makes an empty body still write its single 0.
  do {  // the remaining length, 7 bits a byte
    unsigned char digit = length % 128;
    length /= 128;
    if (length > 0)
      digit |= 0x80;
    out += static_cast<char>(digit);
  } while (length > 0);
  return out + body;
}

std::string connect(const std::string& clientID) {
  std::string body = lengthPrefixed("MQTT");
  body += '\x04';                      // protocol level 3.1.1
  body += '\x02';                      // clean session
  // The explicit length is needed because a plain literal would end at its first zero byte and add
  // nothing.
  body += std::string("\x00\x00", 2);  // no keep-alive: the run is short
  body += lengthPrefixed(clientID);
  return packet(kConnect, body);
}

}  // namespace

std::string subscribeRequest(Broker broker, int client) {
  if (broker == Broker::Redis)
    return command({"SUBSCRIBE", kTopic});
  std::string body = std::string("\x00\x01", 2);  // packet identifier
  body += lengthPrefixed(kTopic);
  body += '\x00';  // QoS 0
  // SUBSCRIBE follows CONNECT without waiting for the answer. The number keeps client IDs apart,
  // since a broker drops an older connection when its ID is used again.
  return connect("sub" + std::to_string(client)) + packet(kSubscribe, body);
}

std::string publisherGreeting(Broker broker) {
  return broker == Broker::Redis ? std::string() : connect("publisher");
}

std::string publishRequest(Broker broker, std::string_view payload) {
  if (broker == Broker::Redis)
    return command({"PUBLISH", kTopic, payload});
  return packet(kPublish, lengthPrefixed(kTopic) + std::string(payload));
}

Result<std::optional<Delivery>> SubscriberStream::next() {
  auto delivery = broker_ == Broker::Redis ? nextRedis() : nextMQTT();
  // Drop consumed bytes now and then rather than after every delivery.
  if (start_ > 64 * 1024 && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return delivery;
}

// A subscriber receives arrays of three: ["subscribe", channel, count] once,
// then ["message", channel, payload]; errors come as "-text".
Result<std::optional<Delivery>> SubscriberStream::nextRedis() {
  const std::string_view buffer(buffer_);
  // Parsing moves this copy; start_ follows only after a whole push. An incomplete one is
  // therefore read again from its beginning, and an error is met again on the next call.
  std::size_t at = start_;
  const auto header = line(buffer, at);
  if (!header)
    return std::optional<Delivery>();
  if (header->starts_with("-"))
    return protocolError("redis: " + std::string(header->substr(1)));
  if (*header != "*3")
    return protocolError("redis: unexpected reply " + std::string(*header));
  std::vector<std::string_view> items;
  while (items.size() < 3) {
    const auto item = line(buffer, at);
    if (!item)
      return std::optional<Delivery>();
    if (item->starts_with(":")) {
      items.push_back(item->substr(1));
    } else if (item->starts_with("$")) {
      const std::size_t size = std::stoul(std::string(item->substr(1)));
      // The 2 is the CRLF after the text. Waiting for it as well keeps `at` on the start of an
      // item.
      if (buffer.size() < at + size + 2)
        return std::optional<Delivery>();
      items.push_back(buffer.substr(at, size));
      at += size + 2;
    } else {
      return protocolError("redis: unexpected item " + std::string(*item));
    }
  }
  Delivery delivery;
  if (items[0] == "subscribe") {
    delivery.confirmation = true;
  } else if (items[0] == "message") {
    delivery.payload = std::string(items[2]);
  } else {
    return protocolError("redis: unexpected push " + std::string(items[0]));
  }
  start_ = at;
  return std::optional<Delivery>(std::move(delivery));
}

// CONNACK (return code 0), then SUBACK, then PUBLISH packets.
Result<std::optional<Delivery>> SubscriberStream::nextMQTT() {
  for (;;) {
    const std::string_view buffer = std::string_view(buffer_).substr(start_);
    std::size_t length = 0;
    std::size_t at = 1;
    // Undoes the encoding in packet: 0xC8 0x01 gives 72 + (1 << 7) = 200. A shift above 21 would
    // mean a fifth length byte, and MQTT allows four.
    for (int shift = 0;; shift += 7, ++at) {
      if (at >= buffer.size())
        return std::optional<Delivery>();
      if (shift > 21)
        return protocolError("mqtt: remaining length too long");
      const auto digit = static_cast<unsigned char>(buffer[at]);
      length |= static_cast<std::size_t>(digit & 0x7F) << shift;
      if ((digit & 0x80) == 0)
        break;
    }
    ++at;
    if (buffer.size() < at + length)
      return std::optional<Delivery>();
    const std::string_view body = buffer.substr(at, length);
    const auto type = static_cast<unsigned char>(buffer[0]);
    // Moved only now that the packet is complete. `body` stays valid, as buffer_ itself is not
    // touched here.
    start_ += at + length;
    if (type == kConnectAcknowledged) {
      if (body.size() != 2 || body[1] != 0)
        return protocolError("mqtt: connection refused");
      continue;
    }
    if (type == kSubscribeAcknowledged) {
      // The first two bytes are the packet identifier; the third is the result, where 0x80 means
      // failure.
      if (body.size() < 3 || static_cast<unsigned char>(body[2]) == 0x80)
        return protocolError("mqtt: subscription refused");
      return std::optional<Delivery>(Delivery{true, {}});
    }
    // The low four bits of a PUBLISH are flags, so they are masked off before the comparison.
    if ((type & 0xF0) == kPublish) {
      if (body.size() < 2)
        return protocolError("mqtt: short publication");
      const std::size_t topic =
          (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
      const std::size_t packetID = (type & 0x06) != 0 ? 2 : 0;  // QoS 1 and 2 only
      if (body.size() < 2 + topic + packetID)
        return protocolError("mqtt: short publication");
      // With the 8-byte topic and QoS 0 the payload starts at byte 10.
      return std::optional<Delivery>(
          Delivery{false, std::string(body.substr(2 + topic + packetID))});
    }
    return protocolError("mqtt: unexpected packet type " + std::to_string(type >> 4));
  }
}
