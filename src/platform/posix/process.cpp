// Child processes on POSIX: every fork happens on one long-lived spawner thread (a parent-death
// signal fires when the *thread* that forked ends, so forking from a short-lived or pool thread
// would kill children at random). Exits are watched through pidfds, pipes are read on the runtime.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"
#include "platform/posix/proc.hpp"

extern char** environ;

namespace kestrimon::platform {
namespace {

using proc::close_fd;

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string os_error_text(int err) { return std::system_category().message(err) + " (os error " + std::to_string(err) + ")"; }

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The exit code of a reaped child: its status, or 128 + the signal that ended it.
int exit_code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

enum class Reap { Reaped, Running, Lost };

// One non-blocking reap attempt. `Lost` means the status went elsewhere (someone else reaped it).
// `signal` is the signal that ended the child, or 0 when it exited.
Reap try_reap(int pidfd, Pid pid, int& code, int& signal) {
  for (;;) {
    siginfo_t info{};
    int rc = pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG)
                        : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    if (rc == 0) {
      if (info.si_pid == 0) return Reap::Running;
      code = exit_code_of(info);
      signal = info.si_code == CLD_EXITED ? 0 : info.si_status;
      return Reap::Reaped;
    }
    if (errno == EINTR) continue;
    return Reap::Lost;
  }
}

// A close-on-exec descriptor numbered 3 or above, so that moving it onto 0, 1 or 2 in the
// child never overwrites another one of ours.
int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  fds[0] = above_std(fds[0]);
  fds[1] = above_std(fds[1]);
  if (fds[0] < 0 || fds[1] < 0) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return false;
  }
  return true;
}

// ---- preparing a launch (everything that allocates happens before the fork) ----

struct Prepared {
  std::string path;  // the resolved program file
  std::vector<std::string> argv;
  std::vector<std::string> envp;
  std::string cwd;
  bool capture_stdout = false;
  bool capture_stderr = false;
  std::string stdin_data;
  bool new_process_group = true;
  bool kill_with_parent = true;
};

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare program name is looked up in the child's PATH (ours unless overridden); a path with
// a slash is taken as it is, relative to our working folder.
Result<std::string> resolve_program(const fs::path& program, const std::vector<std::string>& envp) {
  std::string name = program.string();
  if (name.empty()) return fail(os_error_text(ENOENT));
  if (name.find('/') != std::string::npos) {
    std::error_code ec;
    fs::path abs = fs::absolute(program, ec);
    return ec ? name : abs.string();
  }
  std::string search = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : envp)
    if (e.starts_with("PATH=")) search = e.substr(5);
  size_t start = 0;
  while (start <= search.size()) {
    size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return fail(os_error_text(ENOENT));
}

Result<Prepared> prepare(const SpawnOptions& o) {
  auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  Prepared p;
  p.argv.push_back(o.program.string());
  for (const auto& a : o.args) {
    if (has_nul(a)) return fail("an argument holds a NUL byte");
    p.argv.push_back(a);
  }
  // Our environment, with the requested variables replaced or added (in their given order).
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [key, value] : o.env_set) {
    if (key.empty() || key.find('=') != std::string::npos || has_nul(key) || has_nul(value))
      return fail("invalid environment variable name or value");
    std::string prefix = key + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  p.envp = std::move(env);
  auto path = resolve_program(o.program, p.envp);
  if (!path) return fail(path.error());
  p.path = std::move(*path);
  p.cwd = o.cwd.string();
  if (has_nul(p.cwd) || has_nul(p.argv[0])) return fail("a path holds a NUL byte");
  p.capture_stdout = o.capture_stdout;
  p.capture_stderr = o.capture_stderr;
  p.stdin_data = o.stdin_data;
  p.new_process_group = o.new_process_group;
  p.kill_with_parent = o.kill_with_parent;
  return p;
}

struct Launched {
  Pid pid = 0;
  int pidfd = -1;
  int out_fd = -1;
  int err_fd = -1;
  int stdin_fd = -1;  // set when the input did not fit the pipe and still has to be written
};

