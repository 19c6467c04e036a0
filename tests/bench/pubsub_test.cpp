// What a subscriber reads from each broker, split anywhere, and what it
// makes of a broker that refuses or sends nonsense.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pubsub.h"

namespace {

// What one stream gave: the deliveries read before the end or the first error, and that error if
// there was one.
struct Decoded {
  std::vector<Delivery> deliveries;
  std::optional<Error> error;
};

// Feeds the stream in pieces of `chunk` bytes, which must not be zero or the loop would never
// advance. The last piece may be shorter: 10 bytes in pieces of 7 arrive as 7 and 3.
Decoded decode(Broker broker, std::string_view stream, std::size_t chunk) {
  Decoded out;
  SubscriberStream subscriber(broker);
  for (std::size_t at = 0; at < stream.size() && !out.error; at += chunk) {
    subscriber.feed(stream.substr(at, chunk));
    // One piece can complete several messages or none, so the subscriber is drained before it is
    // fed again.
    for (;;) {
      auto next = subscriber.next();
      if (!next) {
        out.error = next.error();
        break;
      }
      // A result without a delivery is no error: the subscriber needs more bytes.
      if (!*next)
        break;
      out.deliveries.push_back(std::move(**next));
    }
  }
  return out;
}

// The length goes first, so the text may itself contain line ends: "seatcast" becomes
// "$8\r\nseatcast\r\n".
std::string redisBulk(const std::string& text) {
  return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
}

// `last` comes already encoded, because a confirmation ends in an integer (":1\r\n") and a message
// in a bulk string.
std::string redisPush(const std::string& kind, const std::string& last) {
  return "*3\r\n" + redisBulk(kind) + redisBulk("seatcast") + last;
}

// A remaining length in MQTT's 7-bits-a-byte form, for lengths below 16384.
std::string mqttPacket(char type, const std::string& body) {
  std::string out(1, type);
  // The low seven bits go first, with the top bit set to say that another byte follows. A body of
  // 1338 bytes gives 1338 % 128 = 58, sent as 0xBA, then 1338 / 128 = 10.
  if (body.size() >= 128)
    out += static_cast<char>(0x80 | (body.size() % 128));
  out += static_cast<char>(body.size() >= 128 ? body.size() / 128 : body.size());
  return out + body;
}

// Two bytes, high byte first, so the identifiers used here have a zero in front.
std::string packetID(char id) {
  return std::string(1, '\0') + id;
}

// MQTT's topic field: its length, then the name.
const std::string kTopicField = std::string("\x00\x08", 2) + "seatcast";
// The explicit lengths keep the zero bytes, at which a plain literal would be cut off.
const std::string kConnectAccepted("\x20\x02\x00\x00", 4);
const std::string kSubscribed("\x90\x03\x00\x01\x00", 5);

}  // namespace

TEST(SubscriberStream, ReadsConfirmationThenEveryPublicationFromAnySplit) {
  const std::string binary("a\r\nb\0$3\r\n", 10);  // what a RESP or MQTT parser might trip on
  const std::string longer(1326, 'x');             // a seat notification's size
  struct Case {
    const char* name;
    Broker broker;
    std::string stream;
  };
  // Each stream must decode to four deliveries: a confirmation, then the binary, empty and long
  // payloads. MQTT's accepted connection yields none of its own. At QoS 1 a packet identifier
  // stands between topic and payload and must not show up in the payload.
  const Case cases[] = {
      {"redis", Broker::Redis,
       redisPush("subscribe", ":1\r\n") + redisPush("message", redisBulk(binary)) +
           redisPush("message", redisBulk("")) + redisPush("message", redisBulk(longer))},
      {"mqtt", Broker::MQTT,
       kConnectAccepted + kSubscribed + publishRequest(Broker::MQTT, binary) +
           publishRequest(Broker::MQTT, "") + publishRequest(Broker::MQTT, longer)},
      {"mqtt, QoS 1 from the broker", Broker::MQTT,
       kConnectAccepted + kSubscribed + mqttPacket('\x32', kTopicField + packetID(7) + binary) +
           mqttPacket('\x32', kTopicField + packetID(8)) +
           mqttPacket('\x32', kTopicField + packetID(9) + longer)},
  };
  for (const Case& c : cases) {
    // Pieces of one byte split the stream at every possible place; the whole stream at once makes
    // a single feed hold all four deliveries.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(chunk));
      const Decoded decoded = decode(c.broker, c.stream, chunk);
      // The message is evaluated only when the expectation fails, which is when there is an error
      // to read.
      EXPECT_FALSE(decoded.error) << decoded.error->operation;
      ASSERT_EQ(decoded.deliveries.size(), 4u);
      EXPECT_TRUE(decoded.deliveries[0].confirmation);
      for (std::size_t i = 1; i < 4; ++i)
        EXPECT_FALSE(decoded.deliveries[i].confirmation) << i;
      EXPECT_EQ(decoded.deliveries[1].payload, binary);
      EXPECT_EQ(decoded.deliveries[2].payload, "");
      EXPECT_EQ(decoded.deliveries[3].payload, longer);
    }
  }
}

