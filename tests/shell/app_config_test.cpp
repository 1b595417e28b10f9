#include "shell/app_config.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

using namespace kestrimon;
using kestrimon::testing::read_file;
using kestrimon::testing::TempDir;
using kestrimon::testing::write_file;
namespace fs = std::filesystem;

namespace {

constexpr const char* kId = "app.kestrimon.desktop";

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

struct Homes {
  TempDir dir;
  fs::path data = dir / "share";
  fs::path cache = dir / "cache";
  fs::path outside = dir / "elsewhere";
  Homes() {
    fs::create_directories(data);
    fs::create_directories(cache);
    write_file(outside / "secret", "kept");
  }
};

}  // namespace

TEST(LegacyWebStorage, RemovesTheEngineFoldersOfOurIdentifierAndNothingBesideThem) {
  Homes h;
  write_file(h.data / kId / "storage" / "localstorage" / "file__0.localstorage", "token");
  write_file(h.cache / kId / "WebKitCache" / "Version 16" / "salt", "x");
  // A link inside is removed as a link; what it points to stays.
  fs::create_directory_symlink(h.outside, h.data / kId / "storage" / "link");
  write_file(h.data / "app.kestrimon.desktop.other" / "keep", "other program");
  write_file(h.cache / "org.other.app" / "keep", "other program");

  auto removed = shell::remove_legacy_web_storage(h.data, h.cache, kId, h.dir / "home" / ".kestrimon");

  EXPECT_EQ(removed, (std::vector<fs::path>{h.data / kId, h.cache / kId}));
  EXPECT_FALSE(present(h.data / kId));
  EXPECT_FALSE(present(h.cache / kId));
  EXPECT_EQ(read_file(h.outside / "secret"), "kept");
  EXPECT_TRUE(present(h.data / "app.kestrimon.desktop.other" / "keep"));
  EXPECT_TRUE(present(h.cache / "org.other.app" / "keep"));
  // Once gone, a later start finds nothing to do.
  EXPECT_TRUE(shell::remove_legacy_web_storage(h.data, h.cache, kId, {}).empty());
}

TEST(LegacyWebStorage, LeavesWhatIsNotOurOwnFolder) {
  struct Case {
    const char* name;
    fs::path (*arrange)(const Homes&);  // makes the thing and names what must survive
    std::string identifier;
    bool keep_inside;  // our data folder lies in the data home's candidate
  };
  const Case cases[] = {
      {"a link in the folder's place",
       [](const Homes& h) {
         fs::create_directory_symlink(h.outside, h.data / kId);
         return h.data / kId;
       },
       kId, false},
      {"a file of that name",
       [](const Homes& h) {
         write_file(h.data / kId, "not a folder");
         return h.data / kId;
       },
       kId, false},
      {"our data folder inside",
       [](const Homes& h) {
         write_file(h.data / kId / "kestrimon.json", "{}");
         return h.data / kId / "kestrimon.json";
       },
       kId, true},
      {"an identifier that climbs",
       [](const Homes& h) {
         write_file(h.data / "x", "");
         return h.data / "x";
       },
       "..", false},
      {"an identifier with a folder",
       [](const Homes& h) {
         write_file(h.data / "a" / "b" / "c", "");
         return h.data / "a" / "b" / "c";
       },
       "a/b", false},
      {"an empty identifier",
       [](const Homes& h) {
         write_file(h.data / "y", "");
         return h.data / "y";
       },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Homes h;
    const fs::path survivor = c.arrange(h);
    const fs::path keep = c.keep_inside ? h.data / kId : h.dir / "home" / ".kestrimon";
    EXPECT_TRUE(shell::remove_legacy_web_storage(h.data, h.cache, c.identifier, keep).empty());
    EXPECT_TRUE(present(survivor));
    EXPECT_TRUE(fs::is_directory(h.data));
    EXPECT_EQ(read_file(h.outside / "secret"), "kept");
  }
}
