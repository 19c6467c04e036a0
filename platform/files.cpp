#include "files.h"

#include <cerrno>
#include <cstdio>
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
