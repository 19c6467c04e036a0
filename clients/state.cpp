/*
 * Rebuilds the seats and the list of speakers from the server's XML notifications and renders them
 * as one line or as a table. StreamState::apply is the way in: it walks the document with Tags,
 * updates the seats and the active list, and tells whether anything visible changed. A seat
 * message updates one seat, while a discussion message replaces the whole active list and touches
 * the seats it names. speaking, line and table only read that state.
 */
#include "state.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <utility>

#include "frame.h"
#include "utf16.h"
#include "visible.h"

namespace {

// The text of an attribute value with the entities the server writes (and
// numeric ones) turned back into characters.
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t at = 0; at < value.size();) {
    // An '&' with no ';' after it gives npos as well, and is copied like an ordinary character.
    const std::size_t end = value[at] == '&' ? value.find(';', at) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out += value[at++];
      continue;
    }
    const std::string_view entity = value.substr(at + 1, end - at - 1);
    static const std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    bool known = false;
    for (const auto& [name, c] : kNamed) {
      if (entity == name) {
        out += c;
        known = true;
      }
    }
    if (!known && entity.size() > 1 && entity[0] == '#') {
      const bool hex = entity[1] == 'x' || entity[1] == 'X';
      const std::string_view digits = entity.substr(hex ? 2 : 1);
      std::uint32_t code = 0;
      const auto [rest, error] =
          std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
      // The number must fill the whole entity and lie within Unicode. "&#x41;" leaves the digits
      // "41", read in base 16 as 65, and adds "A"; "&#12z;" stops at the z and is copied
      // unchanged.
      if (error == std::errc() && rest == digits.data() + digits.size() && code <= 0x10FFFF) {
        appendUTF8(out, code);
        known = true;
      }
    }
    if (!known) {
      out += value.substr(at, end - at + 1);  // not an entity we know: as it is
    }
    at = end + 1;
  }
  return out;
}

// The start tags of a document, in order, read just well enough for the
// notifications: name and attributes.
class Tags {
 public:
  // Only views are kept, so the document has to outlive this object.
  explicit Tags(std::string_view xml) : xml_(xml) {}

  // Moves to the next start tag named `name`; false when there is none.
  bool next(std::string_view name) {
    for (;;) {
      const std::size_t open = xml_.find('<', at_);
      if (open == std::string_view::npos)
        return false;
      const std::size_t close = xml_.find('>', open);
      if (close == std::string_view::npos)
        return false;
      tag_ = xml_.substr(open + 1, close - open - 1);
      at_ = close + 1;
      // For a closing tag the '/' is at position 0, which makes the name empty, so </Seat> does
      // not match "Seat".
      const std::size_t nameEnd = tag_.find_first_of(" /");
      if (tag_.substr(0, nameEnd) == name)
        return true;
    }
  }

  // The current tag's attribute `name`, unescaped.
  std::optional<std::string> attribute(std::string_view name) const {
    // The leading space makes the whole name match: "Id" is not found inside SeatId="4".
    const std::string marker = " " + std::string(name) + "=\"";
    const std::size_t start = tag_.find(marker);
    if (start == std::string_view::npos)
      return std::nullopt;
    const std::size_t valueStart = start + marker.size();
    const std::size_t end = tag_.find('"', valueStart);
    if (end == std::string_view::npos)
      return std::nullopt;
    return unescape(tag_.substr(valueStart, end - valueStart));
  }

 private:
  std::string_view xml_;
  std::string_view tag_;
  std::size_t at_ = 0;
};

std::optional<std::int64_t> number(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  std::int64_t value = 0;
  const auto [rest, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // Trailing characters make the whole text invalid, so "12a" gives nothing rather than 12.
  if (error != std::errc() || rest != text->data() + text->size())
    return std::nullopt;
  return value;
}

Error unreadable(const std::string& what) {
  return Error{"unreadable document: " + what, {}};
}

}  // namespace

Result<bool> StreamState::apply(std::uint32_t type, std::string_view document) {
  Tags tags(document);
  if (type == static_cast<std::uint32_t>(MessageType::Seat)) {
    std::optional<std::int64_t> id;
    if (tags.next("Seat"))
      id = number(tags.attribute("Id"));
    if (!id)
      return unreadable("no Seat Id");
    if (!tags.next("SeatData"))
      return unreadable("no SeatData");
    const std::optional<std::string> name = tags.attribute("Name");
    const std::optional<std::string> mic = tags.attribute("MicrophoneActive");
    if (!name || !mic)
      return unreadable("no seat name or microphone state");
    const Seat seat{*name, *mic == "true"};
    // try_emplace leaves a seat that is already there alone, so the old value can still be
    // compared before it is overwritten.
    auto [entry, added] = seats_.try_emplace(*id, seat);
    if (added)
      return true;
    const bool changed = !(entry->second == seat);
    entry->second = seat;
    return changed;
  }
  if (type != static_cast<std::uint32_t>(MessageType::Discussion))
    return false;
  if (!tags.next("Discussion"))
    return unreadable("no Discussion");
  if (tags.attribute("Id") == "80") {
    // The source failed: the active list is as the last good document said.
    return !std::exchange(sourceFailing_, true);
  }
  std::vector<std::int64_t> active;
  // The first list, or the first after a failure, counts as a change even when it is empty,
  // because speaking or the failure notice then reads differently.
  bool changed = sourceFailing_ || !knowActiveList_;
  while (tags.next("ParticipantContainer")) {
    std::optional<std::int64_t> id;
    if (tags.next("Seat"))
      id = number(tags.attribute("Id"));
    if (!id || !tags.next("SeatData"))
      return unreadable("a participant without its seat");
    const std::string name = tags.attribute("Name").value_or("");
    // Listed means speaking, so the microphone is on.
    Seat& seat = seats_[*id];
    changed = changed || seat.name != name || !seat.micOn;
    seat = Seat{name, true};
    active.push_back(*id);
  }
  // The comparison includes order: going from 3, 5 to 5, 3 is a change, as speaking prints the
  // names in that order.
  changed = changed || active != active_;
  active_ = std::move(active);
  knowActiveList_ = true;
  sourceFailing_ = false;
  return changed;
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
    // at() finds the seat because apply enters each listed id in seats_ before it stores the list.
    names += visibleText(seats_.at(id).name, Layout::Escape);
  }
  return names;
}

// Gives, for example, "3 Ann on, 5 Bob off; speaking: Ann". Names are escaped so that a line feed
// in one cannot split the line.
std::string StreamState::line() const {
  std::string out;
  for (const auto& [id, seat] : seats_) {
    if (!out.empty())
      out += ", ";
    out += std::to_string(id) + " " + visibleText(seat.name, Layout::Escape) +
           (seat.micOn ? " on" : " off");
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
    // Pads to the 12 columns of the heading; an id of 12 or more characters still gets one space
    // after it.
    row.resize(std::max<std::size_t>(row.size() + 1, 12), ' ');
    row += seat.micOn ? "on          " : "off         ";
    out += row + visibleText(seat.name, Layout::Escape) + "\n";
  }
  out += "\nspeaking: " + speaking() + "\n";
  if (sourceFailing_)
    out += "the speaker source is failing\n";
  return out;
}