// What the child reports through the error pipe before it gives up.
struct ChildFailure {
  int stage;
  int err;
};
enum Stage : int { kSetup = 1, kChdir = 2, kExec = 3 };

[[noreturn]] void child_fail(int error_fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t ignored = ::write(error_fd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void child_main(const Prepared& p, char* const* argv, char* const* envp, pid_t parent, int stdin_fd,
                             int out_fd, int err_fd, int error_fd) {
  if (p.new_process_group && ::setpgid(0, 0) != 0) child_fail(error_fd, kSetup);
  if (p.kill_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(error_fd, kSetup);
    // The parent may have died before the signal was armed.
    if (::getppid() != parent) ::_exit(127);
  }
  // Signals we ignore would stay ignored across exec; give the program the defaults.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) child_fail(error_fd, kChdir);
  if (::dup2(stdin_fd, 0) < 0) child_fail(error_fd, kSetup);
  if (out_fd >= 0 && ::dup2(out_fd, 1) < 0) child_fail(error_fd, kSetup);
  if (err_fd >= 0 && ::dup2(err_fd, 2) < 0) child_fail(error_fd, kSetup);
  // Descriptors that others in our process opened without close-on-exec do not leak into
  // the program.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execve(p.path.c_str(), argv, envp);
  child_fail(error_fd, kExec);
}

// ---- the spawner thread ----

class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: the thread must outlive every child armed with a parent-death signal.
    static Spawner* s = new Spawner();
    return *s;
  }

  Result<Launched> launch(const Prepared& p) {
    Request r{&p, {}};
    auto done = r.result.get_future();
    {
      std::lock_guard lock(m_);
      requests_.push_back(&r);
    }
    wake();
    return done.get();
  }

  // Reaps an abandoned child when it ends, so no zombie stays behind. Takes the pidfd.
  void adopt(int pidfd) {
    {
      std::lock_guard lock(m_);
      adopted_.push_back(pidfd);
    }
    wake();
  }

 private:
  struct Request {
    const Prepared* prepared;
    std::promise<Result<Launched>> result;
  };

  Spawner() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::thread([this] { loop(); }).detach();
  }

  void wake() {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }

  void loop() {
    // No signal handler of ours runs here, and children start with every signal blocked
    // until they have reset the handlers.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
    std::vector<int> watched;  // pidfds of abandoned children
    for (;;) {
      std::vector<pollfd> fds;
      fds.push_back({wake_fd_, POLLIN, 0});
      for (int fd : watched) fds.push_back({fd, POLLIN, 0});
      int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) continue;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        int code = 0, signal = 0;
        if (try_reap(fds[i].fd, 0, code, signal) != Reap::Running) {
          ::close(fds[i].fd);
          std::erase(watched, fds[i].fd);
        }
      }
      uint64_t count = 0;
      ssize_t ignored = ::read(wake_fd_, &count, sizeof count);
      (void)ignored;
      std::deque<Request*> requests;
      {
        std::lock_guard lock(m_);
        requests.swap(requests_);
        watched.insert(watched.end(), adopted_.begin(), adopted_.end());
        adopted_.clear();
      }
      for (Request* r : requests) r->result.set_value(fork_one(*r->prepared));
    }
  }

  static Result<Launched> fork_one(const Prepared& p) {
    std::vector<char*> argv, envp;
    for (const auto& a : p.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : p.envp) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, error[2] = {-1, -1};
    auto close_all = [&] {
      for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1], &error[0], &error[1]}) close_fd(*fd);
    };
    bool ok = make_pipe(error);
    if (ok && p.stdin_data.empty()) {
      in[0] = above_std(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      ok = in[0] >= 0;
    } else if (ok) {
      ok = make_pipe(in);
    }
    if (ok && p.capture_stdout) ok = make_pipe(out);
    if (ok && p.capture_stderr) ok = make_pipe(err);
    if (!ok) {
      int e = errno;
      close_all();
      return fail(os_error_text(e));
    }
    // Input that fits the pipe is written now, while we still hold the reading end, so the
    // write can neither block nor raise SIGPIPE. Longer input goes to a writer thread.
    bool input_pending = false;
    if (!p.stdin_data.empty()) {
      if (p.stdin_data.size() > 65536) ::fcntl(in[1], F_SETPIPE_SZ, static_cast<int>(std::min<size_t>(p.stdin_data.size(), 1 << 20)));
      int capacity = ::fcntl(in[1], F_GETPIPE_SZ);
      if (capacity > 0 && static_cast<size_t>(capacity) >= p.stdin_data.size()) {
        size_t done = 0;
        while (done < p.stdin_data.size()) {
          ssize_t w = ::write(in[1], p.stdin_data.data() + done, p.stdin_data.size() - done);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          done += static_cast<size_t>(w);
        }
        close_fd(in[1]);
      } else {
        input_pending = true;
      }
    }

    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      int e = errno;
      close_all();
      return fail(os_error_text(e));
    }
    if (pid == 0) child_main(p, argv.data(), envp.data(), parent, in[0], out[1], err[1], error[1]);

    // Also from this side, so the group exists before anyone signals it.
    if (p.new_process_group) ::setpgid(pid, pid);
    int pidfd = sys_pidfd_open(pid);
    close_fd(in[0]);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(error[1]);

    // The error pipe closes on exec; a report before that means the program did not start.
    ChildFailure failure{};
    size_t got = 0;
    while (got < sizeof failure) {
      ssize_t r = ::read(error[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    close_fd(error[0]);
    if (got == sizeof failure) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      close_fd(pidfd);
      close_all();
      std::string text = os_error_text(failure.err);
      if (failure.stage == kChdir) text = "cannot enter the working folder " + p.cwd + ": " + text;
      return fail(text);
    }
    Launched l;
    l.pid = static_cast<Pid>(pid);
    l.pidfd = pidfd;
    l.out_fd = std::exchange(out[0], -1);
    l.err_fd = std::exchange(err[0], -1);
    if (input_pending) l.stdin_fd = std::exchange(in[1], -1);
    close_all();
    return l;
  }

  std::mutex m_;
  std::deque<Request*> requests_;
  std::vector<int> adopted_;
  int wake_fd_ = -1;
};

