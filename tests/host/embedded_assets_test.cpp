// The embedder: the generated table of the smoke page, and the tool's regeneration rules.
#include "host/embedded_assets.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace kestrimon::host {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(EmbeddedAssets, ServesEveryFileOfTheFolderDecompressed) {
  const fs::path source = KESTRIMON_SMOKE_PAGE;
  std::vector<std::string_view> expected_paths;
  // Kept in sorted order, because these paths are later compared with the table's own list element
  // by element.
  const std::pair<const char*, const char*> files[] = {
      {"/app.js", "text/javascript"}, {"/index.html", "text/html"}, {"/style.css", "text/css"}};
  for (const auto& [path, mime] : files) {
    auto asset = embedded_asset(path);
    ASSERT_TRUE(asset) << path;
    EXPECT_EQ(asset->mime, mime);
    // substr(1) drops the leading slash: joining a folder with an absolute path would discard the
    // folder.
    EXPECT_EQ(asset->bytes, read_file(source / std::string(path).substr(1)));
    expected_paths.push_back(path);
  }
  // Comparing the whole list also catches an extra file in the table, which the lookups above
  // would miss.
  EXPECT_EQ(embedded_asset_paths(), expected_paths);
  EXPECT_EQ(embedded_asset("/")->bytes, embedded_asset("/index.html")->bytes);
  EXPECT_FALSE(embedded_asset("/missing.js"));
  // Lookup needs the leading slash; there is no fallback for a bare name.
  EXPECT_FALSE(embedded_asset("app.js"));
}

// Runs the real tool through the shell and returns the status, 0 on success. The single quotes let
// paths hold spaces, but not a single quote.
int embed(const fs::path& folder, const fs::path& out) {
  std::string cmd = std::string("'") + KESTRIMON_EMBED_ASSETS + "' '" + folder.string() + "' '" + out.string() +
                    "' 2>/dev/null";
  return std::system(cmd.c_str());
}

TEST(EmbedAssetsTool, RewritesTheOutputOnlyWhenTheFolderChanged) {
  TempDir t;
  write_file(t / "dist" / "index.html", "<p>one</p>");
  write_file(t / "dist" / "assets" / "a.js", "let a = 1;");
  const fs::path out = t / "gen" / "assets.cpp";
  ASSERT_EQ(embed(t / "dist", out), 0);
  std::string first = read_file(out);
  EXPECT_NE(first.find("{\"/assets/a.js\", \"text/javascript\""), std::string::npos);
  EXPECT_NE(first.find("{\"/index.html\", \"text/html\""), std::string::npos);

  // Unchanged input: the file is left alone (its old time stays).
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // A day back is far enough that a rewrite shows up even on a file system with coarse time
  // stamps.
  fs::last_write_time(out, old_time);
  ASSERT_EQ(embed(t / "dist", out), 0);
  EXPECT_EQ(fs::last_write_time(out), old_time);

  // Changed content: rewritten.
  write_file(t / "dist" / "assets" / "a.js", "let a = 2;");
  ASSERT_EQ(embed(t / "dist", out), 0);
  EXPECT_NE(fs::last_write_time(out), old_time);
  // The new content has the same length as the old, so a check by size alone would fail here.
  EXPECT_NE(read_file(out), first);
}

TEST(EmbedAssetsTool, EmbedsAPlaceholderWhenThePageWasNotBuilt) {
  TempDir t;
  const fs::path out = t / "assets.cpp";
  // The input folder is never created, yet the tool must succeed and still write a table with an
  // index page.
  ASSERT_EQ(embed(t / "no-dist", out), 0);
  std::string code = read_file(out);
  EXPECT_NE(code.find("placeholder"), std::string::npos);
  EXPECT_NE(code.find("{\"/index.html\", \"text/html\""), std::string::npos);
  EXPECT_EQ(code.find("{\"/assets/"), std::string::npos);
}

}  // namespace
}  // namespace kestrimon::host
