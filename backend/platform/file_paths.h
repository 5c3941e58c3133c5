#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// `path` made absolute and lexically clean, without a trailing separator;
// nothing when it cannot be made absolute.
std::optional<std::filesystem::path> AbsoluteCleanPath(const std::filesystem::path& path);

// The shortest path naming the same place, by text alone: repeated
// separators and "." elements dropped, "name/.." pairs removed, no trailing
// separator; "." for an empty path.
std::string CleanPath(std::string_view path);

bool IsAbsolutePath(std::string_view path);

// The path made absolute against the working directory and cleaned; nothing
// when the working directory cannot be read.
std::optional<std::string> AbsolutePath(std::string_view path);

// `base` and `name` joined with one separator and cleaned; an empty part is
// left out.
std::string JoinPath(std::string_view base, std::string_view name);

// Everything before the last element, cleaned ("." when there is none).
std::string ParentDir(std::string_view path);

// The part after the last "/" or "\", so that names stored by Windows tools
// split the same way; "." for an empty path, "/" for a root.
std::string LastPathElement(std::string_view path);

// Whether something (file, folder, anything) is at `path`.
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);

}  // namespace platform
