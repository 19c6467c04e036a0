#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "files.h"
#include "net.h"
#include "platform.h"

ProcessSetup::ProcessSetup() {
  endProcessOnOutOfMemory();
  ::signal(SIGPIPE, SIG_IGN);
  // Every client, browser and listener holds a descriptor: take as many as
  // the hard limit allows (systemd's default soft limit is 1,024). Refused,
  // the soft limit stays.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

ProcessSetup::~ProcessSetup() = default;

std::optional<std::uint64_t> openFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

struct EndRequest::Waiting {
  Waiting(net::io_context& io, bool stopping, std::function<void()> then)
      : signals(io, SIGINT, SIGTERM), stops(stopping), action(std::move(then)) {}

  net::signal_set signals;
  bool stops;  // the program stops by itself, rather than end by the signal
  std::function<void()> action;
};

EndRequest::EndRequest(net::io_context& io, std::function<void()> last)
    : waiting_(std::make_unique<Waiting>(io, false, std::move(last))) {
  Waiting& waiting = *waiting_;
  waiting.signals.async_wait([&waiting](const boost::system::error_code& error, int signal) {
    if (error)
      return;  // cancelled: the program is ending anyway
    waiting.action();
    // Ended by the signal after all, as the shell and the service manager
    // expect of a process asked to end.
    ::signal(signal, SIG_DFL);
    ::raise(signal);
  });
}

EndRequest::EndRequest(net::io_context& io, Stop, std::function<void()> stop)
    : waiting_(std::make_unique<Waiting>(io, true, std::move(stop))) {
  Waiting& waiting = *waiting_;
  waiting.signals.async_wait([&waiting](const boost::system::error_code& error, int) {
    if (error)
      return;
    // The signals' default action again, so that a second request, while
    // the program stops, ends it at once.
    boost::system::error_code ignored;
    waiting.signals.clear(ignored);
    waiting.action();
  });
}

EndRequest::~EndRequest() = default;

void EndRequest::cancel() {
  boost::system::error_code ignored;
  waiting_->signals.cancel(ignored);
}

// GCC 12's static C++ runtime makes std::random_device call arc4random,
// which glibc has only from 2.36, and Boost.Beast's WebSocket seeds its
// mask generator from std::random_device. The release builds link the
// runtime with --wrap=arc4random, which sends those calls here: the same
// kernel source arc4random reads, through getrandom (glibc 2.25), so that
// every program starts on glibc 2.34.
extern "C" std::uint32_t __wrap_arc4random() {
  std::uint32_t value = 0;
  auto* bytes = reinterpret_cast<unsigned char*>(&value);
  for (std::size_t got = 0; got < sizeof value;) {
    const ssize_t n = ::getrandom(bytes + got, sizeof value - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (errno != EINTR) {
      // Only a kernel without getrandom (before 3.17) gets here, and then
      // no mask could be random: end rather than mask predictably.
      ::abort();
    }
  }
  return value;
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
  if (code == std::errc::not_enough_memory)
    return true;
  if (!isSystemError(code))
    return false;
  const int value = code.value();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

namespace {

std::error_code setIntOption(int handle, int level, int name, int value) {
  if (::setsockopt(handle, level, name, &value, sizeof value) != 0)
    return {errno, std::system_category()};
  return {};
}

}  // namespace

std::error_code setKeepAlive(net::ip::tcp::socket::native_handle_type socket,
                             std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
  if (auto error = setIntOption(socket, SOL_SOCKET, SO_KEEPALIVE, 1))
    return error;
  if (auto error = setIntOption(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(idle.count())))
    return error;
  if (auto error =
          setIntOption(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(interval.count())))
    return error;
  return probes > 0 ? setIntOption(socket, IPPROTO_TCP, TCP_KEEPCNT, probes) : std::error_code();
}

std::optional<std::size_t> unacknowledgedBytes(net::ip::tcp::socket::native_handle_type socket) {
  // Linux's TIOCOUTQ is its SIOCOUTQ: on a TCP socket, the bytes of the send
  // queue not yet acknowledged by the peer, sent or not (tcp(7)).
  int queued = 0;
  if (::ioctl(socket, TIOCOUTQ, &queued) != 0 || queued < 0)
    return std::nullopt;
  return static_cast<std::size_t>(queued);
}

std::error_code setListenerAddressReuse(net::ip::tcp::acceptor& acceptor) {
  boost::system::error_code error;
  acceptor.set_option(net::socket_base::reuse_address(true), error);
  return error;
}

namespace {

std::error_code lastError() {
  return {errno, std::system_category()};
}

}  // namespace

Result<std::string> writePrivateFile(const std::string& name, std::string_view content) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string folder = runtime != nullptr && *runtime == '/'
                                 ? std::string(runtime) + "/seatcast"
                                 : "/tmp/seatcast-" + std::to_string(::getuid());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return Error{"mkdir " + folder, lastError()};
  // In a shared folder such as /tmp another user could have made it first,
  // or put a link there: only our own, private, real folder will do.
  struct stat status {};
  if (::lstat(folder.c_str(), &status) != 0)
    return Error{"stat " + folder, lastError()};
  if (!S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
      (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Error{folder + ": not a folder of this user's alone", {}};
  }
  const std::string path = folder + "/" + name;
  const std::string temporary = path + ".new";
  const int file =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0)
    return Error{"open " + temporary, lastError()};
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = ::write(file, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const std::error_code error = lastError();
      ::close(file);
      return Error{"write " + temporary, error};
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fchmod(file, 0600) != 0 || ::close(file) != 0)
    return Error{"write " + temporary, lastError()};
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return Error{"rename " + temporary, lastError()};
  return path;
}

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  const int file = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (file < 0)
    return Error{"open " + pathText(path), lastError()};
  struct stat status {};
  if (::fstat(file, &status) != 0) {
    const std::error_code error = lastError();
    ::close(file);
    return Error{"open " + pathText(path), error};
  }
  return AppendFile(file, path, static_cast<std::uint64_t>(status.st_size));
}

void AppendFile::close() noexcept {
  if (handle_ >= 0)
    ::close(static_cast<int>(handle_));
  handle_ = -1;
}

std::error_code AppendFile::append(std::string_view text) {
  const int file = static_cast<int>(handle_);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(file, rest.data(), rest.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const std::error_code error =
          n < 0 ? lastError() : std::make_error_code(std::errc::no_space_on_device);
      if (rest.size() != text.size()) {
        // The part that went out is taken back (on a device, which has no
        // end to move, the call fails and nothing was kept anyway).
        [[maybe_unused]] const int cut = ::ftruncate(file, static_cast<off_t>(size_));
      }
      return error;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  size_ += text.size();
  return {};
}

bool AppendFile::stillAtPath() const {
  struct stat opened {};
  struct stat named {};
  return ::fstat(static_cast<int>(handle_), &opened) == 0 && ::stat(path_.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}
