// A meeting's record as the stream tells it: each intervention (a seat's
// microphone on until it goes off), and the time the stream cannot vouch
// for. RecordKeeper takes the frames in the order they came and keeps what
// they prove, and no more (docs/report.md, "What is counted"):
//   - the active list is the truth about microphones; a seat notification
//     is a change at its time stamp;
//   - while the speaker source fails (from the first failure document until
//     a document of another kind, or until none has come for
//     StreamState::kSourceWellAfter, as every reader of the stream counts
//     it) nobody's microphone is known;
//   - after a reconnect, or where the documents contradict the active list
//     (frames went missing), the time is unknown until an active list says
//     again;
//   - an intervention that runs into unknown time ends there, open, and one
//     that comes out of it starts open: none is stretched over it.
// Time is the documents' own TimeStamp: their instants, read with their
// offset from UTC, so that a meeting across midnight or a change of the
// system's time zone adds up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// 100 ns, the unit of the documents' time stamps.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
inline constexpr std::int64_t kTicksPerSecond = 10'000'000;

// An instant of the record: where it falls on the record's clock (the
// documents' instants in 100 ns units, kept running forward should the
// system's clock be set back), and how the documents write it.
struct Moment {
  std::int64_t at = 0;
  std::string stamp;  // YYYY-MM-DDThh:mm:ss.fffffff+hh:mm, local time with its offset
};

struct Intervention {
  std::int64_t seat = 0;
  std::string seatName;  // the seat's name as the stream gave it when it started
  Moment from;
  Moment to;
  bool openStart = false;  // it began before `from`: the record does not know when
  bool openEnd = false;    // it went on after `to`, into unknown time or the record's end

  std::int64_t ticks() const { return to.at - from.at; }
};

enum class Unknown {
  SourceFailing,  // the speaker source failed: the system could not read the microphones
  StreamLost,     // the connection was lost (a live follow), until the stream said again
  FramesMissing,  // the documents contradict the active list, or one could not be read
  NotYetKnown,    // before the first active list (or one after a reconnect) said who speaks
  ClockSetBack,   // the system's clock went back: how long passed here is not known
};
// "source failing", "stream lost", ...
std::string_view unknownText(Unknown why);

struct UnknownSpan {
  Moment from;
  Moment to;
  Unknown why = Unknown::NotYetKnown;
};

// Where the record's clock stands against the documents' from `at` on: the
// offset they were written with, and how far the record's clock runs ahead
// of their instants (after the system's clock was set back).
struct ClockSegment {
  std::int64_t at = 0;
  std::int64_t shift = 0;  // record clock minus the documents' UTC instant, in ticks
  std::chrono::minutes utcOffset{0};
};

// What a record holds once taken: its interventions (by their end), the
// unknown spans (by time), every seat's last name, and its clock.
struct MeetingRecord {
  Moment from;  // the first document
  Moment to;    // the last document, or the end of a live follow
  std::vector<Intervention> interventions;
  std::vector<UnknownSpan> unknown;
  std::map<std::int64_t, std::string> seatNames;
  std::vector<ClockSegment> clock;  // at least one once a document was taken

  // `at` as the documents would write it: the local time with the offset
  // in force there.
  Moment momentAt(std::int64_t at) const;
};

class RecordKeeper {
 public:
  // Takes one frame (its message type and payload, byte-order mark
  // included). Returns what a reader should be told, when there is
  // something: a frame of an unknown type (skipped, as a client skips it),
  // a frame that is not a readable document (skipped; the time it could
  // have changed is unknown until the next active list), or a time stamp
  // earlier than the one before (taken; the time across it is unknown).
  std::optional<std::string> take(std::uint32_t type, std::string_view payload);

  // A live follow lost its stream at `when` (the last moment the stream is
  // known to have been there) ...
  void lost(std::int64_t when);
  // ... and is connected again at `when`: the server sends only changes,
  // so every microphone is unknown until the next active list, which
  // tells what each seat has been since `when`.
  void reconnected(std::int64_t when);

  // Whether a document has been taken, and the last one's clock (for a
  // follow that maps its own clock onto the documents').
  bool started() const { return started_; }
  // The documents taken so far (frames skipped not counted).
  std::size_t documents() const { return documents_; }
  const Moment& lastDocument() const { return last_; }
  // The documents' UTC instant of the last document, and the shift
  // (MeetingRecord::ClockSegment) in force.
  std::int64_t lastShift() const { return shift_; }

  // The record as it stands, ended at `end` (at or after the last
  // document; by default the last document): what is still on runs to
  // there, open; a failure or an unsettled state runs to there as unknown.
  // The keeper is left as it was, so that it can be asked again later.
  // Empty (no `from`) before the first document.
  MeetingRecord record(std::optional<std::int64_t> end = std::nullopt) const;

 private:
  enum class SeatState { Off, On, Unresolved };
  struct Seat {
    std::string name;
    SeatState state = SeatState::Unresolved;
    Moment since;            // when On
    bool openStart = false;  // when On
    bool mentioned = false;  // by a seat notification since the unsettled time began
    bool onBefore = false;   // On when the source started failing
  };
  // The state is not settled: since `since`, a seat the stream has not
  // mentioned may be either way. Live: changes since then were sent as they
  // happened (the record's start, a reconnect); Recovery: the first poll
  // after a failure, whose documents tell what changed during it.
  enum class Unsettled { No, Live, Recovery };

  void beginFailure(const Moment& at);
  void endFailure(const Moment& at, bool byDocument);
  void takeSeat(const Moment& at, std::int64_t id, std::string_view name, bool on);
  void takeList(const Moment& at, const std::vector<std::pair<std::int64_t, std::string>>& list);
  void settleFromList(const std::vector<std::int64_t>& listed, const Moment& onSince,
                      bool openStart);
  void cutAt(const Moment& at);
  void addUnknown(const Moment& from, const Moment& to, Unknown why);
  void close(Seat& seat, std::int64_t id, const Moment& at, bool openEnd);
  Moment momentAt(std::int64_t at) const;
  Seat& seat(std::int64_t id);

  bool started_ = false;
  std::size_t documents_ = 0;
  Moment first_;
  Moment last_;
  std::int64_t shift_ = 0;
  std::vector<ClockSegment> clock_;
  std::map<std::int64_t, Seat> seats_;
  std::vector<Intervention> interventions_;  // closed, by their end
  std::vector<UnknownSpan> unknown_;

  Unsettled unsettled_ = Unsettled::Live;
  Moment unsettledSince_;
  Unknown unsettledWhy_ = Unknown::NotYetKnown;
  bool atRecordStart_ = true;  // the unsettled time is the record's first poll
  // The last seat notification, after a reconnect, that switched off a seat
  // the stream had not mentioned: whether it had been speaking since the
  // reconnect is not known, so the time up to it is not either.
  std::optional<Moment> ambiguousUntil_;

  bool failing_ = false;
  bool settledBeforeFailure_ = false;
  Moment failingSince_;
  Moment lastFailure_;

  std::optional<Moment> lastList_;  // the last active list: the state was true there
  bool damaged_ = false;            // a frame since then could not be read

  bool lostStream_ = false;
  Moment lostAt_;
};
