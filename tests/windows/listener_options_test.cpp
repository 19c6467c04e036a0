// What the Windows build relies on that Wine only emulates: read back from
// the listener's own handle rather than inferred from a second instance.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <gtest/gtest.h>

#include "connection.h"
#include "net.h"

namespace {

int readOption(SOCKET handle, int name) {
  BOOL value = FALSE;
  int length = sizeof value;
  if (::getsockopt(handle, SOL_SOCKET, name, reinterpret_cast<char*>(&value), &length) != 0)
    return -1;
  return value ? 1 : 0;
}

}  // namespace

// SO_REUSEADDR on Windows would let another process bind the same port, and
// SO_EXCLUSIVEADDRUSE would keep a restart from binding while the previous
// run's connections wait in TIME_WAIT: the listener sets neither.
TEST(Listener, BindsPlainlyWithNeitherReuseNorExclusiveUse) {
  net::io_context io;
  Result<Listener> listener = openListener(io, 0);
  ASSERT_TRUE(listener) << listener.error().operation;
  const SOCKET handle = listener->acceptor.native_handle();
  EXPECT_EQ(readOption(handle, SO_EXCLUSIVEADDRUSE), 0);
  EXPECT_EQ(readOption(handle, SO_REUSEADDR), 0);
}
