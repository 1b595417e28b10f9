/*
 * Gives a test a uniquely named temp folder for one scope, and reads and writes whole files
 * without newline translation.
 */
#include "support/temp_dir.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/uuid.hpp"

namespace kestrimon::testing {

TempDir::TempDir() : path_(std::filesystem::temp_directory_path() / ("kestrimon-test-" + uuid_v4())) {
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restores the owner's rights first, so that a folder a test made read-only can still be
  // emptied; ec keeps both calls from throwing in the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << content;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kestrimon::testing
