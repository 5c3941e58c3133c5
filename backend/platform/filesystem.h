#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The process's working directory, nothing when it cannot be read.
std::optional<std::string> CurrentDirectory();

// The absolute path of the running program's file, nothing when unknown.
std::optional<std::string> ExecutablePath();

// Names a folder's current list of entries: the text changes whenever an
// entry is added, removed or renamed (it holds the folder's identity and
// modification time). Nothing when the folder cannot be read, or when it
// changed so recently that a coarse file-system clock could give a further
// change the same time; such a folder must be read afresh.
std::optional<std::string> SettledFolderStamp(const std::string& dir);

// What a folder entry is, without following a symbolic link.
enum class EntryType { kFile, kFolder, kLink, kOther };

// Calls `visit` with the name and type of every entry of the folder `dir`
// ("." and ".." left out), in the order the file system gives; false when
// the folder cannot be read. Cheaper than std::filesystem over large
// folders: no path object and mostly no stat per entry.
bool ForEachFolderEntry(const std::string& dir,
                        const std::function<void(std::string_view, EntryType)>& visit);

// Creates the file at `path` empty with owner-only permissions (0600) when it
// does not exist yet; an existing file is left as it is. For databases that
// hold keys: SQLite gives its journal, WAL and shared-memory files the mode
// of the database file. Failures are left to the caller's own open to report.
void CreateOwnerOnlyFile(const std::string& path);

}  // namespace platform
