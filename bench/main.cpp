// seatcast-bench: holds many client connections to a server and measures how
// fast each broadcast frame reaches all of them, and what it costs the
// server. Linux only (epoll, /proc).
#include <iostream>

#include "options.h"
#include "platform.h"
#include "progress.h"
#include "run.h"

namespace {

constexpr int kExitServer = 1;
constexpr int kExitIncomplete = 2;

}  // namespace

int main(int argc, char** argv) {
  const std::variant<Options, int> parsed = parseOptions(argc, argv);
  if (const int* status = std::get_if<int>(&parsed))
    return *status;
  const Options& options = std::get<Options>(parsed);

  const Result<Report> report = measure(options);
  if (!report) {
    progress(describe(report.error()));
    return kExitServer;
  }
  if (options.json) {
    std::cout << toJson(*report).dump() << std::endl;
  } else {
    std::cout << toTable(*report) << std::flush;
  }
  return report->complete && report->lostConnections == 0 ? 0 : kExitIncomplete;
}
