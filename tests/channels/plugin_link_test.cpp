// The WeChat channel plugin beside the gateway package is linked into the workspace's plugin folder,
// where the gateway looks for it, at every start.
#include <gtest/gtest.h>

#include "../gateway_process/fixture.hpp"
#include "core/async.hpp"

namespace kestrimon::gateway_process {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The cases set up the program folder and the workspace by hand, run the linking step and inspect
// what then lies at the link's place. The first fixes where the package is looked for, the second
// calls link_channel_plugins directly for each starting state, and the last reaches it through a
// real start_gateway_process.
class PluginLinkTest : public testing::GatewayProcessTest {
 protected:
  fs::path workspace() const { return data() / "workspace"; }
  fs::path link() const { return workspace() / ".openclaw" / "extensions" / "openclaw-weixin"; }
  fs::path package() { return weixin_plugin_dir(settings()); }
  // A lone package.json is enough for the package to count as installed.
  void install_package() { write_file(package() / "package.json", R"({"name":"@tencent-weixin/openclaw-weixin"})"); }
};

TEST_F(PluginLinkTest, ThePackageLiesBesideTheGatewayPackageEvenWhenThatIsALink) {
  testing::TempDir modules;
  fs::create_directories(modules.path() / "openclaw");
  // Whatever the fixture placed here has to go first, since a link cannot be created over an
  // existing entry.
  fs::remove_all(prog() / "openclaw");
  fs::create_directory_symlink(modules.path() / "openclaw", prog() / "openclaw");
  // The plugin is looked for beside the link's target, not beside the link. canonical is needed
  // because the temporary path may itself run through a link.
  EXPECT_EQ(weixin_plugin_dir(settings()), fs::canonical(modules.path()) / "@tencent-weixin" / "openclaw-weixin");
}

TEST_F(PluginLinkTest, WhatLiesAtThePlaceDecidesWhatTheStartDoes) {
  enum class Before { nothing, our_link, stale_link, dangling_link, folder, file };
  struct Case {
    Before before;
    bool installed;
    // What the place holds afterwards: "link" (to the package), "none", or "kept" (untouched).
    std::string after;
  };
  // Links are the start's to replace or remove; a real folder or file is kept whether or not the
  // package is installed.
  const Case cases[] = {
      {Before::nothing, true, "link"},        {Before::our_link, true, "link"},
      {Before::stale_link, true, "link"},     {Before::dangling_link, true, "link"},
      {Before::folder, true, "kept"},         {Before::file, true, "kept"},
      {Before::nothing, false, "none"},       {Before::stale_link, false, "none"},
      {Before::folder, false, "kept"},
  };
  testing::TempDir elsewhere;
  for (const Case& c : cases) {
    const std::string what = std::to_string(static_cast<int>(c.before)) + (c.installed ? " installed" : " missing");
    // Clears the previous round. remove_all deletes a link without following it, so the folder
    // behind a stale link survives for later rounds.
    fs::remove_all(workspace());
    fs::remove_all(package());
    if (c.installed) install_package();
    // Created even when nothing is placed there, because the count at the end of the round
    // iterates over this folder.
    fs::create_directories(link().parent_path());
    switch (c.before) {
      case Before::nothing: break;
      case Before::our_link: fs::create_directory_symlink(package(), link()); break;
      case Before::stale_link: fs::create_directory_symlink(elsewhere.path(), link()); break;
      case Before::dangling_link: fs::create_directory_symlink(elsewhere.path() / "gone", link()); break;
      case Before::folder: write_file(link() / "index.js", "someone's own"); break;
      case Before::file: write_file(link(), "someone's own"); break;
    }

    link_channel_plugins(workspace(), settings());

    // symlink_status looks at the link itself; status would follow it and report a dangling link
    // as missing.
    const fs::file_status st = fs::symlink_status(link());
    if (c.after == "link") {
      ASSERT_TRUE(fs::is_symlink(st)) << what;
      EXPECT_EQ(fs::read_symlink(link()), package()) << what;
      EXPECT_TRUE(fs::exists(link() / "package.json")) << what;
    } else if (c.after == "none") {
      EXPECT_FALSE(fs::exists(st)) << what;
    } else {
      EXPECT_FALSE(fs::is_symlink(st)) << what;
      // For a folder, the file inside is checked, so a folder emptied or recreated would not pass
      // as kept.
      EXPECT_TRUE(fs::exists(c.before == Before::folder ? link() / "index.js" : link())) << what;
    }
    // Nothing half-made stays beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(link().parent_path())) ++entries;
    EXPECT_EQ(entries, c.after == "none" ? 0u : 1u) << what;
  }
}

TEST_F(PluginLinkTest, TheLaunchLinksThePluginBeforeTheGatewayStarts) {
  install_package();
  OpenClawManager manager(data(), settings());
  auto started = async::block_on(start_gateway_process(manager, 0));
  ASSERT_TRUE(started) << started.error();
  // The fake gateway recorded its start; the link was in place by then.
  (void)last_launch();
  // This case never calls link_channel_plugins itself, so the link can only come from the start.
  EXPECT_EQ(fs::read_symlink(link()), package());
  EXPECT_TRUE(testing::logs().contains("info [OpenClaw] Channel plugin openclaw-weixin: " + package().string()));
}

}  // namespace
}  // namespace kestrimon::gateway_process
