// The transport faults of a scenario: how seatcast-play writes the frames the
// monitoring loop makes, when a scenario (or the control API) tells it to
// misbehave. Every fault acts on every connected client; the speaker source
// and its polls go on through each one, so the frames after a fault are
// what seatcast would send.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "judge.h"
#include "scenario.h"
#include "stage.h"

class LiveSource;

// The bytes of the malformed frame `kind`: a header and what follows it.
std::string malformedFrame(TransportFault::Frame kind);
// The bytes of `fault`'s malformed frame, of its size where it has one.
std::string malformedFrame(const TransportFault& fault);

// A scenario's time: from `start`, and, where it loops, from its beginning
// again at each `end`. The poll that takes the steps and the faults' own
// timer both read it, so that they agree to the tick on whether a step's
// time has come.
struct ScenarioClock {
  using Clock = std::chrono::steady_clock;

  Clock::time_point start;
  double end = 0;  // seconds; more than 0 where it loops
  bool loop = false;

  // The instant `at` seconds into round `round` (0 for the first).
  Clock::time_point when(std::uint64_t round, double at) const;
  // The round under way at `now`: the last whose beginning has come (0
  // without a loop).
  std::uint64_t roundAt(Clock::time_point now) const;
};

// Writes the frames of a play to the stage's clients, as the faults in force
// say. It lives on the I/O thread: one task there writes every frame and
// starts and ends every fault, one thing at a time and in order. A fault
// starts at its own time (a timer, whatever the monitoring loop is doing)
// and never between two frames of one poll: a poll's frames are written
// whole before a fault that fell due meanwhile starts, and every fault due
// by the time a poll read the clock starts before that poll's frames. A
// quiet or a restart ends at its time in the same way.
class FaultyTransport {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes to `stage`'s clients; a restart stops serving and serves again.
  // With `judge`, every fault is told to it, and a restart keeps serving
  // and refuses each connect instead (see Stage::refuseConnects). Before
  // the I/O thread runs, or on it; its task there ends with finish().
  FaultyTransport(Stage& stage, Judge* judge = nullptr);
  FaultyTransport(const FaultyTransport&) = delete;
  FaultyTransport& operator=(const FaultyTransport&) = delete;

  // From a thread other than the I/O thread, as a play starts: `scenario`'s
  // fault steps, at their times on `clock`, round after round where it
  // loops, until finish(). With `notes`, each is kept there as it starts,
  // for the saved session.
  void schedule(const Scenario& scenario, ScenarioClock clock, LiveSource* notes = nullptr);

  // From the monitoring thread: writes `frames`, those of the poll that
  // read the clock at `polledAt`, or holds them, as the faults in force
  // say, and returns once that is done (frames go out in order, never two
  // at once). Each frame is a write of its own (where seatcast writes a
  // poll's frames in one), so that a fault acts on frames one by one.
  void send(FrameBatch frames, Clock::time_point polledAt);
  // From the monitoring thread, after a poll that sent frames: a fault that
  // fell due while they were being written starts now.
  void pollDone();

  // Starts `fault` now, or, while a poll's frames are going out, right
  // after the last of them: the control API's POST /faults, whose handler
  // on the I/O thread calls it. The fault starts in the task once the
  // handler has returned, without waiting for the monitoring loop. Safe
  // from any thread.
  void start(const TransportFault& fault);

  // From a thread other than the I/O thread, once the play is over (the
  // monitoring loop has stopped): no fault starts any more; what a pack or
  // a quiet holds is written, and a restart serves again, so that whoever
  // stops serving finds the state it expects. Ends the task; repeats do
  // nothing.
  void finish();

  // False once the listener could not be opened again after a restart.
  // After finish().
  bool listening() const { return reopenFailed_ == false; }

 private:
  // What the task does next, in the order it was asked.
  struct Request {
    enum class Kind { Frame, PollDone, Finish } kind = Kind::Frame;
    FrameBatch frames;           // Frame: a poll's
    Clock::time_point polledAt;  // Frame: when its poll read the clock
    net::steady_timer* done{};   // cancelled once it is done, for whoever waits
  };
  // A fault due at `due`: a scenario's step (`at` seconds into its round)
  // or one the control API asked for (at 0).
  struct Due {
    TransportFault fault;
    Clock::time_point due;
    double at = 0;
  };
  struct Step {
    TransportFault fault;
    double at = 0;
  };

  net::awaitable<void> run();
  // Asks the task for `request` and waits until it is done; at once when
  // the task has ended.
  net::awaitable<void> ask(Request request);
  net::awaitable<void> install(std::vector<Step> steps, ScenarioClock clock, LiveSource* notes);
  net::awaitable<void> handle(Request& request);
  // Starts and ends whatever is due by `now`, in the order of its times.
  net::awaitable<void> catchUp(Clock::time_point now);
  // When the next thing is due: a fault to start, a quiet or a restart to
  // end; none when nothing is.
  std::optional<Clock::time_point> nextDue() const;
  std::optional<Clock::time_point> nextStep() const;

  net::awaitable<void> begin(const TransportFault& fault, Clock::time_point due, double at);
  net::awaitable<void> write(std::string frame);
  // The stage's, through which every write goes, so that a judge hears
  // when each began and was done.
  net::awaitable<void> broadcast(FrameBatch frames);
  net::awaitable<void> writeInPieces(std::string frame, std::vector<std::size_t> pieces,
                                     std::chrono::milliseconds pause);
  net::awaitable<void> flushPack();
  net::awaitable<void> endQuiet();
  void listenAgain();

  Stage& stage_;
  Judge* judge_;
  net::steady_timer timer_;  // the next time something is due, or a request
  std::deque<Request> requests_;
  bool finished_ = false;
  bool pollSending_ = false;  // a poll's frames are going out

  // The scenario's fault steps, and the next one due: its index in round
  // round_; and the faults the control API asked for, in order.
  std::vector<Step> steps_;
  ScenarioClock clock_;
  LiveSource* notes_ = nullptr;
  std::size_t next_ = 0;
  std::uint64_t round_ = 0;
  std::deque<Due> asked_;

  std::minstd_rand random_;  // piece sizes; one seed, so a run can be repeated
  int split_ = 0;            // frames still to be split
  int pack_ = 0;             // frames still to be packed
  std::string packed_;       // the frames of a pack so far
  int packedFrames_ = 0;
  bool closeMidFrame_ = false;
  std::optional<Clock::time_point> quietUntil_;  // while quiet
  std::deque<std::string> held_;                 // the frames of a quiet
  std::optional<Clock::time_point> restartUntil_;
  bool reopenFailed_ = false;
};
