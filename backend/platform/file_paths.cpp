#include "backend/platform/file_paths.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

#include "backend/platform/filesystem.h"

namespace platform {

namespace {

// True when CleanPath would give `path` back as it is: no empty, "." or ".."
// element, and no slash at the end (the root alone excepted).
bool alreadyClean(std::string_view path) {
  if (path == "/") return true;
  size_t start = path.front() == '/' ? 1 : 0;
  while (true) {
    size_t end = path.find('/', start);
    std::string_view element =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Most paths are clean already; those cost one pass and no element list.
  if (alreadyClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        // A relative path may climb above its start; a rooted one stops at the root.
        kept.push_back(element);
      }
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::optional<std::string> AbsolutePath(std::string_view path) {
  if (IsAbsolutePath(path)) return CleanPath(path);
  auto cwd = CurrentDirectory();
  if (!cwd) return std::nullopt;
  return JoinPath(*cwd, path);
}

std::string JoinPath(std::string_view base, std::string_view name) {
  if (base.empty()) return name.empty() ? std::string() : CleanPath(name);
  if (name.empty()) return CleanPath(base);
  std::string joined(base);
  joined += '/';
  joined += name;
  return CleanPath(joined);
}

std::string ParentDir(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

std::string LastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  if (path == "/" || path == "\\") return "/";
  size_t separator = path.find_last_of("/\\");
  if (separator == std::string_view::npos) return std::string(path);
  return std::string(path.substr(separator + 1));
}

// A path with a NUL in it names no file: the system would read it only up
// to the NUL, which may well be a folder that exists.
bool PathExists(const std::string& path) {
  struct stat info {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 &&
         S_ISDIR(info.st_mode);
}

std::optional<std::filesystem::path> AbsoluteCleanPath(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

}  // namespace platform
