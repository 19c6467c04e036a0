// seatcast-play's two ways of feeding the server's clients: a recording sent
// byte for byte at its own pace, or a scenario run through the same
// monitoring loop as seatcast's simulated seat.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "judge.h"
#include "live_source.h"
#include "metrics_text.h"
#include "monitor.h"
#include "recording.h"
#include "scenario.h"
#include "stage.h"
#include "transport.h"

// Where a play stands, for the status pages: told by the player's threads,
// read by any (the I/O thread's pages), under a lock no frame waits for.
class PlayProgress {
 public:
  using Clock = std::chrono::steady_clock;

  struct Now {
    bool playing = false;     // from the start of the play (its clients came) to its end
    std::uint64_t round = 0;  // times it started again from the beginning
    std::optional<Clock::time_point> since;  // when this round started
    double length = 0;                       // of a round, in seconds
    // A scenario's steps reached in this round, or a recording's frames
    // sent, and how many it has.
    std::size_t done = 0;
    std::size_t steps = 0;
  };

  // The play starts at `at`: rounds of `length` seconds, of `steps` steps.
  void started(double length, std::size_t steps, Clock::time_point at);
  // Round `round` (0 the first) started at `at`.
  void startedRound(std::uint64_t round, Clock::time_point at);
  void reached(std::size_t done);
  void ended();
  Now now() const;

 private:
  mutable std::mutex lock_;
  Now now_;
};

// What a play tells the status pages: its monitoring loop's polls (a
// scenario's), and where it stands.
struct PlayFigures {
  MonitorFigures polls;
  PlayProgress progress;
};

// Where `progress` stands, as seatcast-play's figures on /metrics
// (seatcast_play_playing, _round, _position_seconds, ...).
void writeProgress(const PlayProgress& progress, MetricsText& out);

// Returns once `stage` has at least `clients` clients registered (at once
// for 0), or false when `stop` is requested first or `deadline` passes.
bool waitForClients(
    Stage& stage, std::size_t clients, std::stop_token stop,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Broadcasts the recorded frames, each as recorded, at the recorded spacing
// divided by `speed`; with `loop`, from the start again after the last one,
// each round lasting a second at least (so that a recording whose frames
// all have one time does not spin), until `stop`. Returns when done or
// stopped. Tells `figures`, when given, where it stands.
void playRecording(Stage& stage, const std::vector<RecordedFrame>& frames, double speed, bool loop,
                   std::stop_token stop, PlayFigures* figures = nullptr);

// Runs the monitoring loop with the scenario as its speaker source until the
// scenario's end, its frames written through `transport`; with `loop`, the
// scenario's time starts again at its end, while the loop remembers what it
// sent, so that a repeat sends only what changed, until `stop`. Each data
// step counts from the first poll at or after its `at` (in every round); a
// fault step starts at its `at`, on the transport's own clock, and in any
// case before the frames of that poll. In a scenario with "timing": "live",
// each step has a poll of its own at its time. With `control`, the
// scenario's steps go into that live source when they are reached, the loop
// polls it (the control API changes it too, and asks the transport for
// faults itself), and play goes on after the end until `stop`. Returns when
// done or stopped, once the transport has finished (see
// FaultyTransport::finish): false when a restart could not listen again.
// Tells `figures`, when given, its polls and where it stands.
bool playScenario(FaultyTransport& transport, const Scenario& scenario, bool loop,
                  std::stop_token stop, LiveSource* control = nullptr,
                  PlayFigures* figures = nullptr);
