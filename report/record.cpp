#include "record.h"

#include <algorithm>
#include <utility>

#include "frame.h"
#include "state.h"
#include "time_stamp.h"
#include "visible.h"
#include "xml_tags.h"

std::string_view unknownText(Unknown why) {
  switch (why) {
    case Unknown::SourceFailing:
      return "source failing";
    case Unknown::StreamLost:
      return "stream lost";
    case Unknown::FramesMissing:
      return "frames missing";
    case Unknown::NotYetKnown:
      return "not yet known";
    case Unknown::ClockSetBack:
      return "clock set back";
  }
  return "unknown";
}

namespace {

// How long the source counts as failing after its last failure document, on
// the documents' clock: the rule every reader of the stream keeps.
constexpr std::int64_t kFailureLasts = Ticks(StreamState::kSourceWellAfter).count();

Moment formatMoment(const std::vector<ClockSegment>& clock, std::int64_t at) {
  if (clock.empty())
    return {at, ""};
  auto after = std::upper_bound(
      clock.begin(), clock.end(), at,
      [](std::int64_t value, const ClockSegment& segment) { return value < segment.at; });
  const ClockSegment& segment = after == clock.begin() ? clock.front() : *std::prev(after);
  const std::chrono::sys_time<Ticks> utc{Ticks{at - segment.shift}};
  return {at,
          formatTimeStamp(std::chrono::time_point_cast<std::chrono::system_clock::duration>(utc),
                          segment.utcOffset)};
}

// What one document says, read whole before anything is taken from it.
struct Document {
  enum class Kind { Seat, List, Failure } kind = Kind::Seat;
  std::string stamp;
  std::int64_t seat = 0;
  std::string name;
  bool on = false;
  std::vector<std::pair<std::int64_t, std::string>> list;  // seat and name, in list order
};

// The document, or what makes it unreadable.
std::optional<Document> readDocument(std::uint32_t type, std::string_view text,
                                     std::string& fault) {
  StartTags tags(text);
  const bool seatType = type == static_cast<std::uint32_t>(MessageType::Seat);
  if (!tags.next() || tags.name() != (seatType ? "SeatActivity" : "DiscussionActivity")) {
    fault = seatType ? "no SeatActivity" : "no DiscussionActivity";
    return std::nullopt;
  }
  Document document;
  document.stamp = tags.attribute("TimeStamp").value_or("");
  if (!readTimeStamp(document.stamp)) {
    fault = "no readable TimeStamp";
    return std::nullopt;
  }
  if (seatType) {
    std::optional<std::int64_t> id;
    if (tags.next("Seat"))
      id = tags.integerAttribute("Id");
    if (!id || !tags.next("SeatData")) {
      fault = "no Seat Id or SeatData";
      return std::nullopt;
    }
    const std::optional<std::string> name = tags.attribute("Name");
    const std::optional<std::string> mic = tags.attribute("MicrophoneActive");
    if (!name || !mic || (*mic != "true" && *mic != "false")) {
      fault = "no seat name or microphone state";
      return std::nullopt;
    }
    document.seat = *id;
    document.name = *name;
    document.on = *mic == "true";
    return document;
  }
  if (!tags.next("Discussion")) {
    fault = "no Discussion";
    return std::nullopt;
  }
  const std::optional<std::string> discussion = tags.attribute("Id");
  if (discussion == "80") {
    document.kind = Document::Kind::Failure;
    return document;
  }
  if (discussion != "71") {
    fault = "a Discussion Id other than 71 or 80";
    return std::nullopt;
  }
  document.kind = Document::Kind::List;
  while (tags.next("ParticipantContainer")) {
    std::optional<std::int64_t> id;
    if (tags.next("Seat"))
      id = tags.integerAttribute("Id");
    if (!id || !tags.next("SeatData")) {
      fault = "a participant without its seat";
      return std::nullopt;
    }
    document.list.emplace_back(*id, tags.attribute("Name").value_or(""));
  }
  return document;
}

}  // namespace

Moment MeetingRecord::momentAt(std::int64_t at) const {
  return formatMoment(clock, at);
}

Moment RecordKeeper::momentAt(std::int64_t at) const {
  return formatMoment(clock_, at);
}

RecordKeeper::Seat& RecordKeeper::seat(std::int64_t id) {
  auto [entry, added] = seats_.try_emplace(id);
  if (added)
    entry->second.state = unsettled_ == Unsettled::No ? SeatState::Off : SeatState::Unresolved;
  return entry->second;
}

