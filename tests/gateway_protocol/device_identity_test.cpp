/*
 * Checks the file that holds the device's key pair, through the one call that loads it or creates
 * it. A usable file gives back its keys, and a wrong device id in it is corrected from the key. A
 * file that cannot be used is renamed aside and a new identity written in its place, so the old
 * bytes are never lost. Creation also has to hold up when several threads ask at once, keep the
 * secret out of the log and leave the file readable by its owner alone.
 */
#include "gateway_protocol/device_identity.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>
#include <thread>

#include "core/json_file.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace kestrimon;
using namespace kestrimon::gateway_protocol;
using kestrimon::testing::TempDir;
using kestrimon::testing::read_file;
using kestrimon::testing::write_file;

namespace {

// These three belong together: the public key comes from the seed, and the device id is the
// SHA-256 of the public key's bytes in lower-case hex. Changing one alone breaks the set. Keys are
// base64url without padding, so 32 bytes take 43 characters.
constexpr const char* kSeed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr const char* kPublic = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
constexpr const char* kDeviceId = "21fe31dfa154a261626bf854046fd2271b7bed4b6abe45aa58877ef47f9721b9";

// The defaults give a valid file, so a test overrides just the member it wants wrong.
std::string stored(const std::string& device_id = kDeviceId, const std::string& pub = kPublic,
                   const std::string& seed = kSeed, int version = 1) {
  return write_stored_identity({version, device_id, pub, seed, 1700000000000ull});
}


}  // namespace

TEST(DeviceIdentity, KnownAnswerLoadsWithoutRewriting) {
  TempDir dir;
  write_file(dir / "device.json", stored());
  auto id = load_or_create_identity(dir / "device.json");
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->device_id, kDeviceId);
  EXPECT_EQ(id->public_key, kPublic);
  EXPECT_EQ(id->private_key, kSeed);
  // Loading a valid file must leave its bytes as they were.
  EXPECT_EQ(read_file(dir / "device.json"), stored());
}

TEST(DeviceIdentity, FileLayoutIsFixedOrderPrettyWithoutTrailingNewline) {
  // Spelled out by hand, because the other tests compare against stored(), which uses the same
  // writer and would not notice a changed layout.
  EXPECT_EQ(stored(), std::string("{\n  \"version\": 1,\n  \"device_id\": \"") + kDeviceId +
                          "\",\n  \"public_key\": \"" + kPublic + "\",\n  \"private_key\": \"" + kSeed +
                          "\",\n  \"created_at_ms\": 1700000000000\n}");
}

TEST(DeviceIdentity, EditedDeviceIdIsCorrectedInPlace) {
  TempDir dir;
  // Sixty-four letters a have the right form for a device id but do not belong to the key. The key
  // decides, so the id is replaced and the key pair kept.
  write_file(dir / "device.json", stored(std::string(64, 'a')));
  auto id = load_or_create_identity(dir / "device.json");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->device_id, kDeviceId);
  EXPECT_EQ(id->private_key, kSeed);
  EXPECT_EQ(read_file(dir / "device.json"), stored());
}

