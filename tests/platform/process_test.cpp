// Spawning, pipes, exit status and run_capture with real processes.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/platform.hpp"
#include "support/temp_dir.hpp"
#include "helpers.hpp"

namespace kestrimon::platform {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using kestrimon::testing::TempDir;

// Throws because the ASSERT macros work only in functions returning void; the exception fails the
// running test.
std::shared_ptr<Child> must_spawn(const SpawnOptions& o) {
  auto child = spawn(o);
  if (!child) throw std::runtime_error("spawn failed: " + child.error());
  return *child;
}

TEST(Spawn, PassesArgumentsEnvironmentAndFolderWithoutAShell) {
  TempDir dir;
  // The second argument is full of shell syntax. It must come back letter for letter, which it
  // would not if a shell parsed the command line again.
  auto o = sh(R"sh(printf '%s|%s|%s|%s\n' "$1" "$2" "$KESTRIMON_T" "$(pwd)")sh", {"a b", "x; echo $(id) `id`"});
  // The same name twice: the later value wins, as the v=2 in the expected line shows.
  o.env_set = {{"KESTRIMON_T", "v=1"}, {"KESTRIMON_T", "v=2"}};
  o.cwd = dir.path();
  auto child = must_spawn(o);
  auto out = child->take_stdout();
  ASSERT_TRUE(out);
  EXPECT_FALSE(child->take_stdout()) << "a pipe is taken once";
  auto lines = async::block_on(all_lines(*out));
  ASSERT_EQ(lines.size(), 1u);
  // The expected path is resolved first, since the temporary folder may be reached through a
  // symbolic link.
  EXPECT_EQ(lines[0], "a b|x; echo $(id) `id`|v=2|" + fs::canonical(dir.path()).string());
  EXPECT_EQ(async::block_on(child->wait()), 0);
}

TEST(Spawn, KeepsOurEnvironmentAndFindsProgramsOnPath) {
  ::setenv("KESTRIMON_INHERITED", "yes", 1);
  auto o = sh("echo \"$KESTRIMON_INHERITED\"; command -v sh >/dev/null && echo found");
  o.program = "sh";  // found through PATH
  auto child = must_spawn(o);
  auto out = child->take_stdout();
  EXPECT_EQ(async::block_on(all_lines(*out)), (std::vector<std::string>{"yes", "found"}));
  async::block_on(child->wait());
  ::unsetenv("KESTRIMON_INHERITED");
}

TEST(Spawn, ReportsWhyAProgramCannotStart) {
  TempDir dir;
  testing::write_file_mode(dir / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    SpawnOptions options;
    const char* error_part;
  };
  auto missing_cwd = sh("true");
  missing_cwd.cwd = dir / "missing";
  auto bad_env = sh("true");
  // An entry is stored as name=value, so this one would read back as a variable A with the value
  // "B=c".
  bad_env.env_set = {{"A=B", "c"}};
  auto nul_arg = sh("true");
  // The explicit length keeps the NUL and the b after it. Arguments reach a program as
  // NUL-terminated strings, so it would see only "a".
  nul_arg.args.push_back(std::string("a\0b", 3));
  SpawnOptions missing;
  missing.program = "kestrimon-no-such-program";
  SpawnOptions missing_path;
  missing_path.program = dir / "nothing-here";
  SpawnOptions denied;
  denied.program = dir / "not-executable";
  std::vector<Case> cases = {
      {"bare name not on PATH", missing, "No such file or directory"},
      {"missing path", missing_path, "No such file or directory"},
      {"not executable", denied, "Permission denied"},
      {"missing working folder", missing_cwd, "No such file or directory"},
      {"variable name with '='", bad_env, "environment"},
      {"argument with NUL", nul_arg, "NUL"},
  };
  for (const auto& c : cases) {
    auto r = spawn(c.options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(Spawn, OutputLinesKeepTheirBytes) {
  // Bytes written by the child (as hex) and the lines read back.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // A carriage return is dropped only right before a line feed. A final line feed ends the last
  // line and does not start an empty one: "\n\r\nx\n\n" has four line feeds and gives four lines.
  std::vector<Case> cases = {
      {"CRLF and LF", "a\r\nb\nc\r\n", {"a", "b", "c"}},
      {"empty lines", "\n\r\nx\n\n", {"", "", "x", ""}},
      {"last line without line feed", "one\ntwo", {"one", "two"}},
      {"carriage return inside a line", "a\rb\n", {"a\rb"}},
      {"invalid UTF-8 passes through", "\xff\xfe ok \xc3\n\xe4\xb8\xad\n", {"\xff\xfe ok \xc3", "\xe4\xb8\xad"}},
      {"nothing", "", {}},
  };
  for (const auto& c : cases) {
    // Passed as hex, because arguments cannot hold every byte and Python would decode them as
    // text; the child turns the hex back into raw bytes.
    std::string hex;
    for (unsigned char ch : c.bytes) hex += fmt_hex(ch);
    auto child = must_spawn(python("import sys; sys.stdout.buffer.write(bytes.fromhex(sys.argv[1]))", {hex}));
    auto out = child->take_stdout();
    EXPECT_EQ(async::block_on(all_lines(*out)), c.lines) << c.name;
    EXPECT_EQ(async::block_on(child->wait()), 0) << c.name;
  }
}

TEST(Spawn, ReadsLongOutputOnBothPipesToTheEnd) {
  // Far more than a pipe holds, on both pipes at once: the child blocks unless both are read.
  auto child = must_spawn(python(
      "import sys\n"
      "for i in range(60000):\n"
      "    sys.stdout.write('line %d\\n' % i)\n"
      "    sys.stderr.write('err %d\\n' % i)\n"));
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto [tx, rx] = async::OneShot<std::string>::make();
  // The lambda captures nothing and takes parameters instead: they live in the coroutine's frame,
  // while captures would be gone with the lambda at the end of the statement. The reader is only
  // referred to, so err has to stay alive until the result arrives.
  async::spawn([](PipeReader& r, async::OneShot<std::string>::Sender s) -> async::Task<void> {
    s.send(co_await r.read_all());
  }(*err, std::move(tx)));
  auto lines = async::block_on(all_lines(*out));
  ASSERT_EQ(lines.size(), 60000u);
  EXPECT_EQ(lines[12345], "line 12345");
  EXPECT_EQ(lines.back(), "line 59999");
  // Waiting here also makes sure the reading task is done with err. Had nothing been sent, the
  // empty text would fail the checks below.
  auto err_text = async::block_on(rx.wait()).value.value_or("");
  EXPECT_TRUE(err_text.starts_with("err 0\nerr 1\n"));
  EXPECT_TRUE(err_text.ends_with("err 59999\n"));
  EXPECT_EQ(async::block_on(child->wait()), 0);
}

TEST(Spawn, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  };
  // A child ended by a signal reports 128 plus its number: 128 + 15 = 143 for TERM, 128 + 9 = 137
  // for KILL.
  for (auto c : std::vector<Case>{{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}, {"kill -TERM $$", 143},
                                  {"kill -KILL $$", 137}}) {
    auto child = must_spawn(sh(c.script));
    EXPECT_EQ(async::block_on(child->wait()), c.code) << c.script;
    EXPECT_EQ(child->try_wait(), c.code) << c.script << ": the status stays known";
    EXPECT_EQ(async::block_on(child->wait()), c.code) << c.script << ": waiting again does not reap again";
  }
}

TEST(Spawn, ManyChildrenEachGetTheirOwnStatus) {
  std::vector<std::shared_ptr<Child>> children;
  for (int i = 0; i < 40; ++i) children.push_back(must_spawn(sh("exit " + std::to_string(i))));
  // Waited for in reverse order, so most children have probably ended before their turn. Each exit
  // code is the child's index, which would expose statuses handed to the wrong child.
  for (int i = 39; i >= 0; --i) EXPECT_EQ(async::block_on(children[i]->wait()), i);
}

TEST(Spawn, TryWaitDoesNotBlockAndKillEndsTheChild) {
  // With exec, sleep takes the place of the shell, so the child's pid is that of sleep and no
  // second process remains after the kill.
  auto o = sh("exec sleep 30");
  o.capture_stdout = o.capture_stderr = false;
  auto child = must_spawn(o);
  // Ends the sleep if a check below fails before the kill.
  Reaper reaper{{child->pid()}};
  EXPECT_EQ(child->try_wait(), std::nullopt);
  EXPECT_TRUE(is_process_alive(child->pid()));
  child->kill();
  EXPECT_EQ(async::block_on(child->wait()), 137);
  child->kill();  // after the reap: nothing, whoever has the pid now
}

TEST(Spawn, DroppingTheHandleLeavesTheProcessRunning) {
  auto o = sh("exec sleep 30");
  Pid pid = 0;
  {
    auto child = must_spawn(o);
    // Copied out, because the handle is gone at the end of this block.
    pid = child->pid();
  }
  Reaper reaper{{pid}};
  EXPECT_TRUE(is_process_alive(pid));
  kill_process_tree(pid, 0ms);
  // The spawner reaps the abandoned child: it does not linger as a zombie.
  EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST(RunCapture, CollectsBothOutputsAndTheExitCode) {
  auto r = async::block_on(run_capture(sh("echo out; echo err >&2; exit 4")));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 4);

  // A full error pipe before any output: reading one pipe after the other would stall.
  r = async::block_on(run_capture(
      python("import sys; sys.stderr.write('e' * 300000); sys.stderr.flush(); print('done')"), 20s));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "done\n");
  // More than a Linux pipe holds by default (64 KiB), so the child could not reach its print
  // unless this pipe was drained meanwhile.
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(RunCapture, FeedsStandardInput) {
  struct Case {
    const char* name;
    std::string script;
    std::string input;
    std::string out;
  };
  // 3 << 20 is 3145728, the number wc is expected to print.
  std::string big(3 << 20, 'x');  // more than any pipe holds
  std::vector<Case> cases = {
      {"small input echoed", "cat", "line 1\nline 2", "line 1\nline 2"},
      {"no input reads end of file", "cat; echo done", "", "done\n"},
      {"large input counted", "wc -c | tr -d ' '", big, std::to_string(big.size()) + "\n"},
      // The child never reads: the write fails quietly instead of raising SIGPIPE in our process.
      {"large input never read", "echo ignored", big, "ignored\n"},
  };
  for (const auto& c : cases) {
    auto o = sh(c.script);
    o.stdin_data = c.input;
    // The time limit turns a stall between writing the input and reading the output into a failed
    // test rather than a hang.
    auto r = async::block_on(run_capture(o, 20s));
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->exit_code, 0) << c.name;
  }
}

TEST(RunCapture, TimeoutKillsTheTreeEvenWhenAGrandchildHoldsThePipes) {
  TempDir dir;
  auto pid_file = dir / "pids";
  // Writes the pid of the background sleep, then that of the shell. The wait keeps the shell
  // running past the timeout, and sleep inherits both output pipes.
  auto o = sh("sleep 30 & echo $! > \"$1\"; echo $$ >> \"$1\"; wait", {pid_file.string()});
  // Killing the shell alone would leave the pipes open in sleep, and their end would come only
  // after 30 seconds.
  auto r = async::block_on(run_capture(o, 300ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out after 300 ms");
  std::ifstream in(pid_file);
  std::vector<Pid> pids;
  for (Pid p; in >> p;) pids.push_back(p);
  // Set up before the checks, so both processes are ended even if one of them fails.
  Reaper reaper{pids};
  // Two pids show that the script had started both processes before the timeout struck.
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(eventually([&] { return all_dead(pids); }));
}

TEST(RunCapture, StartFailureIsTheSpawnError) {
  SpawnOptions o;
  o.program = "kestrimon-no-such-program";
  auto r = async::block_on(run_capture(o));
  ASSERT_FALSE(r);
  // The exact text, with nothing added by run_capture; error 2 is ENOENT.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrimon::platform
