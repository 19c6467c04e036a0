// The log file's faults that only POSIX lets a test make: a folder removed
// under an open file (Windows refuses to remove it), and a full disk, from a
// small tmpfs in a mount namespace of a child's own.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sched.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "log_file.h"

namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// The folder goes while the file is open: the loss is reported once, the
// lines meanwhile are counted, and once the folder is back the file starts
// again with how many were lost and why.
TEST(LogFileFaults, AFolderRemovedIsReportedOnceAndTheLossNotedWhenItIsBack) {
  const fs::path folder =
      fs::temp_directory_path() / ("seatcast-log-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path path = folder / "seatcast.log";
  std::vector<std::string> reports;
  LogFile file(
      {path, kLogFileBytes, 2}, [&](std::string_view line) { reports.emplace_back(line); },
      std::chrono::milliseconds(0));
  file.write("before\n");
  fs::remove_all(folder);
  for (const char* line : {"lost 1\n", "lost 2\n", "lost 3\n"})
    file.write(line);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "⚠️ The log cannot be written (open " + path.string() +
                            ": No such file or directory): its lines are lost until it can\n");
  fs::create_directories(folder);
  file.write("after\n");
  EXPECT_EQ(contents(path), "⚠️ 3 log lines lost: open " + path.string() +
                                ": No such file or directory\nafter\n");
  EXPECT_EQ(reports.size(), 1u);
  fs::remove_all(folder);
}

// A full disk takes no half line: a write that fits only in part is taken
// back, the loss is reported once however many lines follow, and the first
// line written once there is room says how many were lost.
TEST(LogFileFaults, AFullDiskKeepsLinesWholeAndReportsTheLossOnce) {
  const fs::path mountPoint =
      fs::temp_directory_path() / ("seatcast-full-" + std::to_string(::getpid()));
  fs::create_directories(mountPoint);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // In the child: exit 0 when every check holds, the failed check's number
    // otherwise, 77 when this system allows no private mount.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(77);
    }
    const fs::path filler = mountPoint / "filler";
    std::ofstream(filler, std::ios::binary) << std::string(16 << 10, 'f');
    const fs::path path = mountPoint / "seatcast.log";
    int reports = 0;
    LogFile file(
        {path, kLogFileBytes, 0}, [&](std::string_view) { ++reports; },
        std::chrono::milliseconds(0));
    // 99 characters and a break: the disk fills part way through a line.
    const std::string line = std::string(99, 'x') + "\n";
    int lines = 0;
    while (reports == 0 && lines < 10000) {
      file.write(line);
      ++lines;
    }
    for (int i = 0; i < 20; ++i)
      file.write(line);
    const std::string full = contents(path);
    if (reports != 1)
      ::_exit(1);
    if (full.empty() || full.size() % line.size() != 0 || full.back() != '\n')
      ::_exit(2);  // a cut line stayed
    fs::remove(filler);
    file.write("after\n");
    const std::string after = contents(path);
    if (after.compare(0, full.size(), full) != 0)
      ::_exit(3);
    if (!endsWith(after, "⚠️ 21 log lines lost: write " + path.string() +
                             ": No space left on device\nafter\n"))
      ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::error_code ignored;
  fs::remove(mountPoint, ignored);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no private mount namespace here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed";
}
