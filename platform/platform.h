// What the networking library does not cover: process set-up, the system's
// error texts, the local time offset, standard output, and the socket options
// that have no portable form. The build picks platform_posix.cpp or
// platform_windows.cpp; no program includes a system header of its own.
// (seatcast-bench and seatcast-floor are Linux tools and use the system
// directly.)
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "net.h"
#include "result.h"

// Made once, first thing in main, and kept for the life of the process.
// Everywhere: running out of memory ends the process (endProcessOnOutOfMemory).
// POSIX: ignores SIGPIPE, so that a closed standard output (seatcast | head)
// or a gone peer comes back as an error instead of ending the process.
// Windows: switches a console's output code page to UTF-8, so that the log's
// pictographs show, and restores it when the process ends, also by Ctrl+C,
// Ctrl+Break or the console window being closed.
class ProcessSetup {
 public:
  ProcessSetup();
  ~ProcessSetup();
  ProcessSetup(const ProcessSetup&) = delete;
  ProcessSetup& operator=(const ProcessSetup&) = delete;
};

// Exit status of a process that ran out of memory (sysexits.h's EX_OSERR).
inline constexpr int kExitOutOfMemory = 71;

// From now on, an allocation that fails prints "❌ Out of memory: the process
// ends" and ends the process with kExitOutOfMemory, instead of throwing
// std::bad_alloc. ProcessSetup does this; tests may too.
void endProcessOnOutOfMemory();

// What a program does when it is asked to end from outside: POSIX SIGINT
// and SIGTERM; Windows Ctrl+C, Ctrl+Break and the console window closing.
// One at a time, for the life of the process.
//
// EndRequest(io, last): the program writes its last words, then ends as it
// would have without them. `last` runs once, on the I/O thread (POSIX) or on
// a thread of the system's (Windows), and should return within a few
// seconds; the process then ends by the same signal (a shell shows 130 for
// SIGINT, 143 for SIGTERM), on Windows by the system's default handling.
//
// EndRequest(io, EndRequest::Stop{}, stop): the program stops by itself.
// `stop` runs once, on the I/O thread, and should make the I/O context run
// out of work soon; main then returns as usual. A second request ends the
// process at once. On Windows a closing console window waits a few seconds
// for main to return.
class EndRequest {
 public:
  struct Stop {};
  struct Waiting;  // what the system's side holds, per platform

  EndRequest(net::io_context& io, std::function<void()> last);
  EndRequest(net::io_context& io, Stop, std::function<void()> stop);
  ~EndRequest();
  EndRequest(const EndRequest&) = delete;
  EndRequest& operator=(const EndRequest&) = delete;

  // Stops waiting, so that the I/O context can run out of work, for a
  // program that ends by itself. On the I/O thread.
  void cancel();

 private:
  std::unique_ptr<Waiting> waiting_;
};

// The system's text for `code`, as UTF-8 without a trailing period (on
// Windows the networking library's own texts are in the ANSI code page).
std::string errorText(const std::error_code& code);

// The local time's offset from UTC at `when`. Reads the system's time zone
// setting afresh on every call, so a change while the process runs shows in
// the next time stamp.
std::chrono::seconds utcOffset(std::chrono::system_clock::time_point when);

// Hands `text` to standard output in one write where the system allows it,
// continuing partial writes. Text that cannot be written (standard output
// closed or broken) is dropped: there is nowhere to report it. Not
// synchronised; see log.h.
void writeStandardOutput(std::string_view text);

// A file the log appends to (log_file.h), by one writer. Made if missing
// (POSIX: mode 0640; Windows: with its folder's inherited rights); others
// may read it while it is open. On Windows nobody may write, rename or
// remove it meanwhile; POSIX cannot forbid that, hence stillAtPath().
class AppendFile {
 public:
  // Opens the file at `path` to append to it; {"open PATH", why} otherwise.
  static Result<AppendFile> open(const std::filesystem::path& path);
  AppendFile(AppendFile&& other) noexcept
      : handle_(std::exchange(other.handle_, -1)),
        path_(std::move(other.path_)),
        size_(other.size_) {}
  AppendFile& operator=(AppendFile&& other) noexcept;
  ~AppendFile() { close(); }

