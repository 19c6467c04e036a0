// seatcast-bench's command line: what to measure, against what, and how the
// report is printed.
#pragma once

#include <string>
#include <variant>

#include "pubsub.h"

enum class Mode { Seatcast, Redis, MQTT };

struct Options {
  Mode mode = Mode::Seatcast;
  int clients = 100;
  int events = 4;
  std::string host = "127.0.0.1";
  int port = 20000;
  int intervalMs = 1000;
  long pid = 0;  // the server's process; 0 when not given
  bool json = false;
  // seatcast --source http's control API (HOST:PORT) and the file of its
  // token: the tool makes the changes itself, and latencies run from the
  // moment each was sent.
  std::string control;
  std::string tokenFile;
  // With --control: a list of this many seats set through the API one
  // interval in, and the changes from one interval later; 0 for none.
  int listSeats = 0;

  bool broker() const { return mode != Mode::Seatcast; }
  Broker brokerKind() const { return mode == Mode::Redis ? Broker::Redis : Broker::MQTT; }
  // As --mode spells it: seatcast, redis or mqtt.
  const char* modeName() const;
};

// Reads the command line. Returns the options, or the status to exit with at
// once: 0 once --help or --version has been printed, 64 once a usage error
// has been named on standard error.
std::variant<Options, int> parseOptions(int argc, char** argv);
