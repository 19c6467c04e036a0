// What the clients received, and the report made of it: for each frame, how
// many clients had it whole and how late; around it, what the run cost the
// server. One Report, printed as the table or as JSON.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proc_stats.h"

// The receive times of each frame, by its time stamp and type.
struct Receipts {
  struct Frame {
    std::string stamp;  // the document's TimeStamp, as sent
    std::uint32_t type = 0;
    auto operator<=>(const Frame&) const = default;
  };
  struct Times {
    double sent = 0;  // the time stamp, in seconds of the tool's clock
    std::vector<double> received;
  };

  std::map<Frame, Times> byFrame;  // in time stamp order
  std::size_t early = 0;           // frames sent before every client had connected

  // Notes that a client had a whole frame of `type` at `receivedAt`. What one
  // receipt costs the tool: find and read the frame's time stamp, record
  // the time. The stamp is ASCII, so it is read in the UTF-16LE payload
  // itself; decoding whole documents would make the tool the bottleneck.
  // A frame stamped before `notBefore` is only counted in `early`; one
  // without a time stamp, not at all.
  void record(std::string_view payload, std::uint32_t type, double receivedAt, double notBefore);

  // How many frames had reached `clients` clients each.
  std::size_t receivedByAll(std::size_t clients) const;
};

// One frame's figures over the clients that had it, in milliseconds.
struct FrameFigures {
  std::string stamp;
  std::uint32_t type = 0;
  std::size_t received = 0;  // clients that had it whole
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;     // the latest client
  double spreadMs = 0;  // from the first client to the last
};

// The figures of the first `count` frames by time stamp.
std::vector<FrameFigures> frameFigures(const Receipts& receipts, std::size_t count);

// The server's process around the run: before the clients connected, once
// they had settled, and after the last frame.
struct ServerFigures {
  ProcessStats before;
  ProcessStats during;
  double cpuMs = 0;  // from settled to the last frame
  double cpuUsPerDelivery = 0;
};

ServerFigures serverFigures(const ProcessStats& before, const ProcessStats& during,
                            const ProcessStats& after, std::size_t deliveries);

struct Report {
  std::string mode;  // seatcast, redis or mqtt
  int clients = 0;
  double connectSeconds = 0;
  int lostConnections = 0;
  bool complete = false;  // every client had every frame waited for
  double overheadMs = 0;  // the tool's own time to handle a frame for every client
  std::vector<FrameFigures> frames;
  std::optional<ServerFigures> server;  // when the server's process was given

  std::size_t deliveries() const;  // over `frames`
};

// The report as one JSON object, for scripts (tools/run-benchmarks).
nlohmann::json toJson(const Report& report);

// The report as lines for people: the run, the server, the tool's
// overhead, then a table with one line per frame.
std::string toTable(const Report& report);
