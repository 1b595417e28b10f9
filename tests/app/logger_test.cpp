/*
 * Checks how log lines are formatted and which dated, numbered file they end up in. The pure
 * formatting and naming functions are pinned with literal texts first, and the later tests build
 * their file names on them. The choice of file is then tested on folders filled with files of
 * known sizes, and writing through RotatingLogFile is checked by reading the files back. The date
 * comes from a callback and the cap is a few bytes, so a new day or a full file can be brought
 * about at will.
 */
#include "app/logger.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace kestrimon::app;
using kestrimon::testing::TempDir;
using kestrimon::testing::read_file;
using kestrimon::testing::write_file;

namespace {
constexpr LocalDate kDay{2026, 1, 31};
// The folder "x" is a placeholder that is dropped again; only the file name is kept.
std::string name(uint32_t index, LocalDate d = kDay) { return log_file_path("x", d, index).filename().string(); }
}  // namespace

TEST(Logger, LineFormatIsUtcSecondsAndUpperCaseLevel) {
  using namespace std::chrono;
  // The 987 ms must be cut off, not rounded up: the line shows second 02.
  auto t = sys_days{2026y / 1 / 31} + 8h + 15min + 2s + 987ms;
  EXPECT_EQ(format_log_line(t, "INFO", "[App] exit: cleaning up OpenClaw..."),
            "[2026-01-31T08:15:02Z] [INFO] [App] exit: cleaning up OpenClaw...\n");
  EXPECT_EQ(format_log_line(t, "WARN", ""), "[2026-01-31T08:15:02Z] [WARN] \n");
}

TEST(Logger, FileNamesCarryDateAndAtLeastThreeDigits) {
  EXPECT_EQ(name(1), "kestrimon-2026-01-31-001.log");
  EXPECT_EQ(name(12), "kestrimon-2026-01-31-012.log");
  // Three digits are a minimum, not a fixed width. As text, 1000 sorts before 999, so indexes have
  // to be compared as numbers.
  EXPECT_EQ(name(1000), "kestrimon-2026-01-31-1000.log");
}

TEST(Logger, FileChoiceTable) {
  constexpr uint64_t cap = 100;
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, size_t>> files;  // name, size
    uint32_t want_index;
    uint64_t want_size;
  };
  // The lowest index below the cap is taken with its present size; if there is none, the one after
  // the highest. A file of exactly 100 bytes is full. In the last case only 003 exists and is
  // full, which gives 004: the gap at 001 and 002 is not filled.
  const std::vector<Case> cases = {
      {"empty folder", {}, 1, 0},
      {"001 full, 002 under the cap", {{name(1), 100}, {name(2), 40}}, 2, 40},
      {"both full", {{name(1), 100}, {name(2), 100}}, 3, 0},
      {"lower index under the cap is reused", {{name(1), 10}, {name(2), 100}}, 1, 10},
      {"other dates do not count", {{name(5, {2026, 1, 30}), 1}}, 1, 0},
      {"names that do not parse are ignored",
       {{"kestrimon-2026-01-31-abc.log", 1}, {"kestrimon-2026-13-01-001.log", 1}, {"other-2026-01-31-004.log", 1},
        {name(3), 100}},
       4, 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [n, size] : c.files) write_file(dir / n, std::string(size, 'x'));
    auto choice = select_log_file(dir.path(), kDay, cap);
    ASSERT_TRUE(choice) << c.what;
    EXPECT_EQ(choice->index, c.want_index) << c.what;
    EXPECT_EQ(choice->size, c.want_size) << c.what;
    EXPECT_EQ(choice->path, log_file_path(dir.path(), kDay, c.want_index)) << c.what;
  }
  TempDir dir;
  std::filesystem::create_directories(dir / name(5));  // a folder with a log file's name
  // Had the folder counted as a log file, the answer would be 5 or 6.
  EXPECT_EQ(select_log_file(dir.path(), kDay, cap)->index, 1u);
}

TEST(Logger, WritesRollAtTheCapAndAtANewDate) {
  TempDir dir;
  LocalDate today = kDay;
  // The callback captures today by reference, so assigning to it later acts as a change of date
  // for the open log.
  auto file = RotatingLogFile::open(dir.path(), [&] { return today; }, 10);
  ASSERT_TRUE(file) << file.error();
  auto& f = **file;
  ASSERT_TRUE(f.write("123456"));
  ASSERT_TRUE(f.write("7890abc"));  // crosses the cap: exactly 10 bytes stay in -001
  EXPECT_EQ(read_file(dir / name(1)), "1234567890");
  EXPECT_EQ(read_file(dir / name(2)), "abc");
  // The file -002 holds 3 bytes and takes 7 more, -003 takes 10 and -004 the remaining 8: one
  // write may be spread over several files.
  ASSERT_TRUE(f.write(std::string(25, 'z')));  // fills -002, all of -003, part of -004
  EXPECT_EQ(read_file(dir / name(2)), "abczzzzzzz");
  EXPECT_EQ(read_file(dir / name(3)), std::string(10, 'z'));
  EXPECT_EQ(read_file(dir / name(4)), std::string(8, 'z'));

  // The file -004 still has room for 2 bytes, but the new date comes first and numbering starts
  // again at 1.
  today = {2026, 2, 1};  // local midnight passed
  ASSERT_TRUE(f.write("next day"));
  EXPECT_EQ(read_file(dir / name(1, today)), "next day");
  EXPECT_EQ(f.current_path(), log_file_path(dir.path(), today, 1));

  // A new process on the same day continues in the file under the cap.
  auto again = RotatingLogFile::open(dir.path(), [&] { return today; }, 10);
  ASSERT_TRUE(again);
  // The file -001 holds the 8 bytes of "next day", below the cap of 10.
  EXPECT_EQ((*again)->current_path(), log_file_path(dir.path(), today, 1));
}

TEST(Logger, AFullFileAtTheLastIndexRefusesLinesInsteadOfHangingOrGrowing) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, size_t>> files;  // index, size
  };
  // UINT32_MAX has no successor: adding one would wrap to 0 and the search for a free index would
  // start over.
  const std::vector<Case> cases = {
      {"last index full", {{UINT32_MAX, 10}}},
      {"last index over the cap", {{UINT32_MAX, 25}}},
      {"the one before full, then rolling onto a full last", {{UINT32_MAX - 1, 9}, {UINT32_MAX, 10}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [index, size] : c.files) write_file(dir / name(index), std::string(size, 'x'));
    // Opening succeeds even when no index is left; the refusal comes with the write.
    auto file = RotatingLogFile::open(dir.path(), [] { return kDay; }, 10);
    ASSERT_TRUE(file) << c.what;
    auto& f = **file;
    (void)f.write("a");  // fills the one before the last in the third case
    auto r = f.write("line");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "no log file index left for today") << c.what;
    const auto last = std::filesystem::file_size(dir / name(UINT32_MAX));
    // The last index is listed last in each case, so its size must still be 10, 25 and 10: no
    // refused line added a byte.
    EXPECT_EQ(last, std::max<uint64_t>(10, c.files.back().second)) << c.what;
  }
}
