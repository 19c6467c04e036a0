// seatcast-play's two ways of feeding the server's clients: a recording sent
// byte for byte at its own pace, or a scenario run through the same
// monitoring loop as seatcast's simulated seat.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

#include "client_registry.h"
#include "io_thread.h"
#include "judge.h"
#include "live_source.h"
#include "recording.h"
#include "scenario.h"
#include "serving.h"
#include "sleep.h"

// Returns once `server` has at least `clients` clients registered (at once
// for 0), or false when `stop` is requested first or `deadline` passes.
bool waitForClients(
    Server& server, std::size_t clients, std::stop_token stop,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Broadcasts the recorded frames, each as recorded, at the recorded spacing
// divided by `speed`; with `loop`, from the start again after the last one,
// each round lasting a second at least (so that a recording whose frames
// all have one time does not spin), until `stop`. Returns when done or
// stopped.
void playRecording(Server& server, const std::vector<RecordedFrame>& frames, double speed,
                   bool loop, std::stop_token stop);

// What seatcast-play's control API hands the player while it plays: the
// live source it changes, and the transport faults it asks for, which the
// player starts at once (at a poll of their own).
class ControlInbox {
 public:
  ControlInbox(LiveSource& live, Wakeup& wake) : live_(live), wake_(wake) {}

  LiveSource& live() { return live_; }
  Wakeup& wake() { return wake_; }
  // Asks for `fault`; from the I/O thread.
  void fault(const TransportFault& fault);
  // The faults asked for since the last call; on the monitoring thread.
  std::vector<TransportFault> takeFaults();

 private:
  LiveSource& live_;
  Wakeup& wake_;
  std::mutex lock_;
  std::vector<TransportFault> faults_;
};

// Runs the monitoring loop with the scenario as its speaker source until the
// scenario's end; with `loop`, the scenario's time starts again at its end,
// while the loop remembers what it sent, so that a repeat sends only what
// changed, until `stop`. Each step counts from the first poll at or after
// its `at` (in every round), a fault step before that poll's frames; in a
// scenario with "timing": "live", each step has a poll of its own at its
// time. With `control`, the scenario's steps go into the live source when
// they are reached, the loop polls that source (which the control API
// changes too) and starts the faults asked for, and play goes on after the
// end until `stop`. Returns when done or stopped: false when a restart
// could not listen again. The transport faults write to `server`'s
// clients, and a restart stops `serving` and listens again.
// With `judge`, every fault is told to it as it starts (see FaultyTransport).
bool playScenario(Server& server, Serving& serving, const Scenario& scenario, bool loop,
                  std::stop_token stop, ControlInbox* control = nullptr, Judge* judge = nullptr);
