/*
 * Builds the bytes that subscribers and the publisher send to a broker, and turns what a
 * subscriber gets back into Delivery values. The request functions keep no state; a
 * SubscriberStream holds that of one connection. Its caller hands whatever the socket yielded to
 * feed(), then calls next() until it returns nothing, because one read may hold several deliveries
 * or only part of one. Redis bytes wait in hiredis's reader, MQTT bytes in buffer_ from start_ on.
 */
#include "pubsub.h"

#include <hiredis/hiredis.h>

namespace {

// ---- Redis: RESP 2

std::string bulk(std::string_view text) {
  // The length counts bytes and comes first, so the text may itself hold zeros or line ends, as a
  // UTF-16LE payload does.
  return "$" + std::to_string(text.size()) + "\r\n" + std::string(text) + "\r\n";
}

// A request is an array of bulk strings: SUBSCRIBE to seatcast becomes *2, $9, SUBSCRIBE, $8,
// seatcast, each ended by CR LF.
std::string command(std::initializer_list<std::string_view> words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (std::string_view word : words)
    out += bulk(word);
  return out;
}

Error protocolError(const std::string& what) {
  return Error{what, std::make_error_code(std::errc::protocol_error)};
}

struct FreeReply {
  void operator()(redisReply* reply) const { freeReplyObject(reply); }
};

// The view points into the reply, so it must be copied before the reply is freed.
std::string_view text(const redisReply& reply) {
  return {reply.str, reply.len};
}

// ---- MQTT 3.1.1

constexpr unsigned char kConnect = 0x10;
constexpr unsigned char kConnectAcknowledged = 0x20;
constexpr unsigned char kPublish = 0x30;
constexpr unsigned char kSubscribe = 0x82;  // type 8, with the flags the standard fixes
constexpr unsigned char kSubscribeAcknowledged = 0x90;

// MQTT's string form: two length bytes, high byte first, so "seatcast" starts with 0 and 8. The
// text must not exceed 65535 bytes, the most they can express.
std::string lengthPrefixed(std::string_view text) {
  std::string out;
  out += static_cast<char>(text.size() >> 8);
  out += static_cast<char>(text.size() & 0xFF);
  out += text;
  return out;
}

std::string packet(unsigned char type, const std::string& body) {
  std::string out(1, static_cast<char>(type));
  std::size_t length = body.size();
  // Lowest bits first, with the top bit set while more bytes follow. A seat-sized publication has
  // 10 bytes of topic and 1326 of payload: 1336 is 10 * 128 + 56, sent as 0xB8 0x0A. An empty body
  // still gets its one zero byte.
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
  body += std::string("\x00\x00", 2);  // no keep-alive: the run is short
  body += lengthPrefixed(clientID);
  return packet(kConnect, body);
}

}  // namespace

std::string subscribeRequest(Broker broker, int client) {
  if (broker == Broker::Redis)
    return command({"SUBSCRIBE", kTopic});
  // The explicit size is needed because the first zero would otherwise end the literal.
  std::string body = std::string("\x00\x01", 2);  // packet identifier
  body += lengthPrefixed(kTopic);
  body += '\x00';  // QoS 0
  // Both packets go out together, as MQTT lets a client send before its CONNACK arrives. The
  // number keeps client identifiers distinct; a broker disconnects the older of two clients that
  // share one.
  return connect("sub" + std::to_string(client)) + packet(kSubscribe, body);
}

std::string publisherGreeting(Broker broker) {
  return broker == Broker::Redis ? std::string() : connect("publisher");
}

std::string publishRequest(Broker broker, std::string_view payload) {
  if (broker == Broker::Redis)
    return command({"PUBLISH", kTopic, payload});
  // At QoS 0 no packet identifier follows the topic, and the payload simply runs to the end of the
  // packet.
  return packet(kPublish, lengthPrefixed(kTopic) + std::string(payload));
}

void SubscriberStream::FreeReader::operator()(redisReader* reader) const {
  redisReaderFree(reader);
}

SubscriberStream::SubscriberStream(Broker broker) : broker_(broker) {
  // The reader is null when memory runs out; feed() then drops the bytes and nextRedis() reports
  // the error.
  if (broker_ == Broker::Redis)
    redis_.reset(redisReaderCreate());
}

