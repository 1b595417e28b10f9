// Importing a skill folder into the shared or the workspace skills folder, in a temporary data
// folder with a temporary home.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agent_settings/internal.hpp"
#include "app/data_dir.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace kestrimon::agent_settings;
using kestrimon::testing::read_file;
using kestrimon::testing::TempDir;
using kestrimon::testing::write_file;

namespace {

// gtest builds a new instance for each test, so both temporary folders start empty. HOME and the
// data folder override belong to the whole process, though, and have to be put back, or later
// tests in the same binary would inherit paths into deleted folders.
class SkillImport : public ::testing::Test {
 protected:
  TempDir home;
  TempDir outside;  // where the user keeps skill folders
  fs::path data;
  std::string old_home;

  void SetUp() override {
    // The value is copied into a string first, because the pointer from getenv may no longer be
    // valid once setenv has changed the variable.
    if (const char* h = ::getenv("HOME")) old_home = h;
    ::setenv("HOME", home.path().c_str(), 1);
    data = home.path() / ".kestrimon";
    app::set_data_dir_override(data);
  }
  void TearDown() override {
    app::set_data_dir_override(std::nullopt);
    ::setenv("HOME", old_home.c_str(), 1);
  }
  // Builds the smallest importable skill, a folder holding just SKILL.md. The name is used exactly
  // as given, so tests can pass blanks, backslashes or control bytes.
  fs::path skill(const std::string& name, const std::string& body = "# skill\n") {
    const fs::path p = outside.path() / name;
    write_file(p / "SKILL.md", body);
    return p;
  }
  // Turns a result into one text that can be compared. An unexpected success becomes "succeeded",
  // so it shows up as a readable mismatch instead of an access to an error that is not there.
  std::string error_of(const std::string& path, const std::string& scope = "shared", bool overwrite = false) {
    auto r = import_skill_now(path, scope, overwrite);
    return r ? "succeeded" : r.error();
  }
  // Names in `dir` other than those listed: staging leftovers.
  std::vector<std::string> hidden_in(const fs::path& dir) {
    // Collects entries whose name starts with a dot, directly in the folder and not below it. The
    // iterator throws if the folder does not exist, so callers also rely on it being there.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename().string());
    return out;
  }
};

}  // namespace

TEST_F(SkillImport, CopiesTheWholeFolderAndAnswersWhereItWent) {
  const fs::path src = skill("weather");
  write_file(src / ".hidden", "h");
  write_file(src / "scripts" / "run.sh", "echo");
  write_file(src / "scripts" / "deep" / "x.txt", "x");
  // The blanks and the tab around the path must be gone from the reported sourcePath, which is
  // compared with the plain path below.
  auto r = import_skill_now("  " + src.string() + "\t", "shared", false);
  ASSERT_TRUE(r) << r.error();
  const fs::path target = data / "skills" / "weather";
  // Comparing dumps of ordered JSON pins the order of the keys as well as their values.
  EXPECT_EQ(r->dump(), ordered_json({{"scope", "shared"},
                                     {"sourcePath", src.string()},
                                     {"destinationRoot", (data / "skills").string()},
                                     {"targetPath", target.string()},
                                     {"skillDirName", "weather"},
                                     {"overwritten", false}})
                           .dump());
  EXPECT_EQ(read_file(target / "SKILL.md"), "# skill\n");
  EXPECT_EQ(read_file(target / ".hidden"), "h");
  EXPECT_EQ(read_file(target / "scripts" / "deep" / "x.txt"), "x");
  // The skill's own .hidden file does not count here, since it lies one level deeper, inside
  // weather.
  EXPECT_TRUE(hidden_in(data / "skills").empty());
}