  // Appends `text` whole or not at all: a write that fails part way (a full
  // disk) is cut back to where the file ended, so that no half line stays
  // to join the next. The system's reason when it fails.
  std::error_code append(std::string_view text);
  // Its length in bytes: what it held when opened, and what was appended.
  std::uint64_t size() const { return size_; }
  // False once the file at the path is no longer this one (removed or
  // replaced, its folder removed); on Windows always true.
  bool stillAtPath() const;

 private:
  AppendFile(std::intptr_t handle, std::filesystem::path path, std::uint64_t size)
      : handle_(handle), path_(std::move(path)), size_(size) {}
  // Closes the descriptor or HANDLE, if it holds one: the one part of
  // letting go that differs by system.
  void close() noexcept;

  std::intptr_t handle_;  // a descriptor or a HANDLE; -1 once moved from
  std::filesystem::path path_;
  std::uint64_t size_;
};

// Whether standard output is a terminal (on Windows, a console) that takes
// the ANSI sequences that clear the screen; on Windows this turns their
// processing on for the console.
bool standardOutputIsTerminal();

// Whether `code` is one of the system's own error numbers (errno, or a
// Winsock or Win32 code), as the standard library or Boost.Asio reports it.
bool isSystemError(const std::error_code& code);

// Whether a failed accept means the process ran out of descriptors, buffers
// or memory (then retrying at once would only spin).
bool isResourceExhaustion(const std::error_code& code);

// How many descriptors (files and sockets) the process may hold open, as
// ProcessSetup left it; nothing where the system sets no such limit
// (Windows).
std::optional<std::uint64_t> openFileLimit();

// TCP keep-alive on the socket whose handle is `socket`: the first probe
// after `idle` without traffic, then one every `interval`; the connection
// fails after `probes` unanswered ones (0: the system's default number).
std::error_code setKeepAlive(net::ip::tcp::socket::native_handle_type socket,
                             std::chrono::seconds idle, std::chrono::seconds interval,
                             int probes = 0);

// How many bytes the connected TCP socket `socket` holds in its send queue
// that its peer has not acknowledged yet: Linux tells (SIOCOUTQ); nothing
// where the system does not (Windows has no such call) or the call fails.
std::optional<std::size_t> unacknowledgedBytes(net::ip::tcp::socket::native_handle_type socket);

// The address-reuse policy of a listener, set after open() and before bind().
// POSIX: SO_REUSEADDR, so that a restart binds while connections of the
// previous run are in TIME_WAIT (a second live listener is still refused).
// Windows: a plain bind, neither SO_REUSEADDR (which there would let another
// process bind the same port) nor SO_EXCLUSIVEADDRUSE (which would keep a
// restart from binding for minutes); the reasons are beside the code.
std::error_code setListenerAddressReuse(net::ip::tcp::acceptor& acceptor);

// Writes `content` to the file `name` in a folder of this user's that
// nobody else may read (POSIX: $XDG_RUNTIME_DIR/seatcast, else
// /tmp/seatcast-UID, made 0700 and refused unless this user owns it and it
// is not a link; Windows: %LOCALAPPDATA%\seatcast), replacing what was
// there; the file itself only this user may read or write. Returns its
// path, or what failed.
Result<std::string> writePrivateFile(const std::string& name, std::string_view content);

// "operation: reason", as the log lines and the tools print a failure; the
// operation alone when there is no code; "; hint" after it when there is one.
inline std::string describe(const Error& error) {
  std::string text = error.code ? error.operation + ": " + errorText(error.code) : error.operation;
  if (!error.hint.empty())
    text += "; " + error.hint;
  return text;
}