// Writes input that did not fit the pipe; SIGPIPE is blocked on this thread, so a child that
// stops reading only makes the write fail (the pending signal ends with the thread).
void write_input_in_background(int fd, std::string data) {
  std::thread([fd, data = std::move(data)] {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t w = ::write(fd, data.data() + done, data.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::close(fd);
  }).detach();
}

// ---- pipes ----

class PosixPipeReader final : public PipeReader {
 public:
  explicit PosixPipeReader(int fd) : d_(async::executor(), fd) {}

  async::Task<std::optional<std::string>> read_line() override {
    for (;;) {
      auto nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(start_, nl - start_);
        start_ = scan_ = nl + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      scan_ = buf_.size();
      if (eof_) {
        if (start_ >= buf_.size()) co_return std::nullopt;
        std::string rest = buf_.substr(start_);
        buf_.clear();
        start_ = scan_ = 0;
        co_return rest;
      }
      co_await fill();
    }
  }

  async::Task<std::string> read_all() override {
    while (!eof_) co_await fill();
    std::string all = buf_.substr(std::min(start_, buf_.size()));
    buf_.clear();
    start_ = scan_ = 0;
    co_return all;
  }

 private:
  async::Task<void> fill() {
    // Drop what was handed out before growing the buffer.
    if (start_ > 0) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + 65536);
    auto [ec, n] = co_await d_.async_read_some(asio::buffer(buf_.data() + old, 65536),
                                               asio::as_tuple(asio::use_awaitable));
    buf_.resize(old + n);
    if (ec) eof_ = true;
  }

  asio::posix::stream_descriptor d_;
  std::string buf_;
  size_t start_ = 0;  // first byte not handed out yet
  size_t scan_ = 0;   // where the search for the next line feed goes on
  bool eof_ = false;
};

