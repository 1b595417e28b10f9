#include <malloc.h>

#include "shell/run.hpp"

int main(int argc, char** argv) {
  // glibc gives every thread that allocates an arena of its own; the runtime's worker threads do
  // little but relay, so two arenas serve them with less idle memory.
  mallopt(M_ARENA_MAX, 2);
  return kestrimon::shell::run(argc, argv);
}
