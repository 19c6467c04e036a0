#include "live_source.h"

#include <cmath>
#include <utility>

namespace {

// Seconds, to the millisecond: a saved scenario's times.
double secondsSince(LiveSource::Clock::time_point start) {
  const auto elapsed = LiveSource::Clock::now() - start;
  return std::round(std::chrono::duration<double>(elapsed).count() * 1000) / 1000;
}

}  // namespace

SourcePoll LiveSource::poll() {
  std::lock_guard guard(lock_);
  if (failure_)
    return SourcePoll(Error{*failure_, {}});
  return SourcePoll(speakers_, std::move(prepared_));
}

std::vector<Speaker> LiveSource::speakers() const {
  std::lock_guard guard(lock_);
  return speakers_;
}

std::optional<std::string> LiveSource::failure() const {
  std::lock_guard guard(lock_);
  return failure_;
}

void LiveSource::set(SourceInput input, nlohmann::ordered_json asWritten, bool wake,
                     std::shared_ptr<PreparedDocuments> prepared) {
  {
    std::lock_guard guard(lock_);
    if (input.error) {
      failure_ = std::move(input.error);
    } else {
      failure_.reset();
      speakers_ = std::move(input.speakers);
      prepared_ = std::move(prepared);
    }
    keep(std::move(asWritten));
  }
  if (wake)
    wake_.notify();
}

bool LiveSource::heal() {
  {
    std::lock_guard guard(lock_);
    if (!failure_)
      return false;
    failure_.reset();
    // A scenario has no step of its own for the end of a failure: the list
    // that stands again does it.
    keep({{"speakers", speakersJson(speakers_)}});
  }
  wake_.notify();
  return true;
}

void LiveSource::note(nlohmann::ordered_json step) {
  std::lock_guard guard(lock_);
  keep(std::move(step));
}

void LiveSource::keep(nlohmann::ordered_json step) {
  nlohmann::ordered_json timed = {{"at", secondsSince(start_)}};
  for (auto& [key, value] : step.items())
    timed[key] = std::move(value);
  steps_.push_back(std::move(timed));
}

void LiveSource::restartClock(Clock::time_point start) {
  std::lock_guard guard(lock_);
  start_ = start;
  steps_ = nlohmann::ordered_json::array();
}

void LiveSource::sent(const LastSent& sent) {
  std::lock_guard guard(lock_);
  lastSent_ = sent;
}

LastSent LiveSource::lastSent() const {
  std::lock_guard guard(lock_);
  return lastSent_;
}

nlohmann::ordered_json LiveSource::scenario() const {
  std::lock_guard guard(lock_);
  const double last = steps_.empty() ? 0.0 : steps_.back()["at"].get<double>();
  return {{"description", "A session saved from seatcast's control API"},
          {"timing", "live"},
          {"steps", steps_},
          {"end", last + 2}};
}
