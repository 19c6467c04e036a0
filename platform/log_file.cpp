#include "log_file.h"

#include <system_error>
#include <utility>

#include "files.h"

namespace fs = std::filesystem;

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

LogFile::LogFile(LogFileOptions options, Report report, std::chrono::milliseconds retry)
    : options_(std::move(options)), report_(std::move(report)), retry_(retry) {}

std::optional<Error> LogFile::open() {
  std::lock_guard guard(lock_);
  return file_ ? std::nullopt : openFile();
}

fs::path LogFile::rotated(const fs::path& path, unsigned n) {
  if (n == 0)
    return path;
  fs::path name = path.stem();
  name += "." + std::to_string(n);
  name += path.extension();
  return path.parent_path() / name;
}

std::optional<Error> LogFile::openFile() {
  Result<AppendFile> opened = AppendFile::open(options_.path);
  if (!opened)
    return opened.error();
  file_.emplace(std::move(*opened));
  return std::nullopt;
}

std::optional<Error> LogFile::rotate() {
  file_.reset();  // closed first: Windows renames no open file
  const fs::path& path = options_.path;
  std::error_code error;
  if (options_.keep == 0) {
    fs::remove(path, error);
    if (error)
      return Error{"remove " + pathText(path), error};
    return std::nullopt;
  }
  // The oldest goes, the others move up one. Only the current file's move
  // must succeed for the size to hold; a gap further back costs nothing.
  std::error_code ignored;
  fs::remove(rotated(path, options_.keep), ignored);
  for (unsigned n = options_.keep - 1; n >= 1; --n) {
    if (fs::exists(rotated(path, n), ignored))
      fs::rename(rotated(path, n), rotated(path, n + 1), ignored);
  }
  fs::rename(path, rotated(path, 1), error);
  if (error)
    return Error{"rename " + pathText(path) + " to " + pathText(rotated(path, 1)), error};
  return std::nullopt;
}

void LogFile::failed(const Error& error, Clock::time_point now) {
  // Closed, and opened again only after `retry_`: meanwhile a line costs no
  // system call, and a file cut back after a partial write is measured
  // afresh.
  file_.reset();
  nextOpen_ = now + retry_;
  ++lost_;
  if (lost_ == 1) {
    lostBecause_ = describe(error);
    report_("⚠️ The log cannot be written (" + lostBecause_ +
            "): its lines are lost until it can\n");
  }
}

bool LogFile::writable(Clock::time_point now) {
  if (file_ && now >= nextCheck_) {
    // A file removed while open takes every line after it into nothing
    // (POSIX): looked for once per `retry_`, and then made anew.
    nextCheck_ = now + retry_;
    if (!file_->stillAtPath())
      file_.reset();
  }
  if (file_)
    return true;
  if (now < nextOpen_) {
    ++lost_;
    return false;
  }
  if (std::optional<Error> error = openFile()) {
    failed(*error, now);
    return false;
  }
  return true;
}

void LogFile::write(std::string_view line) {
  std::lock_guard guard(lock_);
  const Clock::time_point now = Clock::now();
  if (!writable(now))
    return;
  const std::string note =
      lost_ > 0 ? "⚠️ " + std::to_string(lost_) + " log lines lost: " + lostBecause_ + "\n"
                : "";
  const std::uint64_t adding = note.size() + line.size();
  if (file_->size() > 0 && file_->size() + adding > options_.maxBytes && now >= nextRotation_) {
    if (std::optional<Error> error = rotate()) {
      // Reported once, and tried again only after `retry_`: the file grows
      // past its limit meanwhile rather than lose lines.
      if (nextRotation_ == Clock::time_point{})
        report_("⚠️ The log cannot be rotated (" + describe(*error) + "): it grows on\n");
      nextRotation_ = now + retry_;
    } else {
      nextRotation_ = {};
    }
    if (!file_) {
      if (std::optional<Error> error = openFile()) {
        failed(*error, now);
        return;
      }
    }
  }
  if (!note.empty()) {
    if (const std::error_code error = file_->append(note)) {
      failed({"write " + pathText(options_.path), error}, now);
      return;
    }
    lost_ = 0;
  }
  if (const std::error_code error = file_->append(line))
    failed({"write " + pathText(options_.path), error}, now);
}
