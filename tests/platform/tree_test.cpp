// Process trees: tree kill, jobs and children that die with their parent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "helpers.hpp"
#include "support/temp_dir.hpp"
#include "platform/platform.hpp"

namespace kestrimon::platform {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// As in the program: orphans of our children are reparented to us.
class Subreaper : public ::testing::Environment {
 public:
  void SetUp() override { become_subreaper(); }
};
const auto* const subreaper_env = ::testing::AddGlobalTestEnvironment(new Subreaper);

Pid group_of(Pid pid) {
  std::string stat = kestrimon::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  Pid ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp;
}

// A child running a small tree: a grandchild in the child's group, one that left it for its
// own session, and one that ignores SIGTERM. The first line of output holds all their pids.
struct Tree {
  std::shared_ptr<Child> child;
  std::unique_ptr<PipeReader> out;
  std::vector<Pid> pids;  // the child first
  Reaper reaper;

  explicit Tree(bool new_group = true) {
    auto o = sh(
        "sleep 30 & a=$!\n"
        "python3 -c 'import os, time; os.setsid(); time.sleep(30)' & b=$!\n"
        "sh -c 'trap \"\" TERM; sleep 30 & wait' & c=$!\n"
        "echo $$ $a $b $c\n"
        "wait\n");
    o.new_process_group = new_group;
    auto spawned = spawn(o);
    if (!spawned) throw std::runtime_error(spawned.error());
    child = *spawned;
    out = child->take_stdout();
    pids = pids_in(next_line(*out));
    reaper.pids = pids;
    if (pids.size() != 4) throw std::runtime_error("the tree did not start");
    // Until the grandchildren have left the group and set the trap, the tree is not the one
    // we want to test.
    bool ready = eventually([&] { return group_of(pids[2]) == pids[2] && !descendants_of(pids[3]).empty(); });
    for (Pid p : descendants_of(pids[3])) reaper.pids.push_back(p);
    if (!ready) throw std::runtime_error("the tree did not get ready");
  }
};

TEST(KillProcessTree, EndsTheGroupAndDescendantsThatLeftIt) {
  Tree tree;
  auto below = descendants_of(tree.child->pid());
  for (Pid p : {tree.pids[1], tree.pids[2], tree.pids[3]})
    EXPECT_NE(std::find(below.begin(), below.end(), p), below.end()) << p << " is a descendant";
  ASSERT_FALSE(descendants_of(tree.pids[3]).empty()) << "the sleep below the TERM-ignoring shell";
  auto everything = tree.reaper.pids;

  kill_process_tree(tree.child->pid(), 100ms);  // the TERM-ignoring part needs the SIGKILL
  EXPECT_TRUE(eventually([&] { return all_dead(everything); }));
  EXPECT_EQ(async::block_on(tree.child->wait()), 143) << "the child itself ended on SIGTERM";
}

TEST(KillProcessTree, NeverTouchesUsPidOneOrNothing) {
  for (Pid p : {Pid(0), Pid(1), static_cast<Pid>(::getpid())}) kill_process_tree(p, 0ms);
  EXPECT_TRUE(is_process_alive(static_cast<Pid>(::getpid())));
  EXPECT_TRUE(is_process_alive(1));
}

TEST(KillProcessTree, AnEndedProcessIsNoError) {
  auto child = *spawn(sh("exit 0"));
  Pid pid = child->pid();
  async::block_on(child->wait());
  kill_process_tree(pid, 50ms);  // reaped and gone; nothing to do
  kill_process_tree(4194305, 50ms);
}

TEST(Job, CloseKillsEverythingAtOnceAndOnlyOnce) {
  for (bool new_group : {true, false}) {
    // In our own group, closing must not signal the group: this test would end with it.
    Tree tree(new_group);
    auto job = attach_job(*tree.child);
    ASSERT_TRUE(job) << job.error();
    auto everything = tree.reaper.pids;
    (*job)->close();
    EXPECT_TRUE(eventually([&] { return all_dead(everything); })) << "new group: " << new_group;
    EXPECT_EQ(async::block_on(tree.child->wait()), 137) << "SIGKILL without a grace period";
    (*job)->close();
  }
}

TEST(Job, DroppingTheJobClosesIt) {
  Tree tree;
  auto everything = tree.reaper.pids;
  { auto job = attach_job(*tree.child); }
  EXPECT_TRUE(eventually([&] { return all_dead(everything); }));
}

TEST(Job, RefusesAReapedChild) {
  auto child = *spawn(sh("exit 0"));
  async::block_on(child->wait());
  EXPECT_FALSE(attach_job(*child));
}

// The next process this machine starts gets `pid`, where the kernel lets us say so.
bool next_pid_is(Pid pid) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  if (!last) return false;
  last << (pid - 1);
  return static_cast<bool>(last.flush());
}

TEST(Job, ClosingAfterTheChildWasReapedSparesTheProcessThatReusedItsId) {
  auto first = *spawn(sh("exit 0"));  // leads a group of its own
  auto job = attach_job(*first);
  ASSERT_TRUE(job) << job.error();
  const Pid reused = first->pid();
  async::block_on(first->wait());
  std::shared_ptr<Child> other;
  for (int attempt = 0; attempt < 20 && !other; ++attempt) {
    if (!next_pid_is(reused)) GTEST_SKIP() << "cannot choose the next process id here";
    auto c = *spawn(sh("exec sleep 30"));
    if (c->pid() == reused) other = c;
    else {
      c->kill();
      async::block_on(c->wait());
    }
  }
  if (!other) GTEST_SKIP() << "the id was taken by another process first";
  Reaper reaper{{other->pid()}};
  ASSERT_EQ(group_of(other->pid()), reused) << "the newcomer leads a group with the old id";
  (*job)->close();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(is_process_alive(other->pid())) << "a closed job killed a process that only shares an id with its child";
}

TEST(KillWithParent, GrandchildDiesWithItsParentUnlessAskedOtherwise) {
  SpawnOptions o;
  o.program = KESTRIMON_SPAWN_HELPER;
  auto helper = *spawn(o);
  Reaper reaper{{helper->pid()}};
  auto out = helper->take_stdout();
  auto pids = pids_in(next_line(*out));
  ASSERT_EQ(pids.size(), 2u);
  reaper.pids.insert(reaper.pids.end(), pids.begin(), pids.end());
  EXPECT_TRUE(is_process_alive(pids[0]));
  EXPECT_TRUE(is_process_alive(pids[1]));

  helper->kill();
  EXPECT_EQ(async::block_on(helper->wait()), 137);
  EXPECT_TRUE(eventually([&] { return !is_process_alive(pids[0]); })) << "killed with its parent";
  EXPECT_TRUE(is_process_alive(pids[1])) << "kill_with_parent = false outlives its parent";
}

}  // namespace
}  // namespace kestrimon::platform
