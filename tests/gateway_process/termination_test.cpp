/*
 * Checks how a gateway left by an earlier run is found and stopped. A launch leaves a pid file
 * with a process id and a marker, and the stop functions kill that process only if it is alive and
 * carries the same marker in its environment. A dead process costs the file, while a live one with
 * a different marker keeps both itself and the file. Clearing the port is blunter: it goes by who
 * listens, not by the record. The tests use real child processes, so results are checked against
 * the system's own process table.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/data_dir.hpp"
#include "app/product.hpp"
#include "core/async.hpp"
#include "core/uuid.hpp"
#include "fixture.hpp"

namespace kestrimon::gateway_process {
namespace {

namespace fs = std::filesystem;
using testing::logs;
using testing::read_file;
using testing::write_file;

// Adds the two kinds of process the tests need: one already gone and one that stays alive with a
// chosen marker.
class TerminationTest : public testing::GatewayProcessTest {
 protected:
  fs::path pid_path() const { return data() / kPidFileName; }

  // A process that is gone (reaped), so its id is not alive.
  static platform::Pid ended_pid() {
    platform::SpawnOptions o;
    o.program = "/usr/bin/true";
    auto child = platform::spawn(o);
    EXPECT_TRUE(child.has_value());
    // Passed to the coroutine as a parameter, because parameters are copied into its frame while
    // captures stay in the lambda object.
    auto c = *child;
    (void)async::block_on(
        [](std::shared_ptr<platform::Child> ch) -> async::Task<int> { co_return co_await ch->wait(); }(c));
    return c->pid();
  }

  // A long-lived process carrying `marker` in its environment, as a launch gives it.
  static std::shared_ptr<platform::Child> marked_sleeper(const std::string& marker) {
    platform::SpawnOptions o;
    o.program = "/usr/bin/sleep";
    o.args = {"1000"};
    o.capture_stdout = o.capture_stderr = false;
    // The variable whose value is compared with the marker in the pid file.
    o.env_set = {{"OPENCLAW_MANAGED_MARKER", marker}};
    auto child = platform::spawn(o);
    // A fatal gtest assertion cannot be used in a function that returns a value, so a failed spawn
    // ends the test by throwing.
    if (!child) throw std::runtime_error(child.error());
    return *child;
  }
};

TEST_F(TerminationTest, PidFileHoldsTheRecordInFixedOrderWithoutTrailingNewline) {
  const ManagedProcessRecord record{4242, "0f8e2a8c-5a9b-4c1d-9e7f-1a2b3c4d5e6f", 1700000000123ull,
                                    "/opt/x/openclaw.mjs"};
  ASSERT_TRUE(write_pid_file(data(), record));
  // Compared byte for byte: two-space indent, members in the record's order and no newline after
  // the closing brace.
  EXPECT_EQ(read_file(pid_path()),
            "{\n  \"pid\": 4242,\n  \"marker\": \"0f8e2a8c-5a9b-4c1d-9e7f-1a2b3c4d5e6f\",\n"
            "  \"started_at_ms\": 1700000000123,\n  \"entry\": \"/opt/x/openclaw.mjs\"\n}");
  EXPECT_EQ(read_pid_record(read_file(pid_path())), record);

  // The folder is not created on the way; the write fails and the error names the full path. The
  // system's reason after the colon is left open.
  auto missing_folder = write_pid_file(data() / "nope", record);
  ASSERT_FALSE(missing_folder);
  EXPECT_TRUE(
      missing_folder.error().starts_with("Failed to write pidfile " + (data() / "nope" / kPidFileName).string() + ": "))
      << missing_folder.error();
}

TEST_F(TerminationTest, PidRecordNeedsAllFourMembersOfTheRightTypes) {
  struct Case {
    const char* text;
    bool reads;
  };
  // Additional members are accepted, but each of the four must be there with its type. 4294967296
  // is 2^32, one more than a 32-bit unsigned number holds, so it is refused and not cut down to 0;
  // likewise 2.5 is not rounded.
  const Case cases[] = {
      {R"({"pid":1,"marker":"m","started_at_ms":2,"entry":"e"})", true},
      {R"({"pid":1,"marker":"m","started_at_ms":2,"entry":"e","extra":[1]})", true},
      {"", false},
      {"not json", false},
      {"[]", false},
      {R"({"pid":1,"marker":"m","started_at_ms":2})", false},
      {R"({"pid":-1,"marker":"m","started_at_ms":2,"entry":"e"})", false},
      {R"({"pid":4294967296,"marker":"m","started_at_ms":2,"entry":"e"})", false},
      {R"({"pid":"1","marker":"m","started_at_ms":2,"entry":"e"})", false},
      {R"({"pid":1,"marker":null,"started_at_ms":2,"entry":"e"})", false},
      {R"({"pid":1,"marker":"m","started_at_ms":2.5,"entry":"e"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pid_record(c.text).has_value(), c.reads) << c.text;
}

TEST_F(TerminationTest, UnusablePidFilesCountAsNoRecordAndStayUntouched) {
  EXPECT_FALSE(stop_pid_file_process(pid_path())) << "missing file";
  for (const char* content : {"", "{", R"({"pid":1,"marker":"m","started_at_ms":2})"}) {
    write_file(pid_path(), content);
    const size_t mark = logs().mark();
    EXPECT_FALSE(stop_pid_file_process(pid_path())) << content;
    // A file that cannot be used is passed over without a log line, and its bytes stay as they
    // were.
    EXPECT_TRUE(logs().since(mark).empty()) << content;
    EXPECT_EQ(read_file(pid_path()), content);
  }
}

TEST_F(TerminationTest, StaleRecordIsRemoved) {
  const platform::Pid gone = ended_pid();
  // The marker plays no part here, since the process is already gone.
  ASSERT_TRUE(write_pid_file(data(), {gone, uuid_v4(), 1, "e"}));
  const size_t mark = logs().mark();
  auto stopped = stop_gateway_from_pid_file();
  ASSERT_TRUE(stopped);
  // Two levels of result: the call succeeded, but no process was stopped. The file is removed all
  // the same.
  EXPECT_FALSE(*stopped);
  EXPECT_FALSE(fs::exists(pid_path()));
  EXPECT_TRUE(logs().contains("info [OpenClaw] Stale pidfile found (pid " + std::to_string(gone) +
                                  " not alive), removing " + pid_path().string(),
                              mark));
}

TEST_F(TerminationTest, LiveProcessWithoutTheRecordsMarkerIsLeftAlone) {
  const std::string marker = uuid_v4();
  // Two ways of not matching: a process with a different marker, and one started without a marker,
  // for which the listener is used.
  for (const char* carried : {"other-marker", ""}) {
    auto other = *carried ? marked_sleeper(carried) : nullptr;
    testing::ForeignListener unmarked(port());
    const platform::Pid pid = other ? other->pid() : unmarked.pid();
    ASSERT_TRUE(write_pid_file(data(), {pid, marker, 1, "e"}));
    const size_t mark = logs().mark();
    EXPECT_FALSE(stop_pid_file_process(pid_path()));
    EXPECT_TRUE(platform::is_process_alive(pid));
    // The file stays because the process it names is still alive.
    EXPECT_TRUE(fs::exists(pid_path()));
    EXPECT_TRUE(logs().contains("warning [OpenClaw] PID " + std::to_string(pid) +
                                    " does not match marker from pidfile, skip kill to avoid accidental termination",
                                mark));
    // The stop left the sleeper running, so the test has to end it.
    if (other) other->kill();
  }
}

TEST_F(TerminationTest, RecordedProcessWithItsMarkerIsKilledAndTheFileRemoved) {
  const std::string marker = uuid_v4();
  auto sleeper = marked_sleeper(marker);
  // The record gets the very marker the sleeper carries, which is what permits the kill.
  ASSERT_TRUE(write_pid_file(data(), {sleeper->pid(), marker, 1, "e"}));
  const size_t mark = logs().mark();
  auto stopped = stop_gateway_from_pid_file();
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(*stopped);
  EXPECT_FALSE(platform::is_process_alive(sleeper->pid()));
  EXPECT_FALSE(fs::exists(pid_path()));
  EXPECT_TRUE(logs().contains("info [OpenClaw] Stopping managed process from pidfile (pid=" +
                                  std::to_string(sleeper->pid()) + ", marker=" + marker + ")",
                              mark));
  EXPECT_TRUE(logs().contains(
      "info [OpenClaw] Force stopping PID " + std::to_string(sleeper->pid()) + " via taskkill /T /F", mark));
}

TEST_F(TerminationTest, PortProbeSeesOnlyAListener) {
  EXPECT_FALSE(async::block_on(is_port_open(settings())));
  testing::ForeignListener listener(port());
  EXPECT_TRUE(async::block_on(is_port_open(settings())));
}

TEST_F(TerminationTest, PortClearingKillsEveryListenerOnceAndRemovesThePidFile) {
  // A free port is a success with an empty list, not an error.
  auto nothing = force_kill_port_occupants(port());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  // Both processes listen on the same port at once, so stopping after the first one found would
  // leave the port taken.
  testing::ForeignListener a(port(), true);
  testing::ForeignListener b(port(), true);
  // Not a usable record, as its members are missing, yet the file is removed: clearing the port
  // does not depend on its content.
  write_file(pid_path(), "{}");
  auto killed = force_kill_port_occupants(port());
  ASSERT_TRUE(killed) << killed.error();
  std::vector<platform::Pid> expected{a.pid(), b.pid()};
  // The result is in ascending order, and process ids need not rise in the order the listeners
  // were started.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(*killed, expected);
  EXPECT_FALSE(a.alive());
  EXPECT_FALSE(b.alive());
  EXPECT_FALSE(fs::exists(pid_path()));
}

TEST_F(TerminationTest, ListsAndConflictTextsAreWrittenAsThePageExpects) {
  // The separator is a comma and a space, and a single id keeps its brackets.
  EXPECT_EQ(format_pid_list({4242, 5151}), "[4242, 5151]");
  EXPECT_EQ(format_pid_list({7}), "[7]");
  EXPECT_EQ(
      port_conflict_text(product::kGatewayPort),
      fmt::format("{} 端口已被其他进程占用，当前不会自动关闭未知进程，请先手动关闭后再启动", product::kGatewayPort));
}

}  // namespace
}  // namespace kestrimon::gateway_process
