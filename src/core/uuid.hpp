#pragma once
#include <string>

namespace kestrimon {
// A random version 4 UUID: 36 characters, lower-case, hyphenated 8-4-4-4-12.
std::string uuid_v4();
}  // namespace kestrimon
