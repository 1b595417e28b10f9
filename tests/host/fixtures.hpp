/*
 * Finds test data by name below a folder fixed at compile time, as a path or as text.
 */
#pragma once
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace kestrimon::testing {

inline std::filesystem::path host_fixture(const std::string& name) {
  return std::filesystem::path(KESTRIMON_HOST_FIXTURES) / name;
}
inline std::string host_fixture_text(const std::string& name) { return read_file(host_fixture(name)); }

}  // namespace kestrimon::testing
