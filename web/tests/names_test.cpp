// The names file: what it may hold, how each fault is named, and the
// watcher that reads it again when it changes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "names.h"
#include "platform.h"

namespace {

using namespace std::chrono_literals;

TEST(Names, ReadsEachSeatsPersonAndRole) {
  const Result<Names> names = parseNames(
      R"({"3539": {"name": "Ada Byron", "role": "Rapporteur"}, "-1": {"name": "Zoë Åberg"}})",
      "names.json");
  ASSERT_TRUE(names.ok()) << describe(names.error());
  EXPECT_EQ(*names, (Names{{3539, {"Ada Byron", "Rapporteur"}}, {-1, {"Zoë Åberg", ""}}}));
  EXPECT_EQ(parseNames("{}", "names.json")->size(), 0u);
}

TEST(Names, EachFaultIsNamedWithItsPlace) {
  struct Case {
    const char* text;
    const char* fault;  // what describe() says
  };
  const Case cases[] = {
      {"[]", "names.json: /: not an object"},
      {"{", "names.json: "},
      {R"({"A05": {"name": "x"}})", "names.json: /A05: not a whole number"},
      {R"({"12x": {"name": "x"}})", "names.json: /12x: not a whole number"},
      {R"({"": {"name": "x"}})", "names.json: /: not a whole number"},
      {R"({"99999999999999999999": {"name": "x"}})",
       "names.json: /99999999999999999999: not a whole number"},
      {R"({"1": "Ada"})", "names.json: /1: not an object"},
      {R"({"1": {}})", "names.json: /1/name: missing"},
      {R"({"1": {"name": ""}})", "names.json: /1/name: "},
      {R"({"1": {"name": 7}})", "names.json: /1/name: not a string"},
      {R"({"1": {"name": "x", "seat": "A05"}})", "names.json: /1/seat: "},
      {R"({"1": {"name": "x\u001b[2J"}})", "names.json: /1/name: "},
      {R"({"1": {"name": "x", "role": "\u0007"}})", "names.json: /1/role: "},
      {R"({"1": {"name": "\u202egnp.exe"}})",
       "names.json: /1/name: U+202E: a control character, which a log line cannot carry"},
      {R"({"1": {"name": "x", "role": "\u2066"}})", "names.json: /1/role: U+2066: "},
      {R"({"1": {"name": "x"}, "1": {"name": "y"}})", "names.json: /1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<Names> names = parseNames(c.text, "names.json");
    ASSERT_FALSE(names.ok());
    EXPECT_EQ(describe(names.error()).rfind(c.fault, 0), 0u) << describe(names.error());
  }
  const std::string utf16("\xFF\xFE{\0}\0", 6);
  EXPECT_FALSE(parseNames(utf16, "names.json").ok());
}

TEST(Names, AFileThatCannotBeReadSaysWhy) {
  const std::filesystem::path missing =
      std::filesystem::path(testing::TempDir()) / "seatcast-no-such-names.json";
  const Result<Names> names = readNames(missing);
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(names.error().operation, "read " + missing.string());
  EXPECT_EQ(names.error().code, std::errc::no_such_file_or_directory);
  const Result<Names> folder = readNames(testing::TempDir());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code, std::errc::is_a_directory);
}

// The watcher reads the file again once it changes, and reports a fault in
// the new text (the caller keeps the old names).
TEST(Names, TheWatcherReadsTheFileAgainWhenItChanges) {
  const std::filesystem::path path =
      std::filesystem::path(testing::TempDir()) / "seatcast-names-watched.json";
  // Whole at once, as an editor saves: the watcher never sees half a file.
  const auto write = [&path](const std::string& text) {
    const std::filesystem::path next = path.string() + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << text;
    std::filesystem::rename(next, path);
  };
  write(R"({"1": {"name": "Ada"}})");
  std::mutex lock;
  std::vector<std::string> seen;
  {
    NamesWatcher watcher(
        path,
        [&](Result<Names> names) {
          std::lock_guard hold(lock);
          seen.push_back(names ? names->at(1).name : "fault: " + describe(names.error()));
        },
        20ms);
    const auto waitFor = [&](std::size_t count) {
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard hold(lock);
          if (seen.size() >= count)
            return true;
        }
        std::this_thread::sleep_for(10ms);
      }
      return false;
    };
    // Texts of one size, as an edit in place makes: the bytes tell.
    write(R"({"1": {"name": "Grace Hoppe"}})");
    ASSERT_TRUE(waitFor(1));
    write(R"({"1": {"name": "Grace Hoppe"},)");
    ASSERT_TRUE(waitFor(2));
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "Grace Hoppe");
  EXPECT_EQ(seen[1].rfind("fault: " + path.string() + ": ", 0), 0u) << seen[1];
  std::filesystem::remove(path);
}

}  // namespace
