// The log in a file (--log), for a service above all: the lines standard
// output would get, byte for byte, each whole; rotated at a size limit,
// keeping a few earlier files. The LogWriter's thread writes them, so a slow
// or stuck disk costs lines (counted, as for a blocked standard output), never
// a client's time.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform.h"
#include "result.h"

// --log-max-bytes: the size at which the file is rotated, by default, and
// the least that may be asked (a line of the longest kind, a few times).
inline constexpr std::uint64_t kLogFileBytes = 10u << 20;
inline constexpr std::uint64_t kLogFileLeastBytes = 64u << 10;
// --log-keep: how many earlier files are kept, by default and at the most.
inline constexpr unsigned kLogFilesKept = 5;
inline constexpr unsigned kLogFilesMost = 100;

struct LogFileOptions {
  std::filesystem::path path;  // empty: standard output (a service: its default file)
  std::uint64_t maxBytes = kLogFileBytes;
  unsigned keep = kLogFilesKept;
};

// One log file and its rotation. Before a line would take the file past
// maxBytes, the file becomes NAME.1.EXT (NAME.1.EXT becomes NAME.2.EXT, and
// so on; the one past `keep` is removed) and a new file starts; a line is
// never split between two files.
//
// A file that cannot be written (a full disk, its folder removed, no
// rights) is reported once, through `report`, until it can be written
// again; the lines meanwhile are lost, and the first line written after
// them says how many and why. Opening again is tried at most once per
// `retry`.
class LogFile {
 public:
  using Report = std::function<void(std::string_view line)>;

  LogFile(LogFileOptions options, Report report,
          std::chrono::milliseconds retry = std::chrono::seconds(1));

  // Opens the file now; what failed otherwise (then the first write tries
  // again). Without it, the first write opens it.
  std::optional<Error> open();

  // Writes one whole line, its line break included. From any thread.
  void write(std::string_view line);

  // The path of the file kept `n` rotations back (0: the current one):
  // seatcast.log, seatcast.1.log, seatcast.2.log, ...
  static std::filesystem::path rotated(const std::filesystem::path& path, unsigned n);

 private:
  using Clock = std::chrono::steady_clock;

  // Under lock_. Each returns what failed.
  std::optional<Error> openFile();
  std::optional<Error> rotate();
  bool writable(Clock::time_point now);
  void failed(const Error& error, Clock::time_point now);

  LogFileOptions options_;
  Report report_;
  std::chrono::milliseconds retry_;
  std::mutex lock_;
  std::optional<AppendFile> file_;
  // Lines lost since the file last took one, and why; the failure is
  // reported when the first is lost.
  std::uint64_t lost_ = 0;
  std::string lostBecause_;
  Clock::time_point nextOpen_{};      // no attempt to open before
  Clock::time_point nextRotation_{};  // after a failed rotation, none before
  Clock::time_point nextCheck_{};     // whether the file is still at its path
};

// Sends the log to the file `options` ask for, instead of standard output
// (or the file set before), from now on: the LogWriter's thread writes it,
// and so do lines logged while none runs. With `openNow`, the file is opened
// here, and when it cannot be, the log stays where it went and the reason
// comes back; otherwise it is opened at the first line (a service's default
// file, made only when something is written to it). Failures later are
// reported on standard output. An empty path sends the log back there.
std::optional<Error> logToFile(const LogFileOptions& options, bool openNow = true);
