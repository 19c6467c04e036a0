// The transport faults of a scenario: how seatcast-play writes the frames the
// monitoring loop makes, when a scenario tells it to misbehave. Every fault
// acts on every connected client; the speaker source and its polls go on
// through each one, so the frames after a fault are what seatcast would
// send.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>

#include "client_registry.h"
#include "judge.h"
#include "scenario.h"
#include "serving.h"

// The bytes of the malformed frame `kind`: a header and what follows it.
std::string malformedFrame(TransportFault::Frame kind);
// The bytes of `fault`'s malformed frame, of its size where it has one.
std::string malformedFrame(const TransportFault& fault);

// Writes frames to the server's clients as the faults in force say. Used by
// the monitoring thread alone (the player's source starts faults, the
// change detection sends), which crosses to the I/O thread for each write
// and waits for it: frames go out in order, and never two at once.
class FaultyTransport {
 public:
  using Clock = std::chrono::steady_clock;

  // Writes to `server`'s clients; a restart stops `serving` and listens
  // again. With `judge`, every fault is told to it, and a restart keeps
  // listening and closes each connection at once instead (see start).
  FaultyTransport(Server& server, Serving& serving, Judge* judge = nullptr);

  // Starts `fault` at `now`, printing what it does; `at` is its time in the
  // scenario, for the judge.
  void start(const TransportFault& fault, Clock::time_point now, double at = 0);
  // Ends a quiet or a restart whose time is over at `now`: sends the frames
  // held, or listens again. The player calls it at each poll, before the
  // poll's frames.
  void tick(Clock::time_point now);
  // Writes one frame to every client, or holds it, as the faults in force
  // say: in pieces, packed with the next, cut half-way, or held while quiet.
  void send(std::string frame);
  // Once the play is over: writes what is still held, and listens again if
  // a restart was under way, so that whoever stops serving finds the state
  // it expects.
  void finish();

  // False once the listener could not be opened again after a restart.
  bool listening() const { return reopenFailed_ == false; }

 private:
  void write(std::string frame);
  void flushPack();
  void sendHeld();
  void listenAgain();

  Server& server_;
  Serving& serving_;
  Judge* judge_;
  std::minstd_rand random_;  // piece sizes; one seed, so a run can be repeated
  int split_ = 0;            // frames still to be split
  int pack_ = 0;             // frames still to be packed
  std::string packed_;       // the frames of a pack so far
  int packedFrames_ = 0;
  bool closeMidFrame_ = false;
  bool quiet_ = false;
  Clock::time_point quietUntil_;
  std::deque<std::string> held_;  // the frames of a quiet
  bool restarting_ = false;
  Clock::time_point restartUntil_;
  bool reopenFailed_ = false;
};
