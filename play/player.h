// seatcast-play's two ways of feeding the server's clients: a recording sent
// byte for byte at its own pace, or a scenario run through the same
// monitoring loop as seatcast's simulated seat.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <vector>

#include "judge.h"
#include "live_source.h"
#include "recording.h"
#include "scenario.h"
#include "stage.h"
#include "transport.h"

// Returns once `stage` has at least `clients` clients registered (at once
// for 0), or false when `stop` is requested first or `deadline` passes.
bool waitForClients(
    Stage& stage, std::size_t clients, std::stop_token stop,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Broadcasts the recorded frames, each as recorded, at the recorded spacing
// divided by `speed`; with `loop`, from the start again after the last one,
// each round lasting a second at least (so that a recording whose frames
// all have one time does not spin), until `stop`. Returns when done or
// stopped.
void playRecording(Stage& stage, const std::vector<RecordedFrame>& frames, double speed, bool loop,
                   std::stop_token stop);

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
bool playScenario(FaultyTransport& transport, const Scenario& scenario, bool loop,
                  std::stop_token stop, LiveSource* control = nullptr);