TEST_F(SkillImport, RefusalsTable) {
  const fs::path good = skill("good");
  write_file(outside.path() / "plain.txt", "x");
  fs::create_directories(outside.path() / "empty");
  // Writing a file below SKILL.md makes SKILL.md itself a folder, so it exists but is not a
  // regular file.
  write_file(outside.path() / "dirmd" / "SKILL.md" / "inner", "x");
  write_file(outside.path() / "real.md", "x");
  fs::create_directories(outside.path() / "linkmd");
  // The link leads to a regular file and must still be refused, so the check has to look at the
  // link itself and not at what it points to.
  fs::create_symlink(outside.path() / "real.md", outside.path() / "linkmd" / "SKILL.md");
  const fs::path control = skill(std::string("bad\x01name"));
  const fs::path backslash = skill("a\\b");
  // These two bytes are the UTF-8 form of U+0085, a control character outside ASCII. A check for
  // bytes below 0x20 alone would let it through.
  const fs::path c1 = skill("x\xC2\x85y");

  struct Case {
    std::string path, scope, expected;
  };
  // The path is trimmed before use but the scope is matched exactly, so " shared" and "Shared" are
  // both unknown. Only "~/" stands for the home folder: "~/nope" is reported with its expanded
  // path, while "~\nope" comes back as typed.
  const std::vector<Case> cases = {
      {" \t ", "shared", "技能目录路径不能为空"},
      {outside.path().string() + "/missing", "shared", "无法访问技能目录 " + outside.path().string() + "/missing: "},
      {"~/nope", "shared", "无法访问技能目录 " + (home.path() / "nope").string() + ": "},
      {"~\\nope", "shared", "无法访问技能目录 ~\\nope: "},
      {(outside.path() / "plain.txt").string(), "shared", "导入路径不是目录: " + (outside.path() / "plain.txt").string()},
      {(outside.path() / "empty").string(), "shared", "所选目录缺少 SKILL.md: " + (outside.path() / "empty" / "SKILL.md").string()},
      {(outside.path() / "dirmd").string(), "shared", "SKILL.md 不是有效文件: " + (outside.path() / "dirmd" / "SKILL.md").string()},
      {(outside.path() / "linkmd").string(), "shared", "SKILL.md 不是有效文件: " + (outside.path() / "linkmd" / "SKILL.md").string()},
      {good.string(), "Shared", "不支持的导入目标: Shared"},
      {good.string(), " shared", "不支持的导入目标:  shared"},
      {control.string(), "shared", "无法从技能目录推断名称: " + control.string()},
      {backslash.string(), "shared", "无法从技能目录推断名称: " + backslash.string()},
      {c1.string(), "shared", "无法从技能目录推断名称: " + c1.string()},
  };
  for (const auto& c : cases) {
    const std::string e = error_of(c.path, c.scope);
    // An expected text ending in ": " is followed by the system's own reason, which varies, so
    // only the beginning is compared. The other texts must match in full.
    if (c.expected.ends_with(": ")) EXPECT_TRUE(e.starts_with(c.expected)) << c.path << " -> " << e;
    else EXPECT_EQ(e, c.expected) << c.path;
  }
  // This source is valid and was refused for its scope alone; an unknown scope must not fall back
  // to the shared folder.
  EXPECT_FALSE(fs::exists(data / "skills" / "good"));
}

TEST_F(SkillImport, BlanksAroundTheFolderNameAreTrimmed) {
  const fs::path src = skill("  demo ");
  auto r = import_skill_now(src.string() + " ", "shared", false);
  // The trailing blank of the argument is trimmed away with the folder name's: the path no
  // longer names the folder.
  EXPECT_FALSE(r);
  // The closing "/." shields the folder's trailing blank from the trimming of the argument. The
  // name must then come from the folder the path leads to, not from the last component ".", and is
  // trimmed by itself: "  demo " becomes "demo".
  auto ok = import_skill_now("  " + (outside.path() / "  demo /.").string(), "shared", false);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["skillDirName"], "demo");
  EXPECT_TRUE(fs::exists(data / "skills" / "demo" / "SKILL.md"));
}

TEST_F(SkillImport, WorkspaceScopeFollowsTheGatewayConfiguration) {
  const fs::path src = skill("ws-skill");
  // With no configuration file present, the workspace is the folder "workspace" inside the data
  // folder.
  auto r = import_skill_now(src.string(), "workspace", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["destinationRoot"], (data / "workspace" / "skills").string());

  // The configured value is trimmed and its "~" expanded, so " ~/my-ws " leads to my-ws in the
  // temporary home. The next import needs no overwrite, because this destination is still empty.
  // It also shows that the file is read anew for each import.
  write_file(data / ".openclaw.json", R"({"agents":{"defaults":{"workspace":" ~/my-ws "}}})");
  r = import_skill_now(src.string(), "workspace", false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["targetPath"], (home.path() / "my-ws" / "skills" / "ws-skill").string());
  // A workspace of blanks counts as not set.
  write_file(data / ".openclaw.json", R"({"agents":{"defaults":{"workspace":"  "}}})");
  EXPECT_EQ(skills_workspace_dir(), data / "workspace");
  // A file that is not valid JSON gives the default workspace instead of an error.
  write_file(data / ".openclaw.json", "{broken");
  EXPECT_EQ(skills_workspace_dir(), data / "workspace");
}

