// What the board shows: the stream's state as seatcast-listen --state keeps
// it, plus what only a display needs (whether the stream is there, when the
// last document was made), as the JSON that /state and every live update
// carry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame_decoder.h"
#include "result.h"
#include "state.h"

class BoardState {
 public:
  // Where the connection to the stream stands.
  enum class Link { Connecting, Connected, Reconnecting };

  // Takes in one frame. Returns whether anything shown changed (the time of
  // the last document counts), or an error naming what the document lacks;
  // then the state is as before.
  Result<bool> apply(const DecodedFrame& frame);

  // `detail` says why, for Reconnecting ("dial tcp 127.0.0.1:20000:
  // Connection refused"), or where, for Connected.
  void setLink(Link link, std::string detail);
  Link link() const { return link_; }

  // The state as one JSON object:
  //   {"status": "connecting" | "connected" | "source failing" | "reconnecting",
  //    "detail": TEXT, "source_failing": BOOL,
  //    "seats": [{"id": "N", "name": TEXT, "mic": BOOL}, ...]  (by id),
  //    "speaking": [{"id": "N", "name": TEXT}, ...] (the active list, in order;
  //                null until a discussion document has come),
  //    "last_document": TIME STAMP | null}
  // Identifiers are 64-bit, so they go as text: a JavaScript number holds
  // integers exactly only up to 2^53.
  std::string json() const;

 private:
  StreamState stream_;
  Link link_ = Link::Connecting;
  std::string detail_;
  std::string lastDocument_;  // the last document's TimeStamp attribute
};
