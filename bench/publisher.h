// The publisher of a broker run: this tool itself, on a connection of its
// own, publishing messages the size of a seat notification that carry their
// publication time as the documents carry theirs.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "pubsub.h"
#include "result.h"
#include "socket.h"

// A payload as long as a seat notification's (662 characters, 1326 bytes)
// holding a TimeStamp taken now, in UTF-16LE as the documents are.
std::string seatSizedPayload();

class Publisher {
 public:
  // Connects to the broker at host:port and greets it (MQTT's CONNECT). Fails
  // naming the connection or the send.
  static Result<Publisher> connect(const std::string& host, int port, Broker broker);

  // From now on: `count` messages, one every `intervalSeconds`, the first
  // one interval after `start` (seconds of the tool's clock).
  void schedule(double start, double intervalSeconds, int count);

  // Publishes the message that is due, if one is. Returns how long the
  // caller may wait before calling again, in milliseconds, at most
  // `longestMs`; an Error when the send fails.
  Result<int> publishDue(int longestMs);

 private:
  Publisher(Descriptor socket, Broker broker) : socket_(std::move(socket)), broker_(broker) {}

  Descriptor socket_;
  Broker broker_;
  double next_ = 0;  // when the next message is due
  double interval_ = 0;
  int left_ = 0;  // messages still to publish
};
