// What the board shows: the stream's state as seatcast-listen --state keeps
// it, plus what only a display needs (whether the stream is there, when the
// last document was made), as the JSON that /state and every live update
// carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame_decoder.h"
#include "names.h"
#include "result.h"
#include "state.h"

class BoardState {
 public:
  // Where the connection to the stream stands.
  enum class Link { Connecting, Connected, Reconnecting };

  using Clock = StreamState::Clock;

  // Takes in one frame, received at `now`. Returns whether anything shown
  // changed (the time of the last document counts), or an error naming what
  // the document lacks; then the state, and its JSON, are as before: a
  // document that fails part-way is taken in not at all.
  Result<bool> apply(const DecodedFrame& frame, Clock::time_point now = Clock::now());

  // The stream is back after a loss, at `now`: what it said before is
  // unconfirmed until it says it again, and a failing source stays failing
  // until the new stream has had the time to say so (StreamState::reconnected).
  void reconnected(Clock::time_point now = Clock::now()) { stream_.reconnected(now); }
  // It is `now`, and no document has come since the last: whether anything
  // shown changed (a failing source well again, StreamState::advance). While
  // the stream is not connected, nothing: time without the stream is not
  // time in which no failure document came.
  bool advance(Clock::time_point now) { return link_ == Link::Connected && stream_.advance(now); }
  // When advance() would next change something, unless a document comes
  // first: a failing source's kSourceWellAfter after its last failure
  // document. Nothing while the source is well or the stream not connected.
  std::optional<Clock::time_point> changesAt() const {
    return link_ == Link::Connected ? stream_.sourceWellAt() : std::nullopt;
  }
  // Forgets the seats not mentioned since `before`; whether any was.
  bool forget(Clock::time_point before) { return stream_.forget(before); }
  // The names people read, by seat.
  void setNames(Names names) { names_ = std::move(names); }

  // `detail` says why, for Reconnecting ("dial tcp 127.0.0.1:20000:
  // Connection refused"), or where, for Connected.
  void setLink(Link link, std::string detail);
  Link link() const { return link_; }
  // Whether the speaker source is failing, as last known
  // (StreamState::sourceFailing).
  bool sourceFailing() const { return stream_.sourceFailing(); }

  // The state as one JSON object:
  //   {"status": "connecting" | "connected" | "source failing" | "reconnecting",
  //    "detail": TEXT, "source_failing": BOOL,
  //    "seats": [{"id": "N", "name": TEXT, "mic": BOOL, "confirmed": BOOL,
  //               "person": TEXT | null, "role": TEXT | null}, ...]  (by id),
  //    "speaking": [{"id": "N", "name": TEXT, "person": ..., "role": ...}, ...]
  //                (the active list, in order; null until a discussion
  //                document has come since the last connection),
  //    "last_document": TIME STAMP | null}
  // "source failing" is the status while connected and the speaker source
  // fails (StreamState::sourceFailing); "source_failing" says it whatever
  // the link, as last known. "name" is the seat's name from the stream;
  // "person" and "role" come from the names file.
  // Identifiers are 64-bit, so they go as text: a JavaScript number holds
  // integers exactly only up to 2^53.
  std::string json() const;

 private:
  StreamState stream_;
  Names names_;
  Link link_ = Link::Connecting;
  std::string detail_;
  std::string lastDocument_;  // the last document's TimeStamp attribute
};