TEST_F(SkillImport, OverwriteReplacesWholeAndFailuresLeaveTheOldSkill) {
  const fs::path src = skill("tool", "new\n");
  const fs::path target = data / "skills" / "tool";
  write_file(target / "SKILL.md", "old\n");
  // This file exists only in the old skill, which tells a replacement from a merge: it must
  // survive a failed import and vanish after a successful one.
  write_file(target / "old-only.txt", "o");

  const std::string off = error_of(src.string(), "shared", false);
  EXPECT_EQ(off, "目标目录已存在，请开启覆盖后重试: " + target.string());
  EXPECT_EQ(read_file(target / "SKILL.md"), "old\n");

  // A symbolic link inside the source fails the copy; the old skill stays whole.
  fs::create_symlink("/etc", src / "escape");
  // Overwriting is allowed here, so only the order of steps protects the old skill: the new copy
  // has to be complete before the old folder is touched.
  const std::string linked = error_of(src.string(), "shared", true);
  EXPECT_EQ(linked, "Imported skill contains unsupported symlink: " + (src / "escape").string());
  EXPECT_EQ(read_file(target / "SKILL.md"), "old\n");
  EXPECT_TRUE(fs::exists(target / "old-only.txt"));
  EXPECT_TRUE(hidden_in(data / "skills").empty()) << "no half copy is left behind";
  // Removes the link itself, not /etc, so that the same source can be imported below.
  fs::remove(src / "escape");

  auto r = import_skill_now(src.string(), "shared", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["overwritten"], true);
  EXPECT_EQ(read_file(target / "SKILL.md"), "new\n");
  EXPECT_FALSE(fs::exists(target / "old-only.txt"));
  EXPECT_TRUE(hidden_in(data / "skills").empty());

  // A file in the way is replaced too.
  fs::remove_all(target);
  write_file(target, "a file");
  r = import_skill_now(src.string(), "shared", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_directory(target));
}

TEST_F(SkillImport, NeverDeletesThroughASymbolicLink) {
  const fs::path src = skill("linked");
  const fs::path precious = outside.path() / "precious";
  write_file(precious / "keep.txt", "k");
  fs::create_directories(data / "skills");
  // The target's own name is a link to a folder outside. Emptying the target through it would
  // delete the user's files there.
  fs::create_directory_symlink(precious, data / "skills" / "linked");
  auto r = import_skill_now(src.string(), "shared", true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(precious / "keep.txt"), "k") << "what the link pointed to stays";
  // The link must have been replaced by a real folder. If it were still there, the copied SKILL.md
  // would have landed in precious.
  EXPECT_FALSE(fs::is_symlink(data / "skills" / "linked"));
  EXPECT_TRUE(fs::exists(data / "skills" / "linked" / "SKILL.md"));
}

TEST_F(SkillImport, SameOrNestedLocationsAreRefused) {
  const fs::path inside = data / "skills" / "here";
  write_file(inside / "SKILL.md", "x");
  // Without overwrite, this message must win over the one about an existing target. With
  // overwrite, going on would delete the very folder to be copied.
  for (bool overwrite : {false, true}) {
    EXPECT_EQ(error_of(inside.string(), "shared", overwrite), "技能目录已经位于目标位置，无需重复导入");
    EXPECT_EQ(read_file(inside / "SKILL.md"), "x");
  }

  // The source lies inside the folder it would replace.
  const fs::path deep = data / "skills" / "outer" / "inner" / "outer";
  write_file(deep / "SKILL.md", "d");
  EXPECT_EQ(error_of(deep.string(), "shared", true),
            "技能目录与目标目录相互嵌套，无法导入: " + (data / "skills" / "outer").string());
  EXPECT_EQ(read_file(deep / "SKILL.md"), "d");

  // The target lies inside the source: a workspace below the skill folder itself.
  const fs::path src = skill("big");
  // With the workspace at big/ws, the target becomes big/ws/skills/big, and a recursive copy would
  // run into its own output.
  write_file(data / ".openclaw.json", json{{"agents", {{"defaults", {{"workspace", (src / "ws").string()}}}}}}.dump());
  EXPECT_EQ(error_of(src.string(), "workspace", false),
            "技能目录与目标目录相互嵌套，无法导入: " + (src / "ws" / "skills" / "big").string());
  EXPECT_FALSE(fs::exists(src / "ws" / "skills" / "big"));
}

