#include "state.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "frame.h"
#include "visible.h"
#include "xml_tags.h"

namespace {

Error unreadable(const std::string& what) {
  return Error{"unreadable document: " + what, {}};
}

}  // namespace

Result<bool> StreamState::apply(std::uint32_t type, std::string_view document,
                                Clock::time_point now) {
  if (!isKnownMessageType(type))
    return false;
  // The document is read whole before anything is taken from it, so that
  // one that fails part-way leaves the state as it was.
  StartTags tags(document);
  // The root element, whose time stamp says when the server made it.
  std::string stamp;
  if (tags.next())
    stamp = tags.attribute("TimeStamp").value_or("");
  if (type == static_cast<std::uint32_t>(MessageType::Seat)) {
    std::optional<std::int64_t> id;
    if (tags.next("Seat"))
      id = tags.integerAttribute("Id");
    if (!id)
      return unreadable("no Seat Id");
    if (!tags.next("SeatData"))
      return unreadable("no SeatData");
    const std::optional<std::string> name = tags.attribute("Name");
    const std::optional<std::string> mic = tags.attribute("MicrophoneActive");
    if (!name || !mic)
      return unreadable("no seat name or microphone state");
    timeStamp_ = std::move(stamp);
    // A seat notification comes of a poll that the source answered.
    const bool healed = std::exchange(sourceFailing_, false);
    const Seat seat{*name, *mic == "true", true, now};
    auto [entry, added] = seats_.try_emplace(*id, seat);
    if (added)
      return true;
    const bool changed = !(entry->second == seat);
    entry->second = seat;
    return changed || healed;
  }
  if (!tags.next("Discussion"))
    return unreadable("no Discussion");
  if (tags.attribute("Id") == "80") {
    // The source failed: the active list is as the last good document said.
    timeStamp_ = std::move(stamp);
    failingUntil_ = now + kSourceWellAfter;
    return !std::exchange(sourceFailing_, true);
  }
  std::vector<std::pair<std::int64_t, std::string>> participants;  // seat and name, in order
  while (tags.next("ParticipantContainer")) {
    std::optional<std::int64_t> id;
    if (tags.next("Seat"))
      id = tags.integerAttribute("Id");
    if (!id || !tags.next("SeatData"))
      return unreadable("a participant without its seat");
    participants.emplace_back(*id, tags.attribute("Name").value_or(""));
  }
  timeStamp_ = std::move(stamp);
  std::vector<std::int64_t> active;
  bool changed = sourceFailing_ || !knowActiveList_;
  for (auto& [id, name] : participants) {
    // Listed means speaking, so the microphone is on.
    Seat& seat = seats_[id];
    const Seat listed{std::move(name), true, true, now};
    changed = changed || !(seat == listed);
    seat = listed;
    active.push_back(id);
  }
  // Not listed means not speaking: a seat whose "off" was missed (a frame
  // lost with a connection) is off all the same. Looked up in a sorted
  // copy: a list of thousands, each against every seat, stays fast.
  std::vector<std::int64_t> listed = active;
  std::sort(listed.begin(), listed.end());
  for (auto& [id, seat] : seats_) {
    if (std::binary_search(listed.begin(), listed.end(), id))
      continue;
    const Seat silent{seat.name, false, true, seat.lastMentioned};
    changed = changed || !(seat == silent);
    seat = silent;
  }
  changed = changed || active != active_;
  active_ = std::move(active);
  knowActiveList_ = true;
  sourceFailing_ = false;
  return changed;
}

bool StreamState::advance(Clock::time_point now) {
  if (!sourceFailing_ || now < failingUntil_)
    return false;
  sourceFailing_ = false;
  return true;
}

void StreamState::reconnected(Clock::time_point now) {
  for (auto& [id, seat] : seats_)
    seat.confirmed = false;
  active_.clear();
  knowActiveList_ = false;
  // The time away is not counted: the new stream gets the whole while to
  // say that the source still fails.
  if (sourceFailing_)
    failingUntil_ = now + kSourceWellAfter;
}

bool StreamState::forget(Clock::time_point before) {
  const std::size_t erased = std::erase_if(
      seats_, [before](const auto& entry) { return entry.second.lastMentioned < before; });
  if (erased > 0) {
    // The active list names only seats that are known.
    std::erase_if(active_, [this](std::int64_t id) { return !seats_.contains(id); });
  }
  return erased > 0;
}

std::string StreamState::speaking() const {
  if (!knowActiveList_)
    return "unknown yet";
  if (active_.empty())
    return "nobody";
  std::string names;
  for (const std::int64_t id : active_) {
    if (!names.empty())
      names += ", ";
    names += visibleText(seats_.at(id).name, Layout::Escape);
  }
  return names;
}

std::string StreamState::line() const {
  std::string out;
  for (const auto& [id, seat] : seats_) {
    if (!out.empty())
      out += ", ";
    out += std::to_string(id) + " " + visibleText(seat.name, Layout::Escape) +
           (!seat.confirmed ? " unconfirmed"
            : seat.micOn    ? " on"
                            : " off");
  }
  out += (out.empty() ? "" : "; ") + std::string("speaking: ") + speaking();
  if (sourceFailing_)
    out += "; source failing";
  return out;
}

std::string StreamState::table() const {
  std::string out = "seat        microphone  name\n";
  for (const auto& [id, seat] : seats_) {
    std::string row = std::to_string(id);
    row.resize(std::max<std::size_t>(row.size() + 1, 12), ' ');
    row += !seat.confirmed ? "unconfirmed " : seat.micOn ? "on          " : "off         ";
    out += row + visibleText(seat.name, Layout::Escape) + "\n";
  }
  out += "\nspeaking: " + speaking() + "\n";
  if (sourceFailing_)
    out += "the speaker source is failing\n";
  return out;
}
