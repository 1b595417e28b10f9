// asset:// addresses from the page: decoded, canonicalised and checked against a scope folder.
// Whatever the address, an admitted path lies inside the scope.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/asset_scope.hpp"

namespace fs = std::filesystem;
using namespace kestrimon::host;

namespace {

struct Scope {
  fs::path root;
  std::vector<fs::path> folders;
  Scope() {
    char tmpl[] = "/tmp/kestrimon-fuzz-asset-XXXXXX";
    root = fs::canonical(::mkdtemp(tmpl));
    fs::create_directories(root / "scope" / "sub");
    fs::create_directories(root / "outside");
    std::FILE* f = std::fopen((root / "scope" / "sub" / "a.png").c_str(), "w");
    if (f) std::fclose(f);
    f = std::fopen((root / "outside" / "secret.json").c_str(), "w");
    if (f) std::fclose(f);
    fs::create_symlink(root / "outside", root / "scope" / "link");
    folders.push_back(root / "scope");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scope scope;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)parse_byte_range(input, 1000);
  auto path = asset_url_path(std::string("asset://localhost/") + std::string(input));
  if (!path) return 0;
  fs::path requested = scope.root / "scope" / fs::path(*path).relative_path();
  ScopedFile found = resolve_in_scope(requested, scope.folders);
  if (found.status == 200) {
    auto rel = found.path.lexically_relative(scope.folders[0]);
    if (rel.empty() || *rel.begin() == "..") std::abort();  // admitted outside the scope
  }
  return 0;
}
