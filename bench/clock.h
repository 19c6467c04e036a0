// The one clock of seatcast-bench: wall-clock seconds, the clock the
// documents' time stamps are read from, so that a receive time less a time
// stamp is a latency.
#pragma once

#include <chrono>

inline double now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