// ---- children ----

// Waits until `pidfd` turns readable (the process ended). Runs on a strand so that the
// periodic re-check below never races the wait: asio's edge-triggered registration can miss
// a readiness that arrives between registering the descriptor and starting the wait.
async::Task<void> wait_readable(int pidfd_copy) {
  auto ex = co_await asio::this_coro::executor;
  auto d = std::make_shared<asio::posix::stream_descriptor>(ex, pidfd_copy);
  asio::steady_timer recheck(ex, 250ms);
  std::weak_ptr<asio::posix::stream_descriptor> weak = d;
  recheck.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto desc = weak.lock()) {
      boost::system::error_code ignored;
      desc->cancel(ignored);
    }
  });
  co_await d->async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
  recheck.cancel();
}

class PosixChild final : public Child, public std::enable_shared_from_this<PosixChild> {
 public:
  PosixChild(const Launched& l, Pid pgid)
      : pid_(l.pid), pgid_(pgid), pidfd_(l.pidfd), out_fd_(l.out_fd), err_fd_(l.err_fd) {}

  ~PosixChild() override {
    close_fd(out_fd_);
    close_fd(err_fd_);
    std::lock_guard lock(m_);
    if (code_ || pidfd_ < 0) {
      close_fd(pidfd_);
      return;
    }
    // Dropping the handle leaves the process running; the spawner reaps it when it ends.
    Spawner::instance().adopt(std::exchange(pidfd_, -1));
  }

  Pid pid() const override { return pid_; }
  Pid pgid() const { return pgid_; }

  std::unique_ptr<PipeReader> take_stdout() override { return take(out_fd_); }
  std::unique_ptr<PipeReader> take_stderr() override { return take(err_fd_); }

  async::Task<int> wait() override {
    auto self = shared_from_this();  // the handle may be dropped while we wait
    for (;;) {
      if (auto code = try_wait()) co_return *code;
      int copy = -1;
      {
        std::lock_guard lock(m_);
        if (pidfd_ >= 0) copy = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
      }
      if (copy < 0) {
        // No pidfd on this system: poll.
        co_await async::sleep_for(20ms);
        continue;
      }
      auto strand = asio::make_strand(async::executor());
      co_await asio::co_spawn(strand, wait_readable(copy), asio::use_awaitable);
    }
  }

  std::optional<int> try_wait() override {
    std::lock_guard lock(m_);
    if (code_) return code_;
    int code = 0;
    int signal = 0;
    switch (try_reap(pidfd_, pid_, code, signal)) {
      case Reap::Running:
        return std::nullopt;
      case Reap::Reaped:
        code_ = code;
        if (signal != 0) signal_ = signal;
        break;
      case Reap::Lost:
        code_ = -1;  // reaped by someone else: the status is unknown
        break;
    }
    close_fd(pidfd_);
    return code_;
  }

  std::optional<int> term_signal() const override {
    std::lock_guard lock(m_);
    return signal_;
  }

  void kill() override {
    std::lock_guard lock(m_);
    if (code_) return;  // reaped: the pid may belong to someone else by now
    if (pidfd_ >= 0)
      sys_pidfd_send_signal(pidfd_, SIGKILL);
    else
      ::kill(static_cast<pid_t>(pid_), SIGKILL);
  }

  // A duplicate of the pidfd while the child is not reaped, else -1.
  int dup_pidfd() const {
    std::lock_guard lock(m_);
    return pidfd_ >= 0 && !code_ ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1;
  }
  bool reaped() const {
    std::lock_guard lock(m_);
    return code_.has_value();
  }

 private:
  std::unique_ptr<PipeReader> take(int& fd) {
    std::lock_guard lock(m_);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixPipeReader>(std::exchange(fd, -1));
  }

