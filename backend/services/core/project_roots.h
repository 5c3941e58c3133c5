#pragma once

#include <optional>
#include <string>

namespace services {

// The workbench looks for its installation in three ways, each with its own
// rule: start-up's base directory (where the pages, the database and the
// working folders live), the task files' project root (against which stored
// relative output paths resolve) and the plugin root (where the plugins and
// their interpreter sit). They usually agree, but each keeps its rule.

// What the searches may look at; start-up passes the process's own values,
// tests pass their own.
struct RootProbe {
  std::optional<std::string> working_dir;
  std::optional<std::string> executable_path;
  // MORVANE_PROJECT_ROOT, when set and not empty.
  std::optional<std::string> configured_root;
};

// The working directory, the program's path and MORVANE_PROJECT_ROOT of this process.
RootProbe ProcessRootProbe();

namespace base_dir {

// True when <baseDir>/frontend/pages/dashboard.html exists.
bool hasProjectLayout(const std::string& baseDir);

// The first of the working directory's parent, the working directory, the
// program folder's parent and the program folder that has the layout, made
// absolute; ".." when none has.
std::string resolveBaseDir(const RootProbe& probe);

}  // namespace base_dir

namespace task_files_root {

// True when both <baseDir>/frontend/pages/dashboard.html and <baseDir>/outputs exist.
bool hasProjectLayout(const std::string& baseDir);

// The first of the working directory, its parent, the program's folder and
// its parent that has the layout, made absolute; the working directory when
// none has ("." when that cannot be read).
std::string FindProjectRoot(const RootProbe& probe);

}  // namespace task_files_root

namespace plugin_root {

// True when both <root>/frontend/pages/dashboard.html and
// <root>/backend/plugin_bridge.py exist.
bool hasPluginProjectLayout(const std::string& root);

// From MORVANE_PROJECT_ROOT, the working directory and the program's folder in
// turn, the nearest of each and up to five of its ancestors that has the
// layout; the working directory made absolute when none has.
std::string FindPluginProjectRoot(const RootProbe& probe);

}  // namespace plugin_root

// The roots start-up finds once and passes on.
struct ProjectRoots {
  std::string base_dir;
  std::string task_files_root;
  std::string plugin_root;
};
ProjectRoots FindProjectRoots(const RootProbe& probe);

}  // namespace services
