/*
 * Folds decoded frames, link changes and seat names into one state and renders it as JSON text.
 * apply() hands each frame to stream_ and keeps its time stamp, setLink() records the connection,
 * and json() reads them all afresh at each call, so nothing rendered is cached.
 */
#include "board_state.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "utf16.h"

Result<bool> BoardState::apply(const DecodedFrame& frame, Clock::time_point now) {
  const Result<bool> changed =
      stream_.apply(frame.type, fromUTF16LEString(frame.payload).utf8, now);
  if (!changed)
    return changed.error();
  const std::string& stamp = stream_.timeStamp();
  // A document that repeats known facts under a new stamp still counts as a change. With the same
  // stamp and nothing altered the result is false, and an empty stamp leaves the previous one
  // standing.
  const bool newStamp = !stamp.empty() && stamp != lastDocument_;
  if (newStamp)
    lastDocument_ = stamp;
  return *changed || newStamp;
}

void BoardState::setLink(Link link, std::string detail) {
  link_ = link;
  detail_ = std::move(detail);
}

std::string BoardState::json() const {
  using nlohmann::json;
  const char* status = "connecting";
  if (link_ == Link::Connected)
    status = stream_.sourceFailing() ? "source failing" : "connected";
  else if (link_ == Link::Reconnecting)
    status = "reconnecting";
  // Who sits at a seat, as the names file says.
  const auto person = [this](std::int64_t id, json& entry) {
    const auto known = names_.find(id);
    entry["person"] = known == names_.end() ? json(nullptr) : json(known->second.name);
    entry["role"] = known == names_.end() || known->second.role.empty() ? json(nullptr)
                                                                        : json(known->second.role);
  };
  json seats = json::array();
  for (const auto& [id, seat] : stream_.seats()) {
    // A seat with micOn true but confirmed false goes out with "mic" false, so an unconfirmed
    // microphone is not shown as on.
    json entry = {{"id", std::to_string(id)},
                  {"name", seat.name},
                  {"mic", seat.micOn && seat.confirmed},
                  {"confirmed", seat.confirmed}};
    person(id, entry);
    seats.push_back(std::move(entry));
  }
  // Null means the list is unknown; an empty array means it is known and nobody is on it.
  json speaking = nullptr;
  if (stream_.knowsActiveList()) {
    speaking = json::array();
    for (const std::int64_t id : stream_.active()) {
      // at() throws for a missing key, so each active id must have its seat in stream_.
      json entry = {{"id", std::to_string(id)}, {"name", stream_.seats().at(id).name}};
      person(id, entry);
      speaking.push_back(std::move(entry));
    }
  }
  const json out = {{"status", status},
                    {"detail", detail_},
                    {"source_failing", stream_.sourceFailing()},
                    {"seats", std::move(seats)},
                    {"speaking", std::move(speaking)},
                    {"last_document", lastDocument_.empty() ? json(nullptr) : json(lastDocument_)}};
  // Names come decoded from UTF-16 and are valid UTF-8; replace, never throw,
  // all the same.
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}