  const Pid pid_;
  const Pid pgid_;
  mutable std::mutex m_;
  int pidfd_;
  int out_fd_;
  int err_fd_;
  std::optional<int> code_;
  std::optional<int> signal_;
};

// ---- process trees ----

bool never_touch(Pid pid) { return pid <= 1 || pid == static_cast<Pid>(::getpid()); }

// Ending the tree of one of our ancestors would end us with it.
bool is_our_ancestor(Pid pid) {
  Pid p = static_cast<Pid>(::getppid());
  for (int depth = 0; p > 1 && depth < 256; ++depth) {
    if (p == pid) return true;
    auto st = proc::read_stat(p);
    if (!st) break;
    p = st->ppid;
  }
  return false;
}

// `root` (when alive), the members of the group `root` leads, and all their descendants, from
// one reading of /proc. Also tells whether a group with that id exists.
struct Tree {
  std::vector<Pid> members;
  bool group_exists = false;
};

Tree collect_tree(Pid root) {
  auto all = proc::snapshot();
  Tree tree;
  std::set<Pid> found;
  for (const auto& st : all) {
    if (st.pid == root && st.alive()) found.insert(root);
    // Members of the group need not be below root: their parent may have died.
    if (st.pgrp == root) {
      tree.group_exists = true;
      if (st.alive()) found.insert(st.pid);
    }
  }
  std::vector<Pid> seeds(found.begin(), found.end());
  seeds.push_back(root);
  for (Pid seed : seeds)
    for (Pid p : proc::descendants(all, seed, false)) found.insert(p);
  for (Pid p : found)
    if (!never_touch(p)) tree.members.push_back(p);
  return tree;
}

void signal_tree(Pid root, const Tree& tree, int sig) {
  if (tree.group_exists && !never_touch(root) && root != static_cast<Pid>(::getpgrp()))
    ::killpg(static_cast<pid_t>(root), sig);
  for (Pid p : tree.members)
    if (!never_touch(p)) ::kill(static_cast<pid_t>(p), sig);
}

bool all_gone(const std::vector<Pid>& pids) {
  return std::none_of(pids.begin(), pids.end(), [](Pid p) { return is_process_alive(p); });
}

void wait_gone(const std::vector<Pid>& pids, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!all_gone(pids) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(25ms);
}

// ---- jobs ----

class PosixJob final : public Job {
 public:
  PosixJob(Pid pid, Pid pgid, int pidfd) : pid_(pid), pgid_(pgid), pidfd_(pidfd) {}
  ~PosixJob() override {
    // Kill-on-close: the last handle going away ends the job.
    close();
  }

  void close() override {
    if (closed_.exchange(true)) return;
    Pid root = 0;
    if (still_ours()) {
      // Alive or not yet reaped: its pid, and so the id of the group it leads, cannot be reused.
      root = pid_;
    } else if (pgid_ == pid_ && !std::filesystem::exists("/proc/" + std::to_string(pgid_))) {
      // The leader is gone, and no process has its id: whatever is still in the group is ours
      // (while a member lives, the group's id cannot be given to a new process).
      root = pgid_;
    }
    // Otherwise the id belongs to some other process by now: touch nothing.
    if (root != 0 && !never_touch(root)) {
      Tree tree = collect_tree(root);
      if (pgid_ != pid_) tree.group_exists = false;  // the child shares a group it does not lead
      signal_tree(root, tree, SIGKILL);
    }
    if (root == pid_ && pidfd_ >= 0) sys_pidfd_send_signal(pidfd_, SIGKILL);
    close_fd(pidfd_);
  }

 private:
  bool still_ours() const {
    // A pidfd reaches its process until it is reaped, never a later one with the same id.
    if (pidfd_ >= 0) return sys_pidfd_send_signal(pidfd_, 0) == 0;
    return is_process_alive(pid_);  // no pidfd on this system: the best we can tell
  }

  const Pid pid_;
  const Pid pgid_;
  int pidfd_;
  std::atomic<bool> closed_{false};
};

