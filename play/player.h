// seatcast-play's two ways of feeding the server's clients: a recording sent
// byte for byte at its own pace, or a scenario run through the same
// monitoring loop as seatcast's simulated seat.
#pragma once

#include <cstddef>
#include <stop_token>
#include <vector>

#include "client_registry.h"
#include "recording.h"
#include "scenario.h"
#include "serving.h"

// Returns once `server` has at least `clients` clients registered (at once
// for 0), or false when `stop` is requested first.
bool waitForClients(Server& server, std::size_t clients, std::stop_token stop);

// Broadcasts the recorded frames, each as recorded, at the recorded spacing
// divided by `speed`; with `loop`, from the start again after the last one,
// each round lasting a second at least (so that a recording whose frames
// all have one time does not spin), until `stop`. Returns when done or
// stopped.
void playRecording(Server& server, const std::vector<RecordedFrame>& frames, double speed,
                   bool loop, std::stop_token stop);

// Runs the monitoring loop with the scenario as its speaker source until the
// scenario's end; with `loop`, the scenario's time starts again at its end,
// while the loop remembers what it sent, so that a repeat sends only what
// changed, until `stop`. Each fault step starts at the first poll at or
// after its `at` (in every round), before that poll's frames. Returns when
// done or stopped: false when a restart could not listen again. The
// transport faults write to `server`'s clients, and a restart stops
// `serving` and listens again.
bool playScenario(Server& server, Serving& serving, const Scenario& scenario, bool loop,
                  std::stop_token stop);
