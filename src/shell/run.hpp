#pragma once
namespace kestrimon::shell {
// The program's start-up and event loop; returns only as the process ends.
int run(int argc, char** argv);
}  // namespace kestrimon::shell