std::optional<std::string> RecordKeeper::take(std::uint32_t type, std::string_view payload) {
  if (!isKnownMessageType(type))
    return "a frame of unknown message type " + std::to_string(type) + ": skipped";
  if (payload.size() < 2 || payload.size() % 2 != 0 || payload[0] != '\xFF' ||
      payload[1] != '\xFE') {
    damaged_ = true;
    return std::string("not a document (") +
           (payload.size() % 2 != 0 ? "an odd length" : "no byte-order mark") +
           "): skipped; the time until the next active list is unknown";
  }
  std::string fault;
  const std::optional<Document> document = readDocument(type, payloadText(payload), fault);
  if (!document) {
    damaged_ = true;
    return "an unreadable document (" + fault +
           "): skipped; the time until the next active list is unknown";
  }
  const TimeStampParts parts = *readTimeStamp(document->stamp);
  std::int64_t at = parts.instant.time_since_epoch().count() + shift_;
  std::optional<std::string> note;
  Moment moment{at, document->stamp};
  if (started_ && at < last_.at) {
    // The system's clock was set back: durations after this hold, but how
    // long passed across it is not known. The record's clock goes on from
    // the document before.
    note = "its time stamp " + visibleText(document->stamp, Layout::Escape) +
           " is earlier than the one before (" + last_.stamp +
           "): the system's clock was set back; the time across it is unknown";
    shift_ += last_.at - at;
    moment.at = at = last_.at;
  }
  if (clock_.empty() || clock_.back().shift != shift_ || clock_.back().utcOffset != parts.utcOffset)
    clock_.push_back({at, shift_, parts.utcOffset});
  if (!started_) {
    started_ = true;
    first_ = last_ = moment;
    unsettledSince_ = moment;
  }
  if (failing_ && moment.at > lastFailure_.at + kFailureLasts)
    endFailure(momentAt(lastFailure_.at + kFailureLasts), false);
  if (note) {
    // Whatever is on goes on, but its length across the step is unknown.
    addUnknown(last_, moment, Unknown::ClockSetBack);
    for (auto& [id, entry] : seats_) {
      if (entry.state != SeatState::On)
        continue;
      close(entry, id, last_, true);
      entry.state = SeatState::On;
      entry.since = moment;
      entry.openStart = true;
    }
  }
  last_ = moment;
  ++documents_;
  if (lostStream_)
    reconnected(moment.at);
  switch (document->kind) {
    case Document::Kind::Failure:
      if (!failing_)
        beginFailure(moment);
      lastFailure_ = moment;
      break;
    case Document::Kind::Seat:
      if (failing_)
        endFailure(moment, true);
      takeSeat(moment, document->seat, document->name, document->on);
      break;
    case Document::Kind::List:
      if (failing_)
        endFailure(moment, true);
      takeList(moment, document->list);
      break;
  }
  return note;
}

void RecordKeeper::close(Seat& entry, std::int64_t id, const Moment& at, bool openEnd) {
  interventions_.push_back({id, entry.name, entry.since, at, entry.openStart, openEnd});
  entry.state = SeatState::Off;
}

void RecordKeeper::addUnknown(const Moment& from, const Moment& to, Unknown why) {
  if (to.at < from.at || (to.at == from.at && why != Unknown::ClockSetBack))
    return;
  if (!unknown_.empty() && unknown_.back().why == why && unknown_.back().to.at >= from.at) {
    if (to.at > unknown_.back().to.at)
      unknown_.back().to = to;
    return;
  }
  unknown_.push_back({from, to, why});
}

// Nothing after `at` is known any more: what was taken since ends there,
// open, or goes, and no seat is on (the caller settles them again).
void RecordKeeper::cutAt(const Moment& at) {
  // By their end, so only the last ones reach past `at`; those that
  // started before it end there, and keep their order.
  const auto after =
      std::find_if(interventions_.rbegin(), interventions_.rend(), [&](const Intervention& i) {
        return i.to.at <= at.at;
      }).base();
  auto kept = after;
  for (auto i = after; i != interventions_.end(); ++i) {
    if (i->from.at < at.at) {
      i->to = at;
      i->openEnd = true;
      *kept++ = std::move(*i);
    }
  }
  interventions_.erase(kept, interventions_.end());
  for (auto& [id, entry] : seats_) {
    if (entry.state == SeatState::On && entry.since.at < at.at)
      close(entry, id, at, true);
    entry.state = SeatState::Unresolved;
    entry.mentioned = false;
  }
}

