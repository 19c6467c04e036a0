// The changes of a live-source run: this tool itself switches seat 3539's
// microphone through seatcast's control API (seatcast --source http), so
// that a latency can run from the moment a change was sent rather than from
// the document's own time stamp.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "result.h"

class ChangeFeed {
 public:
  // Sets the list through the API at `host`:`port` (seat 3539, its
  // microphone on), with `token`. Fails naming the request and the answer.
  static Result<std::unique_ptr<ChangeFeed>> connect(const std::string& host, int port,
                                                     const std::string& token);

  ChangeFeed(const ChangeFeed&) = delete;
  ChangeFeed& operator=(const ChangeFeed&) = delete;
  ~ChangeFeed();  // waits for the changes still to send

  // From now on, on a thread of its own so that the clients are read
  // meanwhile: `count` changes, one every `intervalSeconds`, the first one
  // interval after `start` (seconds of the tool's clock). With `listSeats`,
  // first a list of that many seats (seat 3539's microphone on, as before)
  // one interval after `start`, and the changes one interval later each.
  void schedule(double start, double intervalSeconds, int count, int listSeats = 0);

  // When each change so far was sent, in order; and the first error, if a
  // request failed.
  std::vector<double> sentTimes() const;
  std::optional<Error> failure() const;

 private:
  ChangeFeed(std::string host, int port, std::string token)
      : host_(std::move(host)), port_(port), token_(std::move(token)) {}
  // One request; its error, or nothing once answered 200.
  std::optional<Error> request(const std::string& method, const std::string& path,
                               const std::string& body) const;

  std::string host_;
  int port_ = 0;
  std::string token_;
  mutable std::mutex lock_;
  std::vector<double> sent_;
  std::optional<Error> failure_;
  std::jthread thread_;
};
