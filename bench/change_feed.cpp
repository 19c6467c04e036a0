/*
 * Drives an HTTP control API on a timetable and remembers when each change went out. Connecting
 * puts a one-seat list in place; scheduling then starts a thread that flips that seat's microphone
 * at fixed moments, after an optional large list. That thread and the caller share the send times
 * and the first error under one mutex, which is not held during a request.
 */
#include "change_feed.h"

#include <sys/socket.h>

#include <chrono>

#include "clock.h"
#include "sleep.h"
#include "socket.h"

namespace {

std::string speakerList(bool micOn) {
  return std::string(R"([{"id":3539,"name":"A05","seatName":"A05","prio":false,)") +
         R"("prioOn":false,"participantId":0,"micOn":)" + (micOn ? "true" : "false") + "}]";
}

// `seats` seats, seat 3539 first, every microphone on: each one a seat
// notification when the list comes, and an entry of the discussion.
std::string largeList(int seats) {
  std::string list = speakerList(true);
  // Drops the closing bracket so that more entries can follow; the return puts it back. With 3
  // seats the ids are 3539, 100001 and 100002.
  list.pop_back();
  for (int i = 1; i < seats; ++i) {
    const std::string n = std::to_string(i);
    list += R"(,{"id":)" + std::to_string(100000 + i) + R"(,"name":"Delegate )" + n +
            R"(","seatName":"S)" + n + R"(","prio":false,"prioOn":false,"participantId":)" + n +
            R"(,"micOn":true})";
  }
  return list + "]";
}

}  // namespace

Result<std::unique_ptr<ChangeFeed>> ChangeFeed::connect(const std::string& host, int port,
                                                        const std::string& token) {
  std::unique_ptr<ChangeFeed> feed(new ChangeFeed(host, port, token));
  if (auto error = feed->request("PUT", "/speakers", speakerList(true)))
    return *error;
  return feed;
}

// thread_ is the last member, so it is destroyed first: it is told to stop and joined while the
// mutex and results it uses still exist.
ChangeFeed::~ChangeFeed() = default;

std::optional<Error> ChangeFeed::request(const std::string& method, const std::string& path,
                                         const std::string& body) const {
  const std::string what = method + " " + path;
  Result<Descriptor> socket = connectTo(host_, port_, "control API");
  if (!socket)
    return socket.error();
  const std::string text =
      method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + token_ +
      "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (auto error = sendAll(*socket, text, what))
    return error;
  std::string answer;
  char buffer[4096];
  // The request asks for Connection: close, so the end of the stream marks the end of the answer.
  // A receive error ends the loop too, and whatever came is judged below.
  for (;;) {
    const ssize_t n = ::recv(socket->get(), buffer, sizeof buffer, 0);
    if (n <= 0)
      break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  if (answer.rfind("HTTP/1.1 200", 0) != 0)
    return Error{what + ": " + answer.substr(0, answer.find("\r\n")), {}};
  return std::nullopt;
}

void ChangeFeed::schedule(double start, double intervalSeconds, int count, int listSeats) {
  thread_ = std::jthread([this, start, intervalSeconds, count, listSeats](std::stop_token stop) {
    if (listSeats > 0) {
      if (!sleepFor(std::chrono::duration<double>(start + intervalSeconds - now()), stop))
        return;
      const std::optional<Error> error = request("PUT", "/speakers", largeList(listSeats));
      std::lock_guard guard(lock_);
      if (error && !failure_)
        failure_ = error;
    }
    // The state both lists leave behind, so the first change switches the microphone off.
    bool micOn = true;
    for (int i = 1; i <= count; ++i) {
      // Counted from start rather than from the previous change, so slow requests add no drift.
      // With start 100 and interval 1, changes fall due at 101 and 102, or at 102 and 103 behind a
      // list.
      const double due = start + intervalSeconds * (i + (listSeats > 0 ? 1 : 0));
      if (!sleepFor(std::chrono::duration<double>(due - now()), stop))
        return;
      micOn = !micOn;
      const double sentAt = now();
      const std::optional<Error> error =
          request("POST", "/changes",
                  std::string(R"([{"id":3539,"micOn":)") + (micOn ? "true" : "false") + "}]");
      std::lock_guard guard(lock_);
      sent_.push_back(sentAt);
      if (error && !failure_)
        failure_ = error;
    }
  });
}

std::vector<double> ChangeFeed::sentTimes() const {
  std::lock_guard guard(lock_);
  return sent_;
}

std::optional<Error> ChangeFeed::failure() const {
  std::lock_guard guard(lock_);
  return failure_;
}
