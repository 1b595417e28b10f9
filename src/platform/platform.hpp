#pragma once
// The operating-system layer: child processes, process trees, port owners, machine serial,
// home folder and the default-handler opener. Only this folder knows which system it runs on.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace kestrimon::platform {

namespace fs = std::filesystem;
using Pid = uint32_t;

struct SpawnOptions {
  fs::path program;
  std::vector<std::string> args;
  fs::path cwd;                                              // empty: inherit ours
  std::vector<std::pair<std::string, std::string>> env_set;  // added to or replacing our environment
  bool capture_stdout = true;
  bool capture_stderr = true;
  std::string stdin_data;      // written to the child's standard input, which is then closed
  bool new_process_group = true;
  bool kill_with_parent = true;  // the child is killed when this process dies
};

// Reads one pipe of a child on the runtime.
class PipeReader {
 public:
  virtual ~PipeReader() = default;
  // The next line without its line feed and a carriage return before it; nothing at the end of
  // the stream or on a read error. Invalid UTF-8 is passed on as it is.
  virtual async::Task<std::optional<std::string>> read_line() = 0;
  // Everything up to the end of the stream.
  virtual async::Task<std::string> read_all() = 0;
};

class Child {
 public:
  virtual ~Child() = default;
  virtual Pid pid() const = 0;
  // Each pipe can be taken once; nothing when it was not captured or was already taken.
  virtual std::unique_ptr<PipeReader> take_stdout() = 0;
  virtual std::unique_ptr<PipeReader> take_stderr() = 0;
  // Waits for the child to end; the exit code, or 128 + the signal number (-1 when its status
  // was collected by someone else).
  virtual async::Task<int> wait() = 0;
  // The exit code when the child has ended (and was reaped), else nothing. Never blocks.
  virtual std::optional<int> try_wait() = 0;
  // Once the child has been reaped: the signal that ended it; nothing when it exited by itself
  // (its code is then that of wait) or while it runs.
  virtual std::optional<int> term_signal() const { return std::nullopt; }
  // Kills the child itself (SIGKILL), as terminating it through its handle would.
  virtual void kill() = 0;
};

Result<std::shared_ptr<Child>> spawn(const SpawnOptions& options);

struct Output {
  int exit_code = 0;
  std::string out;
  std::string err;
};
// Runs a program to its end with both outputs captured. With a timeout, a child still running
// when it passes is killed with its tree and the result is the error "timed out after N ms".
async::Task<Result<Output>> run_capture(SpawnOptions options,
                                        std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// A process is alive while /proc/<pid>/stat exists and its state is not zombie or dead.
bool is_process_alive(Pid pid);

// Every live descendant of `pid` (children, grandchildren, ...), found by walking parent links.
std::vector<Pid> descendants_of(Pid pid);

// Ends `pid` and its descendants: SIGTERM to the process group and to each descendant, up to
// `grace` for them to end, then SIGKILL to whatever is left. Descendants that left the group
// are found through /proc. Never fails; pid 0, 1, our own pid, our own group and our ancestors
// are never touched. Blocks for up to `grace` plus a short wait after the SIGKILL.
void kill_process_tree(Pid pid, std::chrono::milliseconds grace = std::chrono::milliseconds(500));

// The value of one environment variable of a running process (/proc/<pid>/environ).
std::optional<std::string> process_env_var(Pid pid, std::string_view name);

// The processes with a listening TCP socket on `port` (IPv4 and IPv6), ascending, each once.
Result<std::vector<Pid>> listening_pids(uint16_t port);

// The processes holding the far end of our TCP connection on this machine from `local_port` to
// `remote_port` (the sockets of local port `remote_port` whose peer is port `local_port`),
// ascending, each once. Processes whose descriptors we may not read are not among them.
Result<std::vector<Pid>> connection_peer_pids(uint16_t local_port, uint16_t remote_port);

// The short name of a running process's program (/proc/<pid>/comm); nothing once it has gone.
std::optional<std::string> process_name(Pid pid);

// Kill-on-close grouping of a child and everything it starts: closing the job ends them all.
// While our process lives the job can be closed explicitly; when our process dies the child is
// killed with it (parent-death signal) and orphans are reparented to us (subreaper).
class Job {
 public:
  virtual ~Job() = default;   // dropping the job closes it, as closing a kill-on-close handle does
  virtual void close() = 0;  // kills the group and all descendants; idempotent
};
Result<std::unique_ptr<Job>> attach_job(const Child& child);

// The machine's stable id (/etc/machine-id, then /var/lib/dbus/machine-id), trimmed.
Result<std::string> machine_serial();

// $HOME, else the password database's entry for our user.
std::optional<fs::path> home_dir();

// The running program file.
fs::path program_path();

// Opens a URL or path with the desktop's default handler (xdg-open, started without a shell).
Status open_with_default_handler(const std::string& target);

// One program per folder. The first process to claim `folder` gets `lock` and holds the folder
// until it drops it or ends; every later launch's request to present the window reaches
// `on_present` (on a thread of the lock's own). A later claim gets no lock: it has asked the
// holder to present its window, and `presented` says whether the holder answered. The files are
// "<name>.lock" and the socket "<name>.sock" (mode 0600) in the folder.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};
struct InstanceClaim {
  std::unique_ptr<InstanceLock> lock;
  bool presented = false;
};
Result<InstanceClaim> claim_instance(const fs::path& folder, std::string_view name, std::function<void()> on_present);

// Makes this process the subreaper of its descendants. Called once at start.
void become_subreaper();

}  // namespace kestrimon::platform