TEST(DeviceIdentity, UnusableFilesAreKeptAsideAndReplaced) {
  // Each entry has a single reason to be refused. Dropping the seed's last character leaves 42,
  // which is 252 bits and so only 31 whole bytes. The foreign public key differs from the right
  // one in its first character. A repeated key is refused even though both values are the same.
  const std::pair<const char*, std::string> cases[] = {
      {"not json", "{nope"},
      {"version 2", stored(kDeviceId, kPublic, kSeed, 2)},
      {"padded seed", stored(kDeviceId, kPublic, std::string(kSeed) + "=")},
      {"31-byte seed", stored(kDeviceId, kPublic, "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2")},
      {"public key of another seed", stored(kDeviceId, std::string("A") + (kPublic + 1))},
      {"key given twice", "{\"version\":1,\"version\":1,\"device_id\":\"x\",\"public_key\":\"" + std::string(kPublic) +
                              "\",\"private_key\":\"" + kSeed + "\",\"created_at_ms\":1}"},
      {"missing created_at_ms", "{\"version\":1,\"device_id\":\"x\",\"public_key\":\"" + std::string(kPublic) +
                                    "\",\"private_key\":\"" + kSeed + "\"}"},
  };
  const std::regex hex64("^[0-9a-f]{64}$");
  for (const auto& [what, content] : cases) {
    TempDir dir;
    write_file(dir / "device.json", content);
    auto id = load_or_create_identity(dir / "device.json");
    ASSERT_TRUE(id) << what;
    // A new seed is made even where the old one was valid in itself, as in the version 2 case.
    EXPECT_NE(id->private_key, kSeed) << what;
    EXPECT_TRUE(std::regex_match(id->device_id, hex64)) << what;
    std::vector<std::string> kept;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("device.json.broken-")) kept.push_back(read_file(e.path()));
    // Fatal on a mismatch, since kept[0] is read next.
    ASSERT_EQ(kept.size(), 1u) << what;
    EXPECT_EQ(kept[0], content) << what << ": the old file must survive";
    // The new file loads back to the same identity and is private.
    auto again = load_or_create_identity(dir / "device.json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->private_key, id->private_key) << what;
    struct stat st {};
    ASSERT_EQ(stat((dir / "device.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << what;
  }
}

TEST(DeviceIdentity, MissingFileIsGeneratedOnceAndLoggedWithoutTheSecret) {
  TempDir dir;
  kestrimon::testing::ScopedLogCapture logs;
  // The folder sub does not exist yet, so the call has to create it as well.
  auto first = load_or_create_identity(dir / "sub" / "device.json");
  ASSERT_TRUE(first) << first.error();
  auto second = load_or_create_identity(dir / "sub" / "device.json");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->private_key, second->private_key);
  const std::string log = logs.text();
  EXPECT_NE(log.find("✅ Generated new device identity: " + first->device_id), std::string::npos);
  EXPECT_EQ(log.find(first->private_key), std::string::npos);
  // One line for both calls: the second one loads what the first wrote and logs nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(DeviceIdentity, ConcurrentFirstCreationYieldsOneIdentity) {
  TempDir dir;
  // Sized before the threads start and never resized, so each thread can write its own element
  // without a lock.
  std::vector<std::string> seeds(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seeds.size(); ++i)
    threads.emplace_back([&, i] {
      auto id = load_or_create_identity(dir / "device.json");
      seeds[i] = id ? id->private_key : "error";
    });
  // All threads must be joined before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& s : seeds) EXPECT_EQ(s, seeds[0]);
  // Comparing with the file rules out two false passes: eight equal "error" texts, and a shared
  // identity that was never the one saved.
  auto stored_now = files::parse_json(read_file(dir / "device.json"));
  ASSERT_TRUE(stored_now);
  EXPECT_EQ((*stored_now)["private_key"], seeds[0]);
}

TEST(DeviceIdentity, UnwritableFolderGivesTheCreateOrWriteText) {
  TempDir dir;
  // A plain file in the folder's place makes creating the folder fail for root too, which
  // permission bits would not.
  write_file(dir / "blocker", "a file where a folder should be");
  auto id = load_or_create_identity(dir / "blocker" / "device.json");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().starts_with("Failed to create dir: ")) << id.error();
}

TEST(DeviceIdentity, AnIdentityThatCannotBeReadIsMovedAsideNotOverwritten) {
  // A folder where the file belongs reads as nothing at all: it is moved whole, never written over.
  TempDir dir;
  std::filesystem::create_directories(dir / "device.json");
  write_file(dir / "device.json" / "inside", "kept");
  auto id = load_or_create_identity(dir / "device.json");
  ASSERT_TRUE(id) << id.error();
  std::vector<std::filesystem::path> kept;
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("device.json.broken-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  // The folder was moved with its content, and a regular file now stands under the old name.
  EXPECT_EQ(read_file(kept[0] / "inside"), "kept");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "device.json"));
}
