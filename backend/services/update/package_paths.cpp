#include "backend/services/update/package_paths.h"

#include <algorithm>
#include <cstring>

#include "backend/platform/file_paths.h"
#include "backend/platform/strings.h"

namespace services {
namespace {

constexpr const char* kInvalidPath = "应用更新包包含无效路径";

}  // namespace

platform::Result<std::string> cleanAppUpdateArchivePath(std::string_view name) {
  std::string path = platform::TrimSpace(name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  if (path.starts_with("./")) path.erase(0, 2);
  if (path.empty() || path.starts_with("/") || path.find(':') != std::string::npos) {
    return platform::Error{kInvalidPath};
  }
  // No file of a package has a control character in its name, and none
  // whose name, once cleaned, starts or ends with a space (" x" would be
  // another file than "x" to the next reader that trims).
  const bool control = std::any_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (control) return platform::Error{kInvalidPath};
  std::string clean = platform::CleanPath(path);
  if (clean == "." || clean == ".." || clean.starts_with("../")) {
    return platform::Error{kAppUpdateEscapingPath};
  }
  if (platform::TrimSpace(clean) != clean) return platform::Error{kInvalidPath};
  return clean;
}

bool isAllowedAppUpdateFile(std::string_view cleanPath) {
  return cleanPath == kAppUpdateServerExecutable || cleanPath == "backend/plugin_bridge.py" ||
         cleanPath == "启动按钮.bat" ||
         (cleanPath.starts_with("frontend/") && cleanPath.size() > std::strlen("frontend/"));
}

}  // namespace services
