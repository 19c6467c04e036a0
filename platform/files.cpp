#include "files.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>

Result<std::string> readFile(const std::filesystem::path& path) {
  const auto failed = [&path](int why) {
    return Error{"read " + path.string(), std::error_code(why, std::generic_category())};
  };
  // A folder opens on some systems and fails only at the first read: it
  // is named as what it is.
  std::error_code ignored;
  if (std::filesystem::is_directory(path, ignored))
    return failed(EISDIR);
  errno = 0;
#ifdef _WIN32
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(_wfopen(path.c_str(), L"rb"), &std::fclose);
#else
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
#endif
  if (!file)
    return failed(errno != 0 ? errno : ENOENT);
  std::string text;
  char block[64 * 1024];
  for (;;) {
    const std::size_t n = std::fread(block, 1, sizeof block, file.get());
    text.append(block, n);
    if (n < sizeof block)
      break;
  }
  if (std::ferror(file.get()))
    return failed(errno != 0 ? errno : EIO);
  return text;
}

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