// run_capture's work: both outputs read to their end in parallel, then the exit.
async::Task<void> capture_all(std::shared_ptr<Child> child, std::unique_ptr<PipeReader> out,
                              std::unique_ptr<PipeReader> err, async::OneShot<Output>::Sender done) {
  auto [err_tx, err_rx] = async::OneShot<std::string>::make();
  async::spawn([](std::unique_ptr<PipeReader> reader, async::OneShot<std::string>::Sender tx) -> async::Task<void> {
    tx.send(co_await reader->read_all());
  }(std::move(err), std::move(err_tx)));
  Output result;
  result.out = co_await out->read_all();
  auto err_text = co_await err_rx.wait();
  result.err = std::move(err_text.value).value_or("");
  result.exit_code = co_await child->wait();
  done.send(std::move(result));
}

}  // namespace

Result<std::shared_ptr<Child>> spawn(const SpawnOptions& options) {
  auto prepared = prepare(options);
  if (!prepared) return fail(prepared.error());
  auto launched = Spawner::instance().launch(*prepared);
  if (!launched) return fail(launched.error());
  if (launched->stdin_fd >= 0) write_input_in_background(launched->stdin_fd, prepared->stdin_data);
  Pid pgid = options.new_process_group ? launched->pid : static_cast<Pid>(::getpgrp());
  return std::make_shared<PosixChild>(*launched, pgid);
}

async::Task<Result<Output>> run_capture(SpawnOptions options, std::optional<std::chrono::milliseconds> timeout) {
  options.capture_stdout = true;
  options.capture_stderr = true;
  auto spawned = spawn(options);
  if (!spawned) co_return fail(spawned.error());
  std::shared_ptr<Child> child = std::move(*spawned);
  auto [tx, rx] = async::OneShot<Output>::make();
  async::spawn(capture_all(child, child->take_stdout(), child->take_stderr(), std::move(tx)));
  std::optional<async::Clock::duration> limit;
  if (timeout) limit = *timeout;
  auto outcome = co_await rx.wait(limit);
  if (outcome.status == async::WaitStatus::Value) co_return std::move(*outcome.value);
  if (outcome.status == async::WaitStatus::Closed) co_return fail("the output of the program was lost");
  Pid pid = child->pid();
  auto kill_tree = [pid] { kill_process_tree(pid, std::chrono::milliseconds(0)); };
  co_await async::run_blocking(std::move(kill_tree));
  co_return fail("timed out after " + std::to_string(timeout->count()) + " ms");
}

void kill_process_tree(Pid pid, std::chrono::milliseconds grace) {
  if (never_touch(pid) || is_our_ancestor(pid)) return;
  // The tree is collected before any signal: children of a killed process are reparented
  // and could no longer be found below it.
  Tree first = collect_tree(pid);
  if (grace.count() > 0) {
    signal_tree(pid, first, SIGTERM);
    wait_gone(first.members, grace);
  }
  Tree rest = collect_tree(pid);  // whatever was started meanwhile
  rest.group_exists = rest.group_exists || first.group_exists;
  for (Pid p : first.members)
    if (is_process_alive(p)) rest.members.push_back(p);
  signal_tree(pid, rest, SIGKILL);
  wait_gone(rest.members, 200ms);
}

Result<std::unique_ptr<Job>> attach_job(const Child& child) {
  Pid pid = child.pid();
  if (never_touch(pid)) return fail("cannot put this process into a job");
  const auto* posix = dynamic_cast<const PosixChild*>(&child);
  if (posix && posix->reaped()) return fail("the process has already ended");
  int pidfd = posix ? posix->dup_pidfd() : sys_pidfd_open(static_cast<pid_t>(pid));
  Pid pgid = posix ? posix->pgid() : 0;
  if (!posix)
    if (auto st = proc::read_stat(pid)) pgid = st->pgrp;
  return std::unique_ptr<Job>(std::make_unique<PosixJob>(pid, pgid, pidfd));
}

}  // namespace kestrimon::platform
