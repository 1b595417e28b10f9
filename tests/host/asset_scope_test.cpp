/*
 * Checks which local files a page may load or show, from the configured patterns down to the bytes
 * sent. Patterns and base folders go through scope_folders to become real folders;
 * resolve_in_scope and reveal_folder then test a requested path against those folders and a list
 * of denied ones. The fixture builds a real tree with links on disk, because the decisions rest on
 * where a path really leads, not on its spelling. The last two tests cover the ends of that path:
 * decoding an asset link into a file path, and reading a range header against the file size.
 */
#include "host/asset_scope.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kestrimon::host {
namespace {

using testing::TempDir;
using testing::write_file;

// The order matters: the first test compares the result position by position, so a pattern added
// here needs its folder at the same place in the expected list.
const std::vector<std::string> kPatterns = {
    "$HOME/**",    "$TEMP/**",     "$DOWNLOAD/**",     "$DOCUMENT/**", "$DESKTOP/**",  "$PICTURE/**", "$VIDEO/**",
    "$AUDIO/**",   "$APPDATA/**",  "$APPLOCALDATA/**", "$APPCACHE/**", "$APPLOG/**",   "$CACHE/**",   "$LOCALDATA/**"};

TEST(AssetScope, MapsEveryPatternToItsFolder) {
  TempDir t;
  // Filled by position. Fourteen patterns share these eleven folders, since the application
  // patterns reuse cfg, data and cache with the identifier appended.
  BaseFolders b{t / "home",     t / "tmp",     t / "dl",      t / "docs", t / "desk",
                t / "pics",     t / "vids",    t / "music",   t / "cfg",  t / "data",
                t / "cache"};
  auto folders = scope_folders(kPatterns, "com.example.app", b);
  // None of these folders exists on disk. weakly_canonical resolves the part that does, so the
  // comparison still holds when the temp directory itself is reached through a link.
  auto root = fs::weakly_canonical(t.path());
  const std::vector<fs::path> expected = {
      root / "home", root / "tmp",  root / "dl",    root / "docs",  root / "desk",
      root / "pics", root / "vids", root / "music", root / "cfg" / "com.example.app",
      root / "data" / "com.example.app",  root / "cache" / "com.example.app",
      root / "data" / "com.example.app" / "logs", root / "cache", root / "data"};
  EXPECT_EQ(folders, expected);
}

// Only home is set here, so $DOWNLOAD is a known variable without a folder and must yield nothing,
// just as the unknown $NOPE does.
TEST(AssetScope, LeavesOutUnknownFoldersVariablesAndForms) {
  TempDir t;
  BaseFolders b;
  b.home = t / "home";
  const std::vector<std::string> patterns = {"$HOME/**", "$DOWNLOAD/**", "$NOPE/**", "$HOME/*.png", "/etc/**",
                                             "$HOME/sub/**", "$HOME/../x/**"};
  auto folders = scope_folders(patterns, "id", b);
  auto home = fs::weakly_canonical(t / "home");
  EXPECT_EQ(folders, (std::vector<fs::path>{home, home / "sub"}));
  // The file-system root is never a scope folder.
  BaseFolders rooted;
  // With home at "/" and the other bases empty, no pattern is left. Were the root admitted, every
  // absolute path would count as inside the scope.
  rooted.home = "/";
  EXPECT_TRUE(scope_folders(kPatterns, "id", rooted).empty());
}

struct ResolveTest : ::testing::Test {
  TempDir t;
  fs::path inside, outside;
  std::vector<fs::path> scope;
  void SetUp() override {
    // Canonical paths are taken up front, so the expected values can be built from them by plain
    // joining.
    inside = fs::weakly_canonical(t / "scope");
    outside = fs::weakly_canonical(t / "elsewhere");
    write_file(inside / "pics" / "a.png", "png");
    write_file(outside / "secret.txt", "secret");
    // The files are written first because a link can only be created in a folder that exists.
    fs::create_symlink(outside / "secret.txt", inside / "link-out.txt");
    fs::create_symlink(inside / "pics" / "a.png", inside / "link-in.png");
    fs::create_symlink(outside, inside / "dir-out");
    scope = {inside};
  }
};

// 403 means the path is refused, 404 that it lies inside the scope but is no regular file to
// serve. A missing file outside must give 403, or the difference would tell a page which outside
// files exist.
TEST_F(ResolveTest, AdmitsOnlyFilesWhoseRealPathIsInside) {
  const std::pair<fs::path, int> cases[] = {
      {inside / "pics" / "a.png", 200},
      {inside / "pics" / ".." / "pics" / "a.png", 200},
      {inside / "link-in.png", 200},                              // a link that stays inside
      {outside / "secret.txt", 403},
      {inside / ".." / "elsewhere" / "secret.txt", 403},          // ../ escape
      {inside / "link-out.txt", 403},                             // symlink escape
      {inside / "dir-out" / "secret.txt", 403},                   // through a linked folder
      {inside / "missing.png", 404},
      {outside / "missing.png", 403},                             // no probing outside
      {inside / "pics", 404},                                     // folders are not files
      {fs::path("relative/a.png"), 403},
      {fs::path(inside.string() + "-sibling") / "x", 403},        // prefix of the name only
  };
  for (const auto& [path, status] : cases) {
    auto r = resolve_in_scope(path, scope);
    EXPECT_EQ(r.status, status) << path;
    if (status == 200) {
      // The result must be the resolved path: link-in.png comes back as pics/a.png, so opening it
      // does not follow the link again.
      EXPECT_EQ(r.path, fs::canonical(path));
    }
  }
}

// The data folder lies inside $HOME, which the scope admits; it is refused whatever the scope says,
// also through links that lead into it and for files that do not exist.
TEST_F(ResolveTest, RefusesEverythingInsideADeniedFolder) {
  const fs::path data = inside / ".kestrimon";
  write_file(data / "identity" / "device.json", "{}");
  write_file(data / ".openclaw.json", "{}");
  write_file(data / "logs" / "kestrimon.log", "log");
  // Two ways in from the admitted area: a link to a single denied file under a harmless name, and
  // a link to the whole folder.
  fs::create_symlink(data / ".openclaw.json", inside / "pics" / "innocent.png");
  fs::create_symlink(data, inside / "data-link");
  // The empty and the relative entry must drop out, leaving one folder.
  auto denied = canonical_folders(std::vector<std::string>{data.string(), "", "relative/dir"});
  // Stops the test here on a mismatch, as the cases below mean nothing without the right denied
  // list.
  ASSERT_EQ(denied, std::vector<fs::path>{data});
  // A missing file under the denied folder gives 403, not the 404 it would get elsewhere in the
  // scope. The "-other" sibling gives 404, which shows that whole path components are compared and
  // not the leading characters of the name.
  const std::pair<fs::path, int> cases[] = {
      {data / "identity" / "device.json", 403},
      {data / ".openclaw.json", 403},
      {data / "logs" / "kestrimon.log", 403},
      {data / "missing.png", 403},
      {data / ".." / ".kestrimon" / ".openclaw.json", 403},
      {inside / "pics" / "innocent.png", 403},
      {inside / "data-link" / ".openclaw.json", 403},
      {inside / "pics" / "a.png", 200},
      {fs::path(data.string() + "-other") / "x.png", 404},
  };
  for (const auto& [path, status] : cases) EXPECT_EQ(resolve_in_scope(path, scope, denied).status, status) << path;
}

// "Show in folder" opens the folder of an item only where the page may show files: the item and
// its folder inside the scope (by their real paths) and outside the denied folders.
TEST_F(ResolveTest, RevealsOnlyItemsInsideTheScope) {
  const fs::path data = inside / ".kestrimon";
  write_file(data / "identity" / "device.json", "{}");
  fs::create_directories(inside / "pics" / "album");
  auto denied = canonical_folders(std::vector<std::string>{data.string()});
  // Each item is paired with the folder expected to open, or nullopt for a refusal. Unlike
  // resolve_in_scope, a folder is a valid item here, but the scope folder itself is not, and
  // neither is the denied folder.
  const std::pair<fs::path, std::optional<fs::path>> cases[] = {
      {inside / "pics" / "a.png", inside / "pics"},
      {inside / "pics" / "album", inside / "pics"},               // a folder is shown in its parent
      {inside / "link-in.png", inside / "pics"},                  // where the link leads
      {outside / "secret.txt", std::nullopt},
      {fs::path("/etc/hostname"), std::nullopt},
      {inside / ".." / "elsewhere" / "secret.txt", std::nullopt},
      {inside / "link-out.txt", std::nullopt},
      {inside / "dir-out" / "secret.txt", std::nullopt},
      {inside, std::nullopt},                                     // its folder lies outside
      {inside / "missing.png", std::nullopt},
      {data / "identity" / "device.json", std::nullopt},
      {data, std::nullopt},
      {fs::path("relative/a.png"), std::nullopt},
      {fs::path("/"), std::nullopt},
  };
  for (const auto& [path, folder] : cases) EXPECT_EQ(reveal_folder(path, scope, denied), folder) << path;
}

TEST(AssetUrl, DecodesTheLocalPath) {
  // The leading slash may arrive encoded or plain, and both spellings give a path with one slash
  // at the front. Query and fragment are cut off before the path is returned. A NUL byte, a cut or
  // non-hex escape, another host and another scheme give nullopt.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"asset://localhost/%2Fhome%2Fu%2Fa%20b.png", "/home/u/a b.png"},
      {"asset://localhost/%2Fhome%2Fu%2F%E5%9B%BE.png?x=1#frag", "/home/u/\xE5\x9B\xBE.png"},
      {"asset://localhost/home/u/a.png", "/home/u/a.png"},
      {"asset://localhost/%2F..%2Fetc%2Fpasswd", "/../etc/passwd"},  // left for the scope check
      {"asset://localhost/%2Fa%00b", std::nullopt},
      {"asset://localhost/%2", std::nullopt},
      {"asset://localhost/%zz", std::nullopt},
      {"asset://other/%2Fa", std::nullopt},
      {"kestrimon://localhost/index.html", std::nullopt},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(asset_url_path(uri), path) << uri;
}

TEST(ByteRange, ParsesOneRangeAgainstTheFileSize) {
  using R = std::optional<std::optional<ByteRange>>;
  // The outer optional says whether the header was understood, the inner one whether the range
  // fits the file. This value is engaged outside and empty inside, unlike nullopt, which empties
  // the outer one.
  const R unsatisfiable = std::optional<ByteRange>();
  // Both ends are inclusive, so 0-99 is 100 bytes. An end past the file is clamped to size - 1,
  // and "-100" counts from the back: 1000 - 100 = 900, giving 900 to 999. A suffix longer than the
  // file starts at 0. A reversed range or a list of ranges counts as not understood, not as
  // unsatisfiable.
  const std::tuple<const char*, uint64_t, R> cases[] = {
      {"bytes=0-99", 1000, ByteRange{0, 99}},
      {"bytes=100-", 1000, ByteRange{100, 999}},
      {"bytes=900-5000", 1000, ByteRange{900, 999}},
      {"bytes=-100", 1000, ByteRange{900, 999}},
      {"bytes=-5000", 1000, ByteRange{0, 999}},
      {" bytes=0-0 ", 1000, ByteRange{0, 0}},
      {"bytes=1000-", 1000, unsatisfiable},
      {"bytes=-0", 1000, unsatisfiable},
      {"bytes=0-", 0, unsatisfiable},
      {"bytes=5-2", 1000, std::nullopt},
      {"bytes=0-1,5-6", 1000, std::nullopt},
      {"items=0-1", 1000, std::nullopt},
      {"bytes=a-b", 1000, std::nullopt},
      {"bytes=", 1000, std::nullopt},
  };
  for (const auto& [header, size, expected] : cases) EXPECT_EQ(parse_byte_range(header, size), expected) << header;
}

}  // namespace
}  // namespace kestrimon::host
