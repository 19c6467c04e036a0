// The XML notification documents, returned as UTF-16LE payloads ready to be
// framed, or framed once and stamped as they go out (Notification). Each
// reads the clock for its own time stamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame.h"
#include "result.h"
#include "speaker.h"

// Seat notification (SeatActivity, message type 5) for `speaker`, with
// `micState` as its microphone state: the loop passes false for a seat that
// has left the list whatever its record says.
std::string generateSeatXML(const Speaker& speaker, bool micState);

// Discussion notification (DiscussionActivity "71", message type 3): one
// participant entry per speaker whose microphone is on, in list order, or an
// empty active list when there is none.
std::string generateDiscussionXML(const std::vector<Speaker>& speakers);

// Discussion notification "80" with an empty participant list, sent when the
// speaker source fails.
std::string generateEmptyXML();

// The same documents as UTF-8 text with a given time stamp.
std::string seatXMLText(const Speaker& speaker, bool micState, std::string_view timeStamp);
std::string discussionXMLText(const std::vector<Speaker>& speakers, std::string_view timeStamp);
std::string emptyXMLText(std::string_view timeStamp);

// A notification framed for sending and built once: everything but its time
// stamp, which is written when it goes out (stamp()), so that its size is
// known, and checked, on the very bytes that are sent. A time stamp always
// has the same length, so the stamp changes no size.
class Notification {
 public:
  // The documents above, each with the one time stamp.
  static Notification seat(const Speaker& speaker, bool micState);
  static Notification discussion(const std::vector<Speaker>& speakers);
  static Notification failure();

  MessageType type() const { return type_; }
  // The payload's bytes, its byte-order mark included: what a client's
  // limit, kMaxPayloadBytes, holds.
  std::size_t payloadBytes() const { return payloadBytes_; }
  // Why it cannot be sent: a payload over kMaxPayloadBytes, which is then
  // never made (only counted), since no reader would take it.
  std::optional<Error> fault() const;

  // The whole frame, its time stamp read from the clock now. Only for one
  // that has no fault.
  std::string_view stamp();

 private:
  Notification(MessageType type, const std::string& text);

  MessageType type_;
  std::size_t payloadBytes_ = 0;
  std::string frame_;        // header and payload; empty when too large
  std::size_t stampAt_ = 0;  // where in frame_ the time stamp's code units start
};

// How many notifications this process has built so far, each counted as
// it is made: how a test sees that a change's documents are built once.
std::uint64_t notificationsBuilt();

// A seat's document with the microphone off is longer than with it on by
// this ("false" against "true": one UTF-16 code unit), and otherwise the
// same: the size of one tells the size of the other.
inline constexpr std::size_t kSeatOffLonger = 2;

// Documents built ahead of a poll: where a live source took a list in, its
// documents were built to check their sizes, and the change detection sends
// those rather than build them again. A seat's document is found by what it
// is made of (the seat, its name, its participant, the microphone); the
// discussion document is that of the list the poll returns with it.
class PreparedDocuments {
 public:
  void addSeat(const Speaker& speaker, bool micState, Notification document);
  void setDiscussion(Notification document);

  // The prepared document, taken out (each is sent once), or nothing.
  std::optional<Notification> takeSeat(const Speaker& speaker, bool micState);
  std::optional<Notification> takeDiscussion();

 private:
  struct Seat {
    std::string seatName;
    std::int64_t participant = 0;
    bool micState = false;
    Notification document;
  };
  std::unordered_multimap<std::int64_t, Seat> seats_;  // by seat
  std::optional<Notification> discussion_;
};
