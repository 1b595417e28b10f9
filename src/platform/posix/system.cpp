// Process queries, port owners and small facts about the machine and the user, read from /proc
// and the system's files.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <spdlog/spdlog.h>

#include "core/text.hpp"
#include "platform/platform.hpp"
#include "platform/posix/proc.hpp"

namespace kestrimon::platform {
namespace {

// The whole content of a small /proc or /etc file; nothing when it cannot be read (errno
// then tells why).
std::optional<std::string> slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Calls `f(pid)` for every numeric entry of /proc.
template <class F>
void for_each_pid(F&& f) {
  DIR* dir = ::opendir("/proc");
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9') continue;
    char* end = nullptr;
    unsigned long v = std::strtoul(name, &end, 10);
    if (*end != '\0' || v > 0xFFFFFFFFul) continue;
    f(static_cast<Pid>(v));
  }
  ::closedir(dir);
}

// The port of an address of /proc/net/tcp* ("0100007F:4A61": hex after the last colon).
std::optional<unsigned long> port_of(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    return std::stoul(address.substr(colon + 1), nullptr, 16);
  } catch (...) {
    return std::nullopt;
  }
}

// A row of /proc/net/tcp*: its state and the ports of its two ends.
struct SocketRow {
  std::string state;  // "0A": listening
  unsigned long local_port = 0;
  unsigned long remote_port = 0;
};

// Socket inodes of one /proc/net/tcp* table whose rows `wanted` picks.
template <class Pick>
void socket_inodes(const std::string& table, Pick wanted, std::set<unsigned long>& inodes) {
  std::istringstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    auto local_port = port_of(local);
    auto remote_port = port_of(remote);
    if (!local_port || !remote_port || !wanted(SocketRow{state, *local_port, *remote_port})) continue;
    try {
      unsigned long ino = std::stoul(inode);
      if (ino != 0) inodes.insert(ino);
    } catch (...) {
    }
  }
}

// True when one of the process's descriptors is one of the sockets. Processes whose
// descriptors we may not read are passed over.
bool holds_socket(Pid pid, const std::set<unsigned long>& inodes) {
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  int dfd = ::open(fd_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return false;
  }
  bool found = false;
  char target[128];
  while (!found) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    ssize_t n = ::readlinkat(dfd, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    std::string_view link(target, static_cast<size_t>(n));
    constexpr std::string_view prefix = "socket:[";
    if (!link.starts_with(prefix) || !link.ends_with("]")) continue;
    std::string number(link.substr(prefix.size(), link.size() - prefix.size() - 1));
    char* end = nullptr;
    unsigned long ino = std::strtoul(number.c_str(), &end, 10);
    if (*end == '\0' && inodes.contains(ino)) found = true;
  }
  ::closedir(dir);
  return found;
}

std::optional<std::string> trimmed_file(const char* path) {
  auto content = slurp(path);
  if (!content) return std::nullopt;
  std::string id = text::trim(*content);
  if (id.empty()) return std::nullopt;
  return id;
}

// The processes holding one of the sockets that `wanted` picks in the IPv4 and IPv6 tables,
// ascending, each once.
template <class Pick>
Result<std::vector<Pid>> socket_holders(Pick wanted) {
  auto v4 = slurp("/proc/net/tcp");
  if (!v4) return fail(std::string("cannot read /proc/net/tcp: ") + std::strerror(errno));
  std::set<unsigned long> inodes;
  socket_inodes(*v4, wanted, inodes);
  // Without IPv6 in the kernel the second table does not exist; that is no error.
  if (auto v6 = slurp("/proc/net/tcp6")) socket_inodes(*v6, wanted, inodes);
  std::vector<Pid> pids;
  if (inodes.empty()) return pids;
  for_each_pid([&](Pid pid) {
    if (holds_socket(pid, inodes)) pids.push_back(pid);
  });
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

}  // namespace