void SubscriberStream::feed(std::string_view bytes) {
  if (broker_ == Broker::MQTT) {
    buffer_.append(bytes);
  } else if (redis_) {
    // A feed that fails leaves its error in the reader, for next() to report.
    redisReaderFeed(redis_.get(), bytes.data(), bytes.size());
  }
}

Result<std::optional<Delivery>> SubscriberStream::next() {
  // After an error the position in the stream can no longer be relied on, so the first error is
  // repeated and nothing more is parsed.
  if (broken_)
    return *broken_;
  auto delivery = broker_ == Broker::Redis ? nextRedis() : nextMQTT();
  if (!delivery)
    broken_ = delivery.error();
  // Drop consumed bytes now and then rather than after every delivery.
  if (start_ > 64 * 1024 && start_ * 2 > buffer_.size()) {
    // More than half the buffer is consumed by now, so fewer bytes are moved than were read. The
    // delivery owns its payload and is not affected.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return delivery;
}

// A subscriber receives arrays of three: ["subscribe", channel, count] once,
// then ["message", channel, payload]; a refusal comes as an error reply.
Result<std::optional<Delivery>> SubscriberStream::nextRedis() {
  if (!redis_)
    return protocolError("redis: no memory for the reply reader");
  void* raw = nullptr;
  if (redisReaderGetReply(redis_.get(), &raw) != REDIS_OK)
    return protocolError("redis: " + std::string(redis_->errstr));
  // REDIS_OK without a reply means that the reply is not complete yet.
  if (raw == nullptr)
    return std::optional<Delivery>();
  const std::unique_ptr<redisReply, FreeReply> reply(static_cast<redisReply*>(raw));
  if (reply->type == REDIS_REPLY_ERROR)
    return protocolError("redis: " + std::string(text(*reply)));
  // The third element's type is left to the branches below: it is a count for "subscribe" and must
  // be a string for "message".
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 3 ||
      reply->element[0]->type != REDIS_REPLY_STRING) {
    return protocolError("redis: unexpected reply of type " + std::to_string(reply->type));
  }
  const std::string_view kind = text(*reply->element[0]);
  if (kind == "subscribe")
    return std::optional<Delivery>(Delivery{true, {}});
  if (kind == "message" && reply->element[2]->type == REDIS_REPLY_STRING)
    return std::optional<Delivery>(Delivery{false, std::string(text(*reply->element[2]))});
  return protocolError("redis: unexpected push " + std::string(kind));
}

// CONNACK (return code 0), then SUBACK, then PUBLISH packets.
Result<std::optional<Delivery>> SubscriberStream::nextMQTT() {
  for (;;) {
    // Taken anew for each packet, since start_ has moved. Until a packet is whole start_ stays
    // put, and the next call parses it again from its type byte.
    const std::string_view buffer = std::string_view(buffer_).substr(start_);
    std::size_t length = 0;
    std::size_t at = 1;
    for (int shift = 0;; shift += 7, ++at) {
      if (at >= buffer.size())
        return std::optional<Delivery>();
      // The length has at most four bytes, at shifts 0, 7, 14 and 21; a fifth is refused.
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
    // Only the offset moves, so `body` still points at valid bytes in the checks below.
    start_ += at + length;
    if (type == kConnectAcknowledged) {
      if (body.size() != 2 || body[1] != 0)
        return protocolError("mqtt: connection refused");
      continue;
    }
    if (type == kSubscribeAcknowledged) {
      // The return code follows the two bytes of the packet identifier; 0x80 is the broker's
      // refusal.
      if (body.size() < 3 || static_cast<unsigned char>(body[2]) == 0x80)
        return protocolError("mqtt: subscription refused");
      return std::optional<Delivery>(Delivery{true, {}});
    }
    // The low four bits are flags, such as retain, so they are masked off before comparing.
    if ((type & 0xF0) == kPublish) {
      if (body.size() < 2)
        return protocolError("mqtt: short publication");
      const std::size_t topic =
          (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
      const std::size_t packetID = (type & 0x06) != 0 ? 2 : 0;  // QoS 1 and 2 only
      // Checked before the payload is cut out, because substr() throws when its start lies past
      // the end. For the topic "seatcast" the payload starts at 2 + 8 = 10.
      if (body.size() < 2 + topic + packetID)
        return protocolError("mqtt: short publication");
      return std::optional<Delivery>(
          Delivery{false, std::string(body.substr(2 + topic + packetID))});
    }
    return protocolError("mqtt: unexpected packet type " + std::to_string(type >> 4));
  }
}
