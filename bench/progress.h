// How seatcast-bench tells how far a run has come, and why it ended early:
// on standard error, so that standard output holds only the report.
#pragma once

#include <iostream>
#include <string>

inline void progress(const std::string& message) {
  std::cerr << "seatcast-bench: " << message << std::endl;
}