namespace proc {

std::optional<Stat> read_stat(Pid pid) {
  auto content = slurp("/proc/" + std::to_string(pid) + "/stat");
  if (!content) return std::nullopt;
  // "pid (comm) S ppid pgrp ..." where comm may hold spaces and parentheses: the state
  // follows the last ')'.
  auto close = content->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(content->substr(close + 1));
  Stat st;
  st.pid = pid;
  long ppid = 0, pgrp = 0;
  if (!(rest >> st.state >> ppid >> pgrp)) return std::nullopt;
  st.ppid = ppid > 0 ? static_cast<Pid>(ppid) : 0;
  st.pgrp = pgrp > 0 ? static_cast<Pid>(pgrp) : 0;
  return st;
}

std::vector<Stat> snapshot() {
  std::vector<Stat> all;
  for_each_pid([&](Pid pid) {
    if (auto st = read_stat(pid)) all.push_back(*st);
  });
  return all;
}

std::vector<Pid> descendants(const std::vector<Stat>& all, Pid root, bool include_exited) {
  std::multimap<Pid, const Stat*> children;
  for (const auto& st : all) children.emplace(st.ppid, &st);
  std::vector<Pid> out;
  std::vector<Pid> pending{root};
  std::set<Pid> seen{root};
  while (!pending.empty()) {
    Pid p = pending.back();
    pending.pop_back();
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) {
      const Stat& c = *it->second;
      if (!seen.insert(c.pid).second) continue;
      pending.push_back(c.pid);
      if (include_exited || c.alive()) out.push_back(c.pid);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace proc

bool is_process_alive(Pid pid) {
  if (pid == 0) return false;
  auto st = proc::read_stat(pid);
  return st && st->alive();
}

std::vector<Pid> descendants_of(Pid pid) {
  if (pid == 0) return {};
  return proc::descendants(proc::snapshot(), pid, false);
}

std::optional<std::string> process_env_var(Pid pid, std::string_view name) {
  if (pid == 0 || name.empty()) return std::nullopt;
  auto content = slurp("/proc/" + std::to_string(pid) + "/environ");
  if (!content) return std::nullopt;
  std::string_view all(*content);
  while (!all.empty()) {
    auto end = all.find('\0');
    std::string_view entry = all.substr(0, end);
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
      return std::string(entry.substr(name.size() + 1));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> process_name(Pid pid) {
  if (pid == 0) return std::nullopt;
  auto content = slurp("/proc/" + std::to_string(pid) + "/comm");
  if (!content) return std::nullopt;
  std::string name = std::move(*content);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  if (name.empty()) return std::nullopt;
  return name;
}

Result<std::vector<Pid>> listening_pids(uint16_t port) {
  return socket_holders([port](const SocketRow& row) { return row.state == "0A" && row.local_port == port; });
}

Result<std::vector<Pid>> connection_peer_pids(uint16_t local_port, uint16_t remote_port) {
  return socket_holders([=](const SocketRow& row) {
    return row.state != "0A" && row.local_port == remote_port && row.remote_port == local_port;
  });
}

Result<std::string> machine_serial() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"})
    if (auto id = trimmed_file(path)) return *id;
  return fail("no machine id in /etc/machine-id or /var/lib/dbus/machine-id");
}

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
    return fs::path(found->pw_dir);
  }
}

fs::path program_path() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

Status open_with_default_handler(const std::string& target) {
  if (target.empty()) return fail("nothing to open");
  // xdg-open would read a leading '-' as one of its options.
  if (target.front() == '-') return fail("refused to open a target that begins with '-'");
  SpawnOptions options;
  options.program = "xdg-open";
  options.args = {target};
  options.capture_stdout = false;
  options.capture_stderr = false;
  options.new_process_group = true;
  // The opened program belongs to the user, not to us: it outlives our process.
  options.kill_with_parent = false;
  auto child = spawn(options);
  if (!child) return fail("cannot start xdg-open: " + child.error());
  // Nobody waits for the handler: dropping the handle leaves xdg-open running, and the
  // spawner reaps it when it ends.
  return {};
}

void become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    spdlog::warn("cannot become the subreaper of our descendants: {}", std::strerror(errno));
}

}  // namespace kestrimon::platform
