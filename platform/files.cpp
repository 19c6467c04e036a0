#include "files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>

namespace {

Error readFailure(const std::filesystem::path& path, int why) {
  return Error{"read " + path.string(), std::error_code(why, std::generic_category())};
}

}  // namespace

#ifdef _WIN32

Result<std::string> readFile(const std::filesystem::path& path, const FileRules& rules) {
  // A folder opens only with backup semantics, and fails otherwise with a
  // reason that does not say what it is: it is named as what it is.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    return readFailure(path, EISDIR);
  const auto systemFailure = [&path] {
    return Error{"read " + path.string(),
                 std::error_code(static_cast<int>(::GetLastError()), std::system_category())};
  };
  // Shared as the editors that write it need: replaced, renamed or written
  // while we read.
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return systemFailure();
  const std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> closer(file, &::CloseHandle);
  // A pipe, a console or a device such as NUL is not a file to read whole.
  if (::GetFileType(file) != FILE_TYPE_DISK)
    return Error{"read " + path.string() + ": a device or a pipe, not a regular file", {}};
  std::string text;
  char block[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, block, sizeof block, &n, nullptr))
      return systemFailure();
    if (n == 0)
      break;
    if (text.size() + n > rules.maxBytes) {
      return Error{"read " + path.string() + ": over " + std::to_string(rules.maxBytes) + " bytes",
                   {}};
    }
    text.append(block, n);
  }
  return text;
}

#else

namespace {

// A file's permission bits as chmod writes them ("0644").
std::string octal(unsigned mode) {
  std::string text;
  for (int shift = 9; shift >= 0; shift -= 3)
    text += static_cast<char>('0' + ((mode >> shift) & 7));
  return text;
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path, const FileRules& rules) {
  // Without waiting: opening a FIFO for reading would wait for a writer.
  const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0)
    return readFailure(path, errno);
  struct Closer {
    int file;
    ~Closer() { ::close(file); }
  } closer{file};
  struct stat status {};
  if (::fstat(file, &status) != 0)
    return readFailure(path, errno);
  if (S_ISDIR(status.st_mode))
    return readFailure(path, EISDIR);
  if (!S_ISREG(status.st_mode)) {
    const char* kind = S_ISFIFO(status.st_mode)   ? "a FIFO"
                       : S_ISCHR(status.st_mode)  ? "a character device"
                       : S_ISBLK(status.st_mode)  ? "a block device"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                                                  : "not a file";
    return Error{"read " + path.string() + ": " + kind + ", not a regular file", {}};
  }
  if (rules.secret && (status.st_mode & (S_IROTH | S_IWOTH | S_IWGRP)) != 0) {
    Error open{"read " + path.string() + ": a secret that other users may " +
                   ((status.st_mode & S_IROTH) != 0 ? "read" : "change") + " (mode " +
                   octal(status.st_mode & 07777) + ")",
               {}};
    open.hint = "chmod go-w,o-r " + path.string();
    return open;
  }
  // A regular file never blocks a read; the flag goes all the same, so that
  // a file system that would say "try again" waits instead.
  const int flags = ::fcntl(file, F_GETFL);
  if (flags >= 0)
    ::fcntl(file, F_SETFL, flags & ~O_NONBLOCK);
  const auto tooLarge = [&] {
    return Error{"read " + path.string() + ": over " + std::to_string(rules.maxBytes) + " bytes",
                 {}};
  };
  if (static_cast<std::uintmax_t>(status.st_size) > rules.maxBytes)
    return tooLarge();
  std::string text;
  char block[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file, block, sizeof block);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return readFailure(path, errno);
    if (n == 0)
      break;
    // It may have grown since it was looked at.
    if (text.size() + static_cast<std::size_t>(n) > rules.maxBytes)
      return tooLarge();
    text.append(block, static_cast<std::size_t>(n));
  }
  return text;
}

#endif

Result<std::unique_ptr<std::istream>> openFile(const std::filesystem::path& path) {
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    return Error{"read " + path.string(), std::error_code(EISDIR, std::generic_category())};
  errno = 0;
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) {
    // The standard library opens with the system's call, which set errno.
    const int why = errno != 0 ? errno : ENOENT;
    return Error{"read " + path.string(), std::error_code(why, std::generic_category())};
  }
  return std::unique_ptr<std::istream>(std::move(in));
}

std::optional<Error> replaceFile(const std::filesystem::path& path, std::string_view content) {
  const auto failed = [&path](std::error_code why) { return Error{"write " + path.string(), why}; };
  // Only a plain file is replaced. Anything else is written to where it
  // stands: a link (to a file of the user's, or /dev/stdout, which links to
  // this process's own output), whose target the name stands for and which
  // a rename would replace with a file; a device or a pipe.
  std::error_code unknown;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, unknown);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out)
      return failed(std::error_code(errno != 0 ? errno : EIO, std::generic_category()));
    return std::nullopt;
  }
  std::filesystem::path part = path;
  part += ".part";
  {
    errno = 0;
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out)
      return failed(std::error_code(errno != 0 ? errno : EACCES, std::generic_category()));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.flush();
    if (!out) {
      const int why = errno != 0 ? errno : EIO;
      out.close();
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return failed(std::error_code(why, std::generic_category()));
    }
  }
  std::error_code renamed;
  std::filesystem::rename(part, path, renamed);
  if (renamed) {
    // Where a rename does not replace a file that is there (some Windows
    // file systems), the old one goes first.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    renamed.clear();
    std::filesystem::rename(part, path, renamed);
  }
  if (renamed) {
    std::error_code ignored;
    std::filesystem::remove(part, ignored);
    return failed(renamed);
  }
  return std::nullopt;
}

std::string pathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}
