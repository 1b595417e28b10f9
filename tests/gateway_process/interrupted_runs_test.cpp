// Reply runs left "running" by a gateway that died are ended before the next launch, so the new
// gateway does not replay them into the user's next message.
#include <gtest/gtest.h>

#include "core/json_file.hpp"
#include "gateway_process/internal.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::gateway_process {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// One call on the data folder has to reach the index of each agent below it, so four agents are
// set up: two with a running entry, one with none, and one whose file does not parse.
TEST(InterruptedRuns, RunningEntriesOfEveryAgentBecomeFailedAndNothingElseChanges) {
  TempDir dir;
  const fs::path main_index = dir / "agents" / "main" / "sessions" / "sessions.json";
  const fs::path other_index = dir / "agents" / "helper" / "sessions" / "sessions.json";
  const fs::path quiet_index = dir / "agents" / "quiet" / "sessions" / "sessions.json";
  const fs::path broken_index = dir / "agents" / "broken" / "sessions" / "sessions.json";
  // Only the first entry may change. The others are a finished run, an entry without a status and
  // a value that is not an object, which code that expects an object in each entry would trip
  // over.
  write_file(main_index, R"({
    "agent:main:main": {"sessionId": "a1", "status": "running", "updatedAt": 1, "label": "聊天"},
    "agent:main:s2": {"sessionId": "b2", "status": "done", "updatedAt": 2},
    "agent:main:s3": {"sessionId": "c3", "updatedAt": 3},
    "odd": 5
  })");
  write_file(other_index, R"({"agent:helper:x": {"sessionId": "h", "status": "running"}})");
  const std::string quiet = R"({"agent:quiet:main": {"sessionId": "q", "status": "done"}})";
  // Both closing braces are missing, so the text does not parse although it speaks of a running
  // entry.
  const std::string broken = R"({"agent:broken:main": {"status": "running")";
  write_file(quiet_index, quiet);
  write_file(broken_index, broken);

  end_interrupted_runs(dir.path());

  const json main = json::parse(read_file(main_index));
  EXPECT_EQ(main["agent:main:main"]["status"], "failed");
  // The entry started with updatedAt 1, so a larger endedAt shows that a new time was set. The
  // next check wants the same value in both fields.
  EXPECT_GT(main["agent:main:main"]["endedAt"].get<int64_t>(), 1);
  EXPECT_EQ(main["agent:main:main"]["updatedAt"], main["agent:main:main"]["endedAt"]);
  EXPECT_EQ(main["agent:main:main"]["sessionId"], "a1");
  EXPECT_EQ(main["agent:main:main"]["label"], "聊天");
  EXPECT_FALSE(main["agent:main:main"].contains("abortedLastRun"));
  EXPECT_EQ(main["agent:main:s2"], (json{{"sessionId", "b2"}, {"status", "done"}, {"updatedAt", 2}}));
  EXPECT_EQ(main["agent:main:s3"], (json{{"sessionId", "c3"}, {"updatedAt", 3}}));
  EXPECT_EQ(main["odd"], 5);
  EXPECT_EQ(json::parse(read_file(other_index))["agent:helper:x"]["status"], "failed");
  // An index without a running entry, and one that does not read, are left byte for byte.
  EXPECT_EQ(read_file(quiet_index), quiet);
  EXPECT_EQ(read_file(broken_index), broken);
  // The rewritten index must end up readable and writable by its owner alone, mode 0600.
  EXPECT_EQ(fs::status(main_index).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(InterruptedRuns, AFirstStartHasNothingToDo) {
  TempDir dir;
  end_interrupted_runs(dir.path());
  // A missing folder is accepted and must not be created. It would lie inside dir, so the
  // emptiness check below would notice it.
  end_interrupted_runs(dir / "missing");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace kestrimon::gateway_process
