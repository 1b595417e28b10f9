// What the gateway leaves of a deleted conversation goes; nothing else does, whatever its reply names.
#include <gtest/gtest.h>

#include "gateway_client/session_files.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::gateway_client {
namespace {

using testing::write_file;

// Runs one reply through remove_deleted_session_files against real files in two temporary folders,
// then checks the returned count and the disk, so a wrong count and a wrong deletion each show up.
TEST(DeletedSessionFiles, OnlyTheArchivedTranscriptAndItsTrajectoryInsideTheDataFolderGo) {
  testing::TempDir data;
  testing::TempDir outside;
  const fs::path sessions = data.path() / "agents" / "main" / "sessions";
  const std::string id = "0b6f9a52-3c1e-4d6a-9f0e-2a7b8c9d0e1f";
  const fs::path archived = sessions / (id + ".jsonl.deleted.2026-12-17T15-01-02.345Z");
  // Only the archive is named in the reply; the other two must be found from the id in front of
  // ".jsonl.deleted.", in the same folder.
  const std::vector<fs::path> goes = {archived, sessions / (id + ".trajectory.jsonl"),
                                      sessions / (id + ".trajectory-path.json")};
  // outside's x.trajectory.jsonl is never named, but would go if an outside archive were accepted
  // and its siblings derived.
  const std::vector<fs::path> stays = {
      sessions / "sessions.json",
      sessions / "other-id.jsonl",                                        // another conversation
      sessions / "other-id.trajectory.jsonl",
      outside.path() / "x.jsonl.deleted.2026-12-17T15-01-02.345Z",        // named, but not ours
      outside.path() / "x.trajectory.jsonl",
      sessions / "notes.txt",                                             // named, but not an archive
  };
  // Writing these first puts the sessions folder in place before the link is created in it.
  for (const auto& f : goes) write_file(f, "{}\n");
  for (const auto& f : stays) write_file(f, "{}\n");
  // A link in the data folder that leads outside it.
  fs::create_directory_symlink(outside.path(), sessions / "link");
  // The link entry starts with the data folder's path yet resolves to the outside archive, so
  // comparing path text alone would not protect it. 42 is a non-string entry, and the four ".."
  // climb through main, agents and data to data's parent.
  const json reply = {{"ok", true},
                      {"deleted", true},
                      {"archived",
                       {archived.string(), (outside.path() / "x.jsonl.deleted.2026-12-17T15-01-02.345Z").string(),
                        (sessions / "link" / "x.jsonl.deleted.2026-12-17T15-01-02.345Z").string(),
                        (sessions / "notes.txt").string(), 42, (sessions / ".." / ".." / ".." / ".." / "etc").string()}}};

  // Three files from one acceptable entry: the count covers the derived files too.
  EXPECT_EQ(remove_deleted_session_files(reply, data.path()), goes.size());
  for (const auto& f : goes) EXPECT_FALSE(fs::exists(f)) << f;
  for (const auto& f : stays) EXPECT_TRUE(fs::exists(f)) << f;

  // Replies without a usable archived list must give 0 and not throw.
  for (const json& odd : {json(nullptr), json::array(), json{{"archived", "x"}}, json{{"deleted", false}}})
    EXPECT_EQ(remove_deleted_session_files(odd, data.path()), 0u) << odd.dump();
}

}  // namespace
}  // namespace kestrimon::gateway_client
