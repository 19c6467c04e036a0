// Just enough of two publish/subscribe protocols for seatcast-bench to
// measure the same fan-out through a broker: Redis (RESP 2: SUBSCRIBE,
// PUBLISH; replies read by hiredis's reader) and MQTT 3.1.1 (CONNECT,
// SUBSCRIBE and PUBLISH at QoS 0, by hand: its client libraries own their
// sockets, while here one epoll loop reads every subscriber's socket).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

struct redisReader;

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
  explicit SubscriberStream(Broker broker);

  void feed(std::string_view bytes);

  // The next whole delivery; nothing while more bytes are needed; an error
  // (std::errc::protocol_error, its operation naming the fault or the
  // broker's refusal) for good once the stream makes no sense.
  Result<std::optional<Delivery>> next();

 private:
  struct FreeReader {
    void operator()(redisReader* reader) const;
  };

  Result<std::optional<Delivery>> nextRedis();
  Result<std::optional<Delivery>> nextMQTT();

  Broker broker_;
  std::optional<Error> broken_;
  std::unique_ptr<redisReader, FreeReader> redis_;  // Redis: holds the bytes itself
  std::string buffer_;                              // MQTT
  std::size_t start_ = 0;
};