void RecordKeeper::beginFailure(const Moment& at) {
  settledBeforeFailure_ = unsettled_ == Unsettled::No;
  if (!settledBeforeFailure_) {
    // Never settled: nothing is known of the time before either.
    cutAt(unsettledSince_);
    addUnknown(unsettledSince_, at, unsettledWhy_);
  }
  for (auto& [id, entry] : seats_) {
    entry.onBefore = entry.state == SeatState::On;
    if (entry.onBefore)
      close(entry, id, at, true);
    entry.state = SeatState::Unresolved;
    entry.mentioned = false;
  }
  failing_ = true;
  failingSince_ = at;
}

void RecordKeeper::endFailure(const Moment& at, bool byDocument) {
  addUnknown(failingSince_, at, Unknown::SourceFailing);
  failing_ = false;
  atRecordStart_ = false;
  ambiguousUntil_.reset();
  if (!byDocument && settledBeforeFailure_) {
    // No failure document for more than two polls, and no document: the
    // source answers again with nothing changed from the last good poll,
    // which is what the server sends changes against. What was on is on
    // again, since an unknown time.
    for (auto& [id, entry] : seats_) {
      entry.state = entry.onBefore ? SeatState::On : SeatState::Off;
      entry.since = at;
      entry.openStart = true;
    }
    unsettled_ = Unsettled::No;
    lastList_ = at;
    return;
  }
  // The first poll after the failure sends what changed during it; its
  // active list tells who speaks, each since an unknown time.
  unsettled_ = byDocument ? Unsettled::Recovery : Unsettled::Live;
  unsettledSince_ = at;
  unsettledWhy_ = byDocument ? Unknown::SourceFailing : Unknown::NotYetKnown;
}

void RecordKeeper::takeSeat(const Moment& at, std::int64_t id, std::string_view name, bool on) {
  Seat& entry = seat(id);
  entry.name = name;
  if (unsettled_ == Unsettled::Recovery) {
    // The active list at the end of this poll says it all.
    entry.mentioned = true;
    return;
  }
  if (on) {
    if (entry.state != SeatState::On) {
      entry.state = SeatState::On;
      entry.since = at;
      entry.openStart = false;
    }
  } else if (entry.state == SeatState::On) {
    close(entry, id, at, false);
  } else if (entry.state == SeatState::Unresolved) {
    // A seat first mentioned switched off: it was speaking until now, or
    // it has just appeared. At the record's start that is within its
    // first poll; after a reconnect it may be a long time.
    entry.state = SeatState::Off;
    if (!atRecordStart_)
      ambiguousUntil_ = at;
  }
  if (unsettled_ == Unsettled::Live)
    entry.mentioned = true;
}

void RecordKeeper::settleFromList(const std::vector<std::int64_t>& listed, const Moment& onSince,
                                  bool openStart) {
  for (auto& [id, entry] : seats_) {
    const bool on = std::binary_search(listed.begin(), listed.end(), id);
    if (on && entry.state != SeatState::On) {
      entry.state = SeatState::On;
      entry.since = onSince;
      entry.openStart = openStart;
    } else if (!on) {
      entry.state = SeatState::Off;
    }
    entry.mentioned = false;
  }
}

void RecordKeeper::takeList(const Moment& at,
                            const std::vector<std::pair<std::int64_t, std::string>>& list) {
  std::vector<std::int64_t> listed;
  listed.reserve(list.size());
  for (const auto& [id, name] : list) {
    seat(id).name = name;
    listed.push_back(id);
  }
  std::sort(listed.begin(), listed.end());
  // Whether what the seat notifications said agrees with the list: every
  // seat they switched on is listed, and every other is not.
  auto agrees = [&](bool onlyMentioned) {
    if (damaged_)
      return false;
    for (const auto& [id, entry] : seats_) {
      if (onlyMentioned && !entry.mentioned)
        continue;
      if ((entry.state == SeatState::On) != std::binary_search(listed.begin(), listed.end(), id))
        return false;
    }
    return true;
  };
  const Moment trusted = lastList_.value_or(first_);
  switch (unsettled_) {
    case Unsettled::No:
      if (!agrees(false)) {
        // Frames went missing since the last list (a reconnect in the
        // recording, a frame that could not be read): when, is not known.
        cutAt(trusted);
        addUnknown(trusted, at, Unknown::FramesMissing);
        settleFromList(listed, at, true);
      }
      break;
    case Unsettled::Live:
      if (!agrees(true)) {
        cutAt(unsettledSince_);
        addUnknown(unsettledSince_, at, Unknown::FramesMissing);
        settleFromList(listed, at, true);
        break;
      }
      {
        // Changes since `unsettledSince_` were sent as they happened: a
        // seat listed now that no notification mentioned has been on all
        // along, one not listed off all along; except before a seat that
        // might have been speaking (ambiguousUntil_), which stays unknown.
        Moment known = unsettledSince_;
        if (ambiguousUntil_ && ambiguousUntil_->at > known.at) {
          known = *ambiguousUntil_;
          addUnknown(unsettledSince_, known, unsettledWhy_);
          for (Intervention& i : interventions_) {
            if (i.to.at > unsettledSince_.at && i.from.at < known.at) {
              i.from = known;
              i.openStart = true;
            }
          }
          std::erase_if(interventions_, [&](const Intervention& i) {
            return i.to.at > unsettledSince_.at && i.to.at <= known.at;
          });
          for (auto& [id, entry] : seats_) {
            if (entry.state == SeatState::On && entry.since.at < known.at) {
              entry.since = known;
              entry.openStart = true;
            }
          }
        }
        for (auto& [id, entry] : seats_) {
          if (entry.state != SeatState::Unresolved)
            continue;
          const bool on = std::binary_search(listed.begin(), listed.end(), id);
          entry.state = on ? SeatState::On : SeatState::Off;
          entry.since = known;
          entry.openStart = true;
        }
        for (auto& [id, entry] : seats_)
          entry.mentioned = false;
      }
      break;
    case Unsettled::Recovery:
      if (damaged_) {
        addUnknown(unsettledSince_, at, Unknown::FramesMissing);
        settleFromList(listed, at, true);
      } else {
        settleFromList(listed, unsettledSince_, true);
      }
      break;
  }
  unsettled_ = Unsettled::No;
  atRecordStart_ = false;
  ambiguousUntil_.reset();
  lastList_ = at;
  damaged_ = false;
}

