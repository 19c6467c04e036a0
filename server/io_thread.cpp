/*
 * Two opposite checks of the calling thread against an executor; failing either logs one line and
 * aborts.
 */
#include "io_thread.h"
#include "net.h"

#include <cstdlib>
#include <string>

#include "log.h"

void refuseToWaitOnTheIOThread(const net::io_context::executor_type& executor) {
  if (!executor.running_in_this_thread())
    return;
  logLine("❌ A wait for the I/O thread was made on the I/O thread, which it would block for ever");
  std::abort();
}

void requireTheIOThread(const net::io_context::executor_type& executor, const char* what) {
  // False also before the context's run() starts, even on the thread that will call it.
  if (executor.running_in_this_thread())
    return;
  logLine(std::string("❌ ") + what + " was called off the I/O thread, which alone may touch it");
  std::abort();
}
