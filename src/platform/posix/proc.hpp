#pragma once
// Internal /proc readers shared by the process and system parts of the POSIX layer.
#include <unistd.h>

#include <optional>
#include <vector>

#include "platform/platform.hpp"

namespace kestrimon::platform::proc {

// Closes `fd` when it is open and marks it closed.
inline void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Stat {
  Pid pid = 0;
  char state = '?';
  Pid ppid = 0;
  Pid pgrp = 0;
  bool alive() const { return state != 'Z' && state != 'X'; }
};

// The state, parent and process group of `pid` from /proc/<pid>/stat.
std::optional<Stat> read_stat(Pid pid);

// Every process of the system, read once.
std::vector<Stat> snapshot();

// Every descendant of `root` by parent links in `all`, ascending; with `include_exited`,
// zombies too.
std::vector<Pid> descendants(const std::vector<Stat>& all, Pid root, bool include_exited);

}  // namespace kestrimon::platform::proc