TEST(SubscriberStream, ARefusalOrNonsenseEndsTheStreamNamingWhy) {
  struct Case {
    Broker broker;
    std::string stream;
    std::string operation;
  };
  // The MQTT cases break one rule each: a non-zero return code, the failure code 0x80 for the
  // subscription, a body too short for the topic's two length bytes, a fourth length byte that
  // still announces another, and a packet type (0xD0 >> 4 = 13) a subscriber did not ask for.
  const Case cases[] = {
      {Broker::Redis, "-ERR unknown command 'SUBSCRIBE'\r\n",
       "redis: ERR unknown command 'SUBSCRIBE'"},
      {Broker::Redis, redisPush("pong", redisBulk("")), "redis: unexpected push pong"},
      {Broker::Redis, "+OK\r\n", "redis: unexpected reply of type 5"},
      {Broker::Redis, "*3\r\n$x\r\n:1\r\n:2\r\n", "redis: "},  // a length that is no number
      {Broker::Redis, "?\r\n", "redis: "},
      {Broker::MQTT, std::string("\x20\x02\x00\x05", 4), "mqtt: connection refused"},
      {Broker::MQTT, kConnectAccepted + std::string("\x90\x03\x00\x01\x80", 5),
       "mqtt: subscription refused"},
      {Broker::MQTT, kConnectAccepted + std::string("\x30\x01\x00", 3), "mqtt: short publication"},
      {Broker::MQTT, std::string("\x30\xFF\xFF\xFF\xFF\x01", 6), "mqtt: remaining length too long"},
      {Broker::MQTT, std::string("\xD0\x00", 2), "mqtt: unexpected packet type 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stream);
    const Decoded decoded = decode(c.broker, c.stream, c.stream.size());
    ASSERT_TRUE(decoded.error);
    // Only the start is compared, so the cases that expect just "redis: " leave the rest of the
    // text open.
    EXPECT_EQ(decoded.error->operation.substr(0, c.operation.size()), c.operation);
    EXPECT_EQ(decoded.error->code, std::errc::protocol_error);
    // For good: more of a sound stream changes nothing.
    SubscriberStream subscriber(c.broker);
    subscriber.feed(c.stream);
    EXPECT_FALSE(subscriber.next());
    // A valid confirmation follows the fault. Were the stream to recover, next() would return a
    // true result, as it also does when it merely needs more bytes.
    subscriber.feed(c.broker == Broker::Redis ? redisPush("subscribe", ":1\r\n") : kSubscribed);
    EXPECT_FALSE(subscriber.next());
  }
}

TEST(SubscriberStream, RequestsAreInTheBrokersWireForms) {
  // The subscriber's number 3 has no place in the Redis request; in MQTT it ends the client
  // identifier.
  EXPECT_EQ(subscribeRequest(Broker::Redis, 3), "*2\r\n$9\r\nSUBSCRIBE\r\n$8\r\nseatcast\r\n");
  EXPECT_EQ(publishRequest(Broker::Redis, "a\r\nb"),
            "*3\r\n$7\r\nPUBLISH\r\n$8\r\nseatcast\r\n$4\r\na\r\nb\r\n");
  EXPECT_EQ(publisherGreeting(Broker::Redis), "");
  // MQTT: CONNECT (clean session, client identifier sub3), then SUBSCRIBE to
  // the topic at QoS 0.
  EXPECT_EQ(subscribeRequest(Broker::MQTT, 3),
            std::string("\x10\x10\x00\x04MQTT\x04\x02\x00\x00\x00\x04sub3", 18) +
                std::string("\x82\x0D\x00\x01", 4) + kTopicField + std::string("\x00", 1));
  // A publication as long as a seat notification takes two length bytes.
  const std::string packet = publishRequest(Broker::MQTT, std::string(1326, 'x'));
  // 1336 = 10 * 128 + 56, and 56 with the top bit set is 0xB8, followed by 0x0A.
  EXPECT_EQ(packet.substr(0, 3), std::string("\x30\xB8\x0A", 3));  // 10 + 1326 = 1336
  // Three bytes of header, ten of topic field and the payload: at QoS 0 there is no packet
  // identifier.
  EXPECT_EQ(packet.size(), 3 + 10 + 1326u);
}
