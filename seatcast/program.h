// seatcast as a program: its options, and the run they ask for. With none,
// it is the server the protocol describes: port 20000, the simulated seat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "live_source.h"

// Where the speakers come from.
enum class SourceKind {
  Simulated,  // seat 3539, flipping every five seconds, polled once a second
  Stdin,      // one JSON object a line on standard input (docs/scenario.md's vocabulary)
  Http,       // the control API and its page
};

struct ProgramOptions {
  std::uint16_t port = 20000;
  SourceKind source = SourceKind::Simulated;
  // The control API's address for SourceKind::Http: ADDR:PORT, host names
  // accepted.
  std::string control = "127.0.0.1:20080";
  // The control API's token: read from this file, or made at start when
  // empty.
  std::string tokenFile;
  // Names a request's Host may give beside localhost and the listen address.
  std::vector<std::string> allowHosts;
  // Where the status pages listen (ADDR:PORT, or a port of localhost); empty:
  // nowhere of their own (they are on the control API's port all the same).
  std::string status;
  // The most of the session the control API keeps for "Save as scenario".
  std::size_t sessionBytes = kDefaultSessionBytes;
};

// Runs the server until the process is ended from outside; the exit status
// when it cannot start (1: the port, the control API or its token, the
// status pages).
int runServer(const ProgramOptions& options);
