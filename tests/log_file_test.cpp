#include "log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// A folder of the test's own, removed with what it holds.
class Folder {
 public:
  Folder()
      : path_(fs::temp_directory_path() /
              ("seatcast-log-" + std::to_string(std::random_device()()))) {
    fs::create_directories(path_);
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The lines of `text`, each with its line break; a piece after the last
// break (a cut line) comes last, without one.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// Line `n` of a run: of many lengths, pictographs included, and once
// longer than a whole file.
std::string numberedLine(int n, std::uint64_t fileBytes) {
  std::string line = "👥 line " + std::to_string(n) + " ";
  line.append(n == 40 ? fileBytes + 100 : static_cast<std::size_t>(n * 7 % 90), 'x');
  return line + "\n";
}

}  // namespace

// The file is renamed NAME.1.EXT before a line would take it past its bound,
// the older ones move up, and only `keep` of them stay. Every line lands
// whole in one file, the files hold the last lines in order with none
// missing, and a line longer than the bound gets a file of its own.
TEST(LogFile, RotatesAtItsBoundKeepsTheFilesAskedAndNeverSplitsALine) {
  constexpr std::uint64_t kBound = 1000;
  for (const unsigned keep : {0u, 1u, 3u}) {
    SCOPED_TRACE("keep " + std::to_string(keep));
    const Folder folder;
    const fs::path path = folder.path() / "seatcast.log";
    std::vector<std::string> reports;
    LogFile file({path, kBound, keep}, [&](std::string_view line) { reports.emplace_back(line); });
    std::vector<std::string> written;
    for (int n = 0; n < 100; ++n) {
      written.push_back(numberedLine(n, kBound));
      file.write(written.back());
    }
    EXPECT_TRUE(reports.empty()) << reports.front();
    EXPECT_FALSE(fs::exists(LogFile::rotated(path, keep + 1)));
    // Oldest first: the files together are the run's last lines.
    std::vector<std::string> kept;
    for (unsigned n = keep + 1; n-- > 0;) {
      const fs::path name = LogFile::rotated(path, n);
      ASSERT_TRUE(fs::exists(name)) << name;
      const std::string text = contents(name);
      const std::vector<std::string> lines = linesOf(text);
      ASSERT_FALSE(lines.empty()) << name;
      EXPECT_EQ(text.back(), '\n') << name << " ends in a cut line";
      EXPECT_TRUE(text.size() <= kBound || lines.size() == 1)
          << name << " holds " << text.size() << " bytes in " << lines.size() << " lines";
      kept.insert(kept.end(), lines.begin(), lines.end());
    }
    ASSERT_LE(kept.size(), written.size());
    EXPECT_TRUE(
        std::equal(kept.begin(), kept.end(), written.end() - static_cast<long>(kept.size())))
        << "the files are not the last lines in order";
  }
}

// A file already there is appended to, and counts toward the bound.
TEST(LogFile, AppendsToTheFileThereAndRotatesItWhenFull) {
  const Folder folder;
  const fs::path path = folder.path() / "seatcast.log";
  const std::string before(996, 'o');  // 997 bytes with its break: "next" does not fit
  std::ofstream(path, std::ios::binary) << before << "\n";
  LogFile file({path, 1000, 1}, [](std::string_view) {});
  ASSERT_FALSE(file.open());
  file.write("next\n");
  EXPECT_EQ(contents(LogFile::rotated(path, 1)), before + "\n");
  EXPECT_EQ(contents(path), "next\n");
}

TEST(LogFile, NamesEarlierFilesBeforeTheExtension) {
  EXPECT_EQ(LogFile::rotated("logs/seatcast.log", 0), fs::path("logs/seatcast.log"));
  EXPECT_EQ(LogFile::rotated("logs/seatcast.log", 2), fs::path("logs") / "seatcast.2.log");
  EXPECT_EQ(LogFile::rotated("logs/seatcast", 1), fs::path("logs") / "seatcast.1");
}

// Through the program's log: the lines standard output would get, byte for
// byte, written by the LogWriter's thread, and a file that cannot be opened
// is refused at once, leaving the log where it was.
TEST(LogFile, TakesTheProgramsLinesInsteadOfStandardOutput) {
  const Folder folder;
  const fs::path path = folder.path() / "seatcast.log";
  EXPECT_TRUE(logToFile({folder.path() / "missing" / "seatcast.log"}));
  ASSERT_FALSE(logToFile({path}));
  {
    LogWriter writer;
    logLine("🚀 Server running on port 20000");
    logLine("👥 Client 1 connected: 127.0.0.1:50000");
  }
  const std::string text = contents(path);
  ASSERT_FALSE(logToFile({}));  // standard output again, for the tests that follow
  EXPECT_EQ(text, "🚀 Server running on port 20000\n👥 Client 1 connected: 127.0.0.1:50000\n");
}
