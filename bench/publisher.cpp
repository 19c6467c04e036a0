/*
 * Sends a broker run's messages from the caller's own loop, without a thread or timer: connect(),
 * then schedule(), then publishDue() again and again, each call sending at most one message.
 */
#include "publisher.h"

#include <algorithm>
#include <chrono>

#include "clock.h"
#include "stamped_document.h"
#include "utf16.h"

std::string seatSizedPayload() {
  return toUTF16LEString(stampedDocument("SeatActivity", 662));
}

Result<Publisher> Publisher::connect(const std::string& host, int port, Broker broker) {
  Result<Descriptor> socket = connectTo(host, port, "publisher");
  if (!socket)
    return socket.error();
  if (auto error = sendAll(*socket, publisherGreeting(broker), "publisher"))
    return *error;
  return Publisher(std::move(*socket), broker);
}

void Publisher::schedule(double start, double intervalSeconds, int count) {
  interval_ = intervalSeconds;
  next_ = start + intervalSeconds;
  left_ = count;
}

Result<int> Publisher::publishDue(int longestMs) {
  if (left_ == 0)
    return longestMs;
  if (now() >= next_) {
    if (auto error = sendAll(socket_, publishRequest(broker_, seatSizedPayload()), "publish"))
      return *error;
    --left_;
    // Counted from the due time, not from now, so delays do not add up. With messages due at 101
    // and 102 s, a call at 102.3 sends the first and returns 0, and the next call sends the second
    // at once.
    next_ += interval_;
  }
  return std::clamp(static_cast<int>((next_ - now()) * 1000), 0, longestMs);
}
