#include <cstdlib>
#include <new>

#include "platform.h"

namespace {

// The one decision about running out of memory: the process ends, with a line
// that says why, and its service manager starts it again (the systemd unit
// restarts it on failure). Surviving it in every operation would double the
// length of the hottest paths for a state the process rarely leaves
// cleanly. The line is a constant, written without allocating.
[[noreturn]] void endOnOutOfMemory() {
  writeStandardOutput("❌ Out of memory: the process ends\n");
  std::_Exit(kExitOutOfMemory);
}

}  // namespace

void endProcessOnOutOfMemory() {
  std::set_new_handler(endOnOutOfMemory);
}
