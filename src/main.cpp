#include "shell/run.hpp"

int main(int argc, char** argv) { return kestrimon::shell::run(argc, argv); }
