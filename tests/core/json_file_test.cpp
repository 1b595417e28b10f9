#include "core/json_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.hpp"

using namespace kestrimon;
using kestrimon::testing::TempDir;
using kestrimon::testing::read_file;
using kestrimon::testing::write_file;

TEST(JsonFile, ReadJsonOrEmptyNeverFails) {
  TempDir dir;
  write_file(dir / "arr.json", "[1,2]");
  write_file(dir / "brace.json", "{");
  write_file(dir / "empty.json", "");
  write_file(dir / "latin1.json", "{\"a\":\"\xE9\"}");
  write_file(dir / "trail.json", "{} x");
  EXPECT_EQ(files::read_json_or_empty(dir / "missing.json"), json::object());
  EXPECT_EQ(files::read_json_or_empty(dir / "arr.json"), json::array({1, 2}));
  EXPECT_EQ(files::read_json_or_empty(dir / "brace.json"), json::object());
  EXPECT_EQ(files::read_json_or_empty(dir / "empty.json"), json::object());
  EXPECT_EQ(files::read_json_or_empty(dir / "latin1.json"), json::object());
  EXPECT_EQ(files::read_json_or_empty(dir / "trail.json"), json::object());
}

TEST(JsonFile, DuplicateKeysRefusedOnlyWhenAsked) {
  EXPECT_TRUE(files::parse_json(R"({"a":1,"a":2})"));
  EXPECT_FALSE(files::parse_json(R"({"a":1,"a":2})", true));
  EXPECT_FALSE(files::parse_json(R"({"x":{"b":1,"b":1}})", true));
  EXPECT_TRUE(files::parse_json(R"({"x":{"b":1},"y":{"b":1}})", true));
}

TEST(JsonFile, PrettyFormMatchesFileConvention) {
  json j = {{"b", json::array()}, {"a", {{"z", "中"}, {"e", json::object()}}}, {"c", "\x01\t"}};
  EXPECT_EQ(dump_pretty(j),
            "{\n  \"a\": {\n    \"e\": {},\n    \"z\": \"中\"\n  },\n  \"b\": [],\n  \"c\": \"\\u0001\\t\"\n}");
}

TEST(JsonFile, AtomicWriteUnderConcurrentWritersAlwaysParses) {
  TempDir dir;
  const auto path = dir / "doc.json";
  ASSERT_TRUE(files::write_atomic(path, R"({"n":0})", files::Mode::Private));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      auto text = files::read_text(path);
      if (!text || !files::parse_json(*text)) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        json doc = {{"writer", w}, {"i", i}, {"pad", std::string(4096, 'x')}};
        ASSERT_TRUE(files::write_atomic(path, doc.dump(2), files::Mode::Private));
      }
    });
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "doc.json") << "temporary file left behind";
}

TEST(JsonFile, UnparsableFileIsCopiedAsideBeforeReplacement) {
  TempDir dir;
  const auto path = dir / "cfg.json";
  auto none = files::keep_unparsable_copy(path);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  write_file(path, R"({"ok":true})");
  EXPECT_FALSE(*files::keep_unparsable_copy(path));
  write_file(path, "{broken");
  auto copy = files::keep_unparsable_copy(path);
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ(read_file(**copy), "{broken");
  EXPECT_NE((*copy)->filename().string().find("cfg.json.broken-"), std::string::npos);
}
