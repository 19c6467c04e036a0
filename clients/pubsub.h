// Just enough of two publish/subscribe protocols for seatcast-bench to
// measure the same fan-out through a broker: Redis (RESP 2: SUBSCRIBE,
// PUBLISH) and MQTT 3.1.1 (CONNECT, SUBSCRIBE and PUBLISH at QoS 0).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "result.h"

enum class Broker { Redis, MQTT };

// The one topic (Redis channel) every subscriber listens to.
inline constexpr std::string_view kTopic = "seatcast";

// What subscriber number `client` sends as soon as it is connected.
std::string subscribeRequest(Broker broker, int client);

// What the publisher sends as soon as it is connected (MQTT's CONNECT;
// nothing for Redis).
std::string publisherGreeting(Broker broker);

// One message carrying `payload` on kTopic.
std::string publishRequest(Broker broker, std::string_view payload);

// What a subscriber receives: first the broker's confirmation of the
// subscription, then one publication per message.
struct Delivery {
  bool confirmation = false;  // the subscription is in place
  std::string payload;        // a publication's payload
};

// Reads a subscriber's byte stream, split anywhere.
class SubscriberStream {
 public:
  explicit SubscriberStream(Broker broker) : broker_(broker) {}

  void feed(std::string_view bytes) { buffer_.append(bytes); }

  // The next whole delivery; nothing while more bytes are needed; an error
  // (std::errc::protocol_error, or the broker's refusal) for good once the
  // stream makes no sense.
  Result<std::optional<Delivery>> next();

 private:
  Result<std::optional<Delivery>> nextRedis();
  Result<std::optional<Delivery>> nextMQTT();

  Broker broker_;
  std::string buffer_;
  std::size_t start_ = 0;
};