void RecordKeeper::lost(std::int64_t when) {
  if (!started_)
    return;
  const Moment at = momentAt(std::max(when, last_.at));
  if (failing_) {
    addUnknown(failingSince_, at, Unknown::SourceFailing);
    failing_ = false;
  } else if (unsettled_ != Unsettled::No) {
    cutAt(unsettledSince_);
    addUnknown(unsettledSince_, at, unsettledWhy_);
  }
  for (auto& [id, entry] : seats_) {
    if (entry.state == SeatState::On)
      close(entry, id, at, true);
    entry.state = SeatState::Unresolved;
    entry.mentioned = false;
  }
  lostStream_ = true;
  lostAt_ = at;
  unsettled_ = Unsettled::Live;
  unsettledSince_ = at;
  unsettledWhy_ = Unknown::StreamLost;
}

void RecordKeeper::reconnected(std::int64_t when) {
  if (!started_ || !lostStream_)
    return;
  const Moment at = momentAt(std::max(when, lostAt_.at));
  addUnknown(lostAt_, at, Unknown::StreamLost);
  lostStream_ = false;
  unsettled_ = Unsettled::Live;
  unsettledSince_ = at;
  unsettledWhy_ = Unknown::StreamLost;
  atRecordStart_ = false;
  ambiguousUntil_.reset();
  damaged_ = false;
  lastList_.reset();
}

MeetingRecord RecordKeeper::record(std::optional<std::int64_t> end) const {
  MeetingRecord out;
  if (!started_)
    return out;
  RecordKeeper rest = *this;
  Moment to = end && *end > last_.at ? momentAt(*end) : last_;
  if (rest.failing_ && to.at > rest.lastFailure_.at + kFailureLasts)
    rest.endFailure(rest.momentAt(rest.lastFailure_.at + kFailureLasts), false);
  if (rest.failing_) {
    rest.addUnknown(rest.failingSince_, to, Unknown::SourceFailing);
  } else if (rest.lostStream_) {
    rest.addUnknown(rest.lostAt_, to, Unknown::StreamLost);
  } else if (rest.unsettled_ != Unsettled::No) {
    rest.cutAt(rest.unsettledSince_);
    rest.addUnknown(rest.unsettledSince_, to, rest.unsettledWhy_);
  } else if (rest.damaged_) {
    // A frame that could not be read since the last list, and no list to
    // say what it changed.
    const Moment trusted = rest.lastList_.value_or(rest.first_);
    rest.cutAt(trusted);
    rest.addUnknown(trusted, to, Unknown::FramesMissing);
  } else {
    for (auto& [id, entry] : rest.seats_) {
      if (entry.state == SeatState::On)
        rest.close(entry, id, to, true);
    }
  }
  out.from = first_;
  out.to = to;
  out.interventions = std::move(rest.interventions_);
  out.unknown = std::move(rest.unknown_);
  std::sort(out.unknown.begin(), out.unknown.end(),
            [](const UnknownSpan& a, const UnknownSpan& b) { return a.from.at < b.from.at; });
  for (const auto& [id, entry] : seats_)
    out.seatNames.emplace(id, entry.name);
  out.clock = clock_;
  return out;
}
