// The entry names of an update package: a name that is accepted is a clean
// relative path that stays below the folder it is unpacked into, and an
// allowed one is one of the files a package may bring.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/services/update/package_paths.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto clean = services::cleanAppUpdateArchivePath(input);
  if (!clean.ok()) return 0;
  const std::string& path = *clean;
  FUZZ_CHECK(!path.empty());
  FUZZ_CHECK(!path.starts_with("/"));
  FUZZ_CHECK(path.find('\\') == std::string::npos);
  FUZZ_CHECK(path.find(':') == std::string::npos);
  // No element of the path may climb out or stay in place.
  std::string_view rest = path;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    FUZZ_CHECK(!element.empty() && element != "." && element != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Cleaning is done once: a clean path comes back unchanged.
  auto again = services::cleanAppUpdateArchivePath(path);
  FUZZ_CHECK(again.ok() && *again == path);
  if (services::isAllowedAppUpdateFile(path)) {
    FUZZ_CHECK(path.starts_with("frontend/") || path.find('/') == std::string::npos ||
               path.starts_with("backend/"));
  }
  return 0;
}
