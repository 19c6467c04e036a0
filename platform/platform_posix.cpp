/*
 * Wraps the POSIX calls for signals, time zone, standard output and socket options. Socket calls
 * report failure through a returned std::error_code and don't throw, while output that can't be
 * written is dropped. EndRequest is the one part that works over time: it leaves a wait on the I/O
 * context, so its signal handling runs only while that context is being run.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform.h"

ProcessSetup::ProcessSetup() {
  endProcessOnOutOfMemory();
  ::signal(SIGPIPE, SIG_IGN);
}

ProcessSetup::~ProcessSetup() = default;

EndRequest::EndRequest(asio::io_context& io, std::function<void()> last)
    : last_(std::move(last)), signals_(std::make_unique<asio::signal_set>(io, SIGINT, SIGTERM)) {
  // The wait is good for one signal, so last_ runs at most once. The handler holds `this`, so the
  // object must stay in place while the wait is pending. The default action has to be restored
  // before raise(), because the signal set has its own handler installed and would merely catch
  // the signal again.
  signals_->async_wait([this](const std::error_code& error, int signal) {
    if (error)
      return;  // cancelled: the program is ending anyway
    last_();
    // Ended by the signal after all, as the shell and the service manager
    // expect of a process asked to end.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  });
}

EndRequest::~EndRequest() = default;

// The pending wait completes with an error, so its handler returns without calling last_ or
// raising a signal.
void EndRequest::cancel() {
  std::error_code ignored;
  signals_->cancel(ignored);
}

std::string errorText(const std::error_code& code) {
  std::string text = code.message();
  if (!text.empty() && text.back() == '.')
    text.pop_back();  // the networking library's "Operation aborted."
  return text;
}

std::chrono::seconds utcOffset(std::chrono::system_clock::time_point when) {
  // localtime_r() need not look at the time zone setting again; tzset() does,
  // and re-reads /etc/localtime when it has changed.
  ::tzset();
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm fields{};
  ::localtime_r(&t, &fields);
  // Seconds east of UTC with daylight saving time included: 7200 for UTC+2, negative west of
  // Greenwich.
  return std::chrono::seconds(fields.tm_gmtoff);
}

void writeStandardOutput(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    // Interrupted by a signal before a byte was written: nothing is lost, so the same text is
    // tried again.
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    // After a partial write, say 4 of 10 bytes, the next round sends the other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool standardOutputIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

bool isResourceExhaustion(const std::error_code& code) {
  // Compared as a portable condition, so it also matches codes outside the two system categories
  // tested below.
  if (code == std::errc::not_enough_memory)
    return true;
  // A number means an errno value only in these categories; elsewhere the same number can stand
  // for another error.
  if (code.category() != asio::error::get_system_category() &&
      code.category() != std::system_category()) {
    return false;
  }
  const int value = code.value();
  // EMFILE is the limit of this process, ENFILE that of the whole system.
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

namespace {

std::error_code setIntOption(int handle, int level, int name, int value) {
  if (::setsockopt(handle, level, name, &value, sizeof value) != 0)
    return {errno, std::system_category()};
  return {};
}

}  // namespace

std::error_code setKeepAlive(asio::ip::tcp::socket::native_handle_type socket,
                             std::chrono::seconds idle, std::chrono::seconds interval) {
  // The steps stop at the first failure and nothing is undone, so an error can leave keep-alive on
  // with the system's default timing.
  if (auto error = setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1))
    return error;
  if (auto error = setIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count())))
    return error;
  return setIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count()));
}

std::error_code setListenerAddressReuse(asio::ip::tcp::acceptor& acceptor) {
  std::error_code error;
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  return error;
}
