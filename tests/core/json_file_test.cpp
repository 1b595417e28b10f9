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

TEST(JsonFile, KeepAsideMovesWhatStandsThereWithoutReadingOrReplacing) {
  TempDir dir;
  const auto path = dir / "cfg.json";
  EXPECT_FALSE(files::keep_aside(path)) << "nothing to keep";
  write_file(path, "{broken");
  auto first = files::keep_aside(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(read_file(*first), "{broken");
  EXPECT_NE(first->filename().string().find("cfg.json.broken-"), std::string::npos);
  // A second one in the same millisecond gets its own name.
  write_file(path, "second");
  auto second = files::keep_aside(path);
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(read_file(*first), "{broken");
  EXPECT_EQ(read_file(*second), "second");
  // A folder where a file belongs moves too.
  std::filesystem::create_directories(path / "inner");
  auto folder = files::keep_aside(path);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(std::filesystem::is_directory(*folder / "inner"));
}

TEST(JsonFile, ParseErrorsGivePositionAndKindButNeverTheText) {
  const std::string secret = "tok_9f8e7d6c5b4a";
  const std::vector<std::string> damaged = {
      R"({"gateway":{"auth":{"token":)" + secret + "}}}",
      R"({"token":")" + secret + R"(\x"})",
      R"({"token":")" + secret,
      R"({")" + secret + R"(" 1})",
  };
  for (const auto& text : damaged) {
    auto r = files::parse_json(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().find(secret), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("tok_"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("parse error at line 1, column"), std::string::npos) << r.error();
  }
}

TEST(JsonFile, DeepNestingIsRefusedBeforeParsing) {
  const size_t limit = files::kMaxJsonDepth;
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(files::parse_json(nested(limit)));
  auto deep = files::parse_json(nested(limit + 1));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nested deeper than"), std::string::npos);
  // A crafted frame of some tens of kilobytes.
  EXPECT_FALSE(files::parse_json(std::string(40000, '{')));
  // Brackets inside strings do not count.
  EXPECT_TRUE(files::parse_json("[\"" + std::string(1000, '[') + "\\\"\"]"));
}

TEST(JsonFile, ReadLimitsBoundDepthAndLength) {
  struct Case {
    std::string text;
    files::ReadLimits limits;
    const char* error;  // the start of the refusal; null: read
  };
  const std::vector<Case> cases = {
      {"[[[1]]]", {.max_depth = 3}, nullptr},
      {"[[[[1]]]]", {.max_depth = 3}, "JSON nested deeper than 3 levels at byte 4"},
      {R"({"a":"0123456789"})", {.max_bytes = 18}, nullptr},
      {R"({"a":"0123456789"})", {.max_bytes = 17}, "JSON text of 18 bytes is longer than the limit of 17"},
      {R"({"a":1,"a":2})", {.refuse_duplicate_keys = true}, "duplicate key"},
      {R"({"a":1,"a":2})", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto r = files::parse_json(c.text, c.limits);
    if (!c.error) {
      EXPECT_TRUE(r) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}