namespace {

// A file of `size` bytes that holds `head` at its start and `middle` at its middle; the rest is a
// hole (nothing on disk).
void sparse_file(const fs::path& p, uint64_t size, const std::string& head = "", const std::string& middle = "") {
  fs::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A failed ASSERT leaves only this helper, not the calling test, and needs a function that
  // returns void.
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  // Writing past the end of the head leaves a hole between the two. With an empty text nothing is
  // written.
  ASSERT_EQ(::pwrite(fd, middle.data(), middle.size(), static_cast<off_t>(size / 2)), static_cast<ssize_t>(middle.size()));
  // Extends the file to its full length without storing data, so a file of 256 MiB takes up only a
  // few blocks.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Room really taken up, as opposed to the length. st_blocks counts units of 512 bytes, whatever
// the block size of the file system.
uint64_t bytes_on_disk(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

}  // namespace

// At most 64 MiB in all, counted over every file by its length, and a sparse file is copied by its
// data: it takes no more room in the skills folder than in its source.
TEST_F(SkillImport, SizeLimitCountsEveryFileAndSparseFilesStaySparse) {
  constexpr uint64_t MiB = 1024 * 1024;
  // SKILL.md counts towards the limit as well; its 8 bytes are subtracted below to hit the limit
  // exactly.
  const uint64_t manifest = std::string("# skill\n").size();
  struct Case {
    std::string name;
    std::vector<uint64_t> sizes;  // beside SKILL.md, under scripts/
    bool fits;
  };
  // 64 MiB is 67108864 bytes. "exactly" adds a file of 67108856 to the 8 of SKILL.md and fits; one
  // byte more gives 67108865 and is refused. In "split" each file is below the limit, and only the
  // sum of 80 MiB exceeds it.
  const std::vector<Case> cases = {
      {"huge", {256 * MiB}, false},
      {"split", {40 * MiB, 40 * MiB}, false},
      {"over-by-one", {64 * MiB - manifest + 1}, false},
      {"exactly", {64 * MiB - manifest}, true},
  };
  for (const auto& c : cases) {
    const fs::path src = skill(c.name);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      sparse_file(src / "scripts" / ("blob" + std::to_string(i)), c.sizes[i], "head", "middle");
    }
    const fs::path target = data / "skills" / c.name;
    auto r = import_skill_now(src.string(), "shared", false);
    if (!c.fits) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "技能目录超过 64 MiB，无法导入: " + src.string()) << c.name;
      EXPECT_FALSE(fs::exists(target)) << c.name;
      // The first case is a refusal and nothing was imported before it, so listing the folder also
      // needs the refused import to have left the skills folder itself in place.
      EXPECT_TRUE(hidden_in(data / "skills").empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    const fs::path copy = target / "scripts" / "blob0";
    EXPECT_EQ(fs::file_size(copy), c.sizes[0]);
    // The margin of 64 KiB allows for the copy's blocks being laid out differently from the
    // source's.
    EXPECT_LE(bytes_on_disk(copy), bytes_on_disk(src / "scripts" / "blob0") + 64 * 1024) << c.name;
    // A bound that does not depend on the source: if the source were stored in full, the
    // comparison above would prove nothing.
    EXPECT_LT(bytes_on_disk(copy), MiB) << c.name;
    const std::string content = read_file(copy);
    EXPECT_EQ(content.substr(0, 4), "head");
    EXPECT_EQ(content.substr(c.sizes[0] / 2, 6), "middle");
    // The first byte after "head" that is not zero must be the start of "middle", at 67108856 / 2
    // = 33554428. With the next check, this shows that the holes read back as zeros and no data
    // moved.
    EXPECT_EQ(content.find_first_not_of('\0', 4), c.sizes[0] / 2);
    EXPECT_EQ(content.find_first_not_of('\0', c.sizes[0] / 2 + 6), std::string::npos);
    // Compared with the source and not with 0644, because the umask may have removed bits when the
    // source was created.
    EXPECT_EQ(fs::status(copy).permissions(), fs::status(src / "scripts" / "blob0").permissions());
  }
}
