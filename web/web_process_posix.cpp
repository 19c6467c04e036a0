/*
 * Wraps the POSIX calls the server needs; ignoring SIGPIPE in the constructor is what lets
 * writeOutput see a closed pipe as EPIPE and return.
 */
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "web_process.h"

WebProcess::WebProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);  // if refused, the soft limit stays
  }
}

WebProcess::~WebProcess() = default;

void writeOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    // Zero ends the loop too: `text` would not shrink, and retrying could spin.
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::error_code setListenerReuse(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code error;
  // With `error` passed, a failure is returned instead of thrown.
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
  return error;
}
