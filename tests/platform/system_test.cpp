// Process queries, port owners and facts about the machine and the user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include "core/text.hpp"
#include "helpers.hpp"
#include "platform/platform.hpp"
#include "support/temp_dir.hpp"

namespace kestrimon::platform {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using kestrimon::testing::TempDir;

// Read once at start-up. The cast lets it stand directly in the std::vector<Pid> lists the tests
// expect.
const Pid self = static_cast<Pid>(::getpid());

// A listening or connected socket of this process, closed at the end of scope.
struct Socket {
  // -1 means no socket, and the destructor then closes nothing.
  int fd = -1;
  uint16_t port = 0;  // local port
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens a loopback listener on a port the kernel picks: the zeroed address asks for port 0, and
// getsockname then reads back the real one. If a step throws, the unique_ptr closes the descriptor
// already opened.
std::unique_ptr<Socket> listen_on(bool v6) {
  auto s = std::make_unique<Socket>();
  // Close-on-exec keeps the socket out of programs started by spawn, which would otherwise hold it
  // too and count as owners of the port.
  s->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // A failed socket() is caught here as well, because bind fails on descriptor -1.
  if (::bind(s->fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(s->fd, 4) != 0)
    throw std::runtime_error("cannot listen");
  ::getsockname(s->fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return s;
}

// Connects from a port the kernel picks. connect returns once the kernel has queued the connection
// at the listener, so the other process need not have called accept yet.
std::unique_ptr<Socket> connect_to(uint16_t port) {
  auto s = std::make_unique<Socket>();
  s->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s->fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot connect");
  // The address is reused: getsockname overwrites the listener's address with our own end, whose
  // port the tests need.
  socklen_t len = sizeof a;
  ::getsockname(s->fd, reinterpret_cast<sockaddr*>(&a), &len);
  s->port = ntohs(a.sin_port);
  return s;
}

// Turns an error into an exception, so a failed query fails the test and cannot pass for an empty
// list of owners.
std::vector<Pid> owners(uint16_t port) {
  auto r = listening_pids(port);
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

TEST(ListeningPids, FindsOurOwnListenersOnIpv4AndIpv6) {
  for (bool v6 : {false, true}) {
    auto listener = listen_on(v6);
    // The whole list is compared, so a second entry for the same process would fail as well.
    EXPECT_EQ(owners(listener->port), std::vector<Pid>{self}) << (v6 ? "::1" : "127.0.0.1");
  }
}

TEST(ListeningPids, FindsEveryProcessSharingAListenerOnceAscending) {
  // Listens, forks (both now hold the socket), and prints the port and both pids.
  for (const char* host : {"127.0.0.1", "::1"}) {
    auto child = *spawn(python(
        "import os, socket, sys, time\n"
        "s = socket.socket(socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET)\n"
        "s.bind((sys.argv[1], 0)); s.listen()\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    time.sleep(30)\n"
        "    os._exit(0)\n"
        "print(s.getsockname()[1], os.getpid(), pid, flush=True)\n"
        "time.sleep(30)\n",
        {host}));
    auto out = child->take_stdout();
    // The line holds three numbers: the port first, then the pid of the listening process, then
    // that of its fork.
    auto fields = pids_in(next_line(*out));
    ASSERT_EQ(fields.size(), 3u) << host;
    Reaper reaper{{fields[1], fields[2]}};
    std::vector<Pid> expected{fields[1], fields[2]};
    // A fork can get a lower pid than its parent once the kernel's numbering has wrapped, so the
    // printed order is not necessarily ascending.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(owners(static_cast<uint16_t>(fields[0])), expected) << host;
    // The whole tree has to go, because the forked process holds the listener too.
    kill_process_tree(child->pid(), 0ms);
    async::block_on(child->wait());
  }
}

TEST(ListeningPids, ConnectedSocketsAreNotListeners) {
  auto child = *spawn(python(
      "import socket, time\n"
      "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
      "print(s.getsockname()[1], flush=True)\n"
      "c, _ = s.accept()\n"
      "time.sleep(30)\n"));
  Reaper reaper{{child->pid()}};
  auto out = child->take_stdout();
  auto port = static_cast<uint16_t>(std::stoul(next_line(*out)));
  auto client = connect_to(port);
  // Our connection's local port, and the listener's port seen as our remote port.
  EXPECT_EQ(owners(client->port), std::vector<Pid>{});
  // The child may by now hold two sockets on this local port, the listener and the accepted
  // connection, and must still be listed once.
  EXPECT_EQ(owners(port), std::vector<Pid>{child->pid()});
  child->kill();
  async::block_on(child->wait());
  // Our client socket is still open with this port as its remote end, so the empty answer also
  // shows that remote ports do not count.
  EXPECT_EQ(owners(port), std::vector<Pid>{}) << "the port is free once its owner is gone";
}

// The far end of our connection is the process that accepted it, not we ourselves; while it waits
// to be accepted nobody holds it.
TEST(ConnectionPeerPids, TheProcessThatAcceptedOurConnection) {
  // SIGUSR1 is blocked before the port is printed. A signal sent before the script reaches sigwait
  // therefore stays pending, where it would otherwise end the process.
  auto child =
      *spawn(python("import signal, socket, time\n"
                    "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})\n"
                    "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                    "print(s.getsockname()[1], flush=True)\n"
                    "signal.sigwait({signal.SIGUSR1})\n"
                    "c, _ = s.accept()\n"
                    "print('accepted', flush=True)\n"
                    "time.sleep(30)\n"));
  Reaper reaper{{child->pid()}};
  auto out = child->take_stdout();
  auto port = static_cast<uint16_t>(std::stoul(next_line(*out)));
  auto client = connect_to(port);
  // Our local port goes first and the port of the far end second; the answer names the holders of
  // the far end.
  auto peers = [&] { return connection_peer_pids(client->port, port).value(); };
  EXPECT_EQ(peers(), std::vector<Pid>{}) << "queued, not yet accepted";
  ::kill(child->pid(), SIGUSR1);
  // Waiting for this line ensures that accept has returned before the owner is looked up again.
  ASSERT_EQ(next_line(*out), "accepted");
  EXPECT_EQ(peers(), std::vector<Pid>{child->pid()});
  EXPECT_EQ(connection_peer_pids(port, client->port).value(), std::vector<Pid>{self})
      << "our own end, seen from theirs";
  // No connection joins this pair of ports: one matching port is not enough. The cast wraps 65535
  // + 1 to 0.
  EXPECT_EQ(connection_peer_pids(client->port, static_cast<uint16_t>(port + 1)).value(), std::vector<Pid>{});
  child->kill();
  async::block_on(child->wait());
  EXPECT_EQ(peers(), std::vector<Pid>{}) << "gone with its process";
}

TEST(IsProcessAlive, LivingEndedAndZombie) {
  EXPECT_TRUE(is_process_alive(self));
  EXPECT_FALSE(is_process_alive(0));
  // One more than 4194304, the highest pid limit Linux accepts on 64-bit machines, so no process
  // can have it.
  EXPECT_FALSE(is_process_alive(4194305));

  // Ended but not reaped: a zombie, whose /proc entry is still there.
  auto child = *spawn(sh("exit 0"));
  Pid pid = child->pid();
  // Nothing has waited for the child yet, so after its exit it stays a zombie until try_wait below
  // collects it.
  EXPECT_TRUE(eventually([&] { return !is_process_alive(pid); }));
  EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid) + "/stat")) << "still a zombie";
  EXPECT_EQ(child->try_wait(), 0);
  EXPECT_FALSE(is_process_alive(pid)) << "reaped";
}

TEST(DescendantsOf, ChildrenAndGrandchildren) {
  // The outer shell prints the pid of the inner shell, and the inner shell prints that of its
  // sleep. Both then wait, so the three-level tree stays up while it is examined.
  auto child = *spawn(sh("sh -c 'sleep 30 & echo $!; wait' & echo $!; wait"));
  Reaper reaper{{child->pid()}};
  auto out = child->take_stdout();
  Pid a = pids_in(next_line(*out)).at(0);  // the first line may come from either shell
  Pid b = pids_in(next_line(*out)).at(0);
  reaper.pids.insert(reaper.pids.end(), {a, b});
  std::vector<Pid> expected{a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(descendants_of(child->pid()), expected);
  auto below_a = descendants_of(a), below_b = descendants_of(b);
  // Which pid was printed first is unknown, so both readings are allowed. If a is the inner shell,
  // below_a is {b} and below_b is empty; if b is, the other way round.
  EXPECT_TRUE((below_a == std::vector<Pid>{b} && below_b.empty()) || (below_b == std::vector<Pid>{a} && below_a.empty()))
      << "the inner shell has the sleep below it, the sleep has nothing";
  // Process 1 has parent 0 on Linux, so a plain search by parent would find processes here; 0 must
  // give an empty list.
  EXPECT_EQ(descendants_of(0), std::vector<Pid>{});
  kill_process_tree(child->pid(), 0ms);
  async::block_on(child->wait());
}

TEST(ProcessEnvVar, ReadsAnotherProcessEnvironment) {
  // sleep itself, not a shell that execs it: spawn returns once sleep runs, and /proc/<pid>/environ
  // read during a later exec could come back empty.
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"30"};
  // The first value contains an equals sign, so only the first one in the entry may separate name
  // from value. The second is set but empty, which must stay distinct from not set.
  o.env_set = {{"KESTRIMON_ENV_TEST", "a=b c"}, {"KESTRIMON_EMPTY", ""}};
  auto child = *spawn(o);
  Reaper reaper{{child->pid()}};
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  // An empty string means the variable exists with no value, nullopt that there is no such
  // variable. The empty name matches nothing.
  for (const auto& c : std::vector<Case>{{"KESTRIMON_ENV_TEST", "a=b c"},
                                         {"KESTRIMON_EMPTY", ""},
                                         {"KESTRIMON_ENV", std::nullopt},  // a prefix is not a name
                                         {"KESTRIMON_MISSING", std::nullopt},
                                         {"", std::nullopt}})
    EXPECT_EQ(process_env_var(child->pid(), c.name), c.value) << c.name;
  // A process that does not exist gives nullopt, just as a missing variable does.
  EXPECT_EQ(process_env_var(4194305, "PATH"), std::nullopt);
  child->kill();
  async::block_on(child->wait());
}

TEST(Machine, SerialHomeAndProgram) {
  auto serial = machine_serial();
  ASSERT_TRUE(serial) << serial.error();
  EXPECT_FALSE(serial->empty());
  EXPECT_EQ(*serial, text::trim(*serial)) << "trimmed";
  // Tied to the name of the test executable: renaming that target means changing this too.
  EXPECT_EQ(program_path().filename(), "platform_tests");
}

TEST(Machine, HomeFromEnvironmentElsePasswordDatabase) {
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/kestrimon/home", 1);
  EXPECT_EQ(home_dir(), fs::path("/kestrimon/home"));
  ::setenv("HOME", "", 1);
  // An empty HOME counts as unset, so this answer must equal the one after unsetenv.
  auto from_db = home_dir();
  ::unsetenv("HOME");
  EXPECT_EQ(home_dir(), from_db);
  // Restored before the assertion that can leave the test, so later tests do not run with the
  // changed HOME.
  if (!saved.empty()) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(from_db);
  EXPECT_TRUE(from_db->is_absolute());
}

TEST(OpenWithDefaultHandler, PassesTheTargetAsOneArgumentWithoutAShell) {
  TempDir dir;
  auto record = dir / "args";
  write_file_mode(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record.string() + ".tmp\"\nmv \"" +
                                        record.string() + ".tmp\" \"" + record.string() + "\"\n",
                  0755);
  std::string saved_path = std::getenv("PATH");
  // The space, &, ;, $( ) and backticks all mean something to a shell; they reach the record
  // unchanged only if no shell reads them.
  std::string target = "https://example.com/a b?x=1&y=$(id);`id`";
  ::setenv("PATH", (dir.path().string() + ":" + saved_path).c_str(), 1);
  auto opened = open_with_default_handler(target);
  // A target that starts with a dash would be taken by the handler as an option, so it must be
  // refused.
  auto refused = open_with_default_handler("--help");
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(eventually([&] { return fs::exists(record); }));
  // The leading 1 is the argument count: the space did not split the target in two.
  EXPECT_EQ(kestrimon::testing::read_file(record), "1\n" + target + "\n");
  EXPECT_FALSE(refused);

  fs::remove(dir / "xdg-open");
  ::setenv("PATH", dir.path().string().c_str(), 1);
  auto missing = open_with_default_handler("https://example.com/");
  ::setenv("PATH", saved_path.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot start xdg-open: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace kestrimon::platform
