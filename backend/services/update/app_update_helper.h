#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backend/platform/process_control.h"

namespace services {

// The hand-over helper: a script that waits for the server to end, backs up
// the files the package replaces, copies the staged files over the
// installation (restoring the backup when that fails) and starts the server
// again. Its log lines are "[yyyy-MM-dd HH:mm:ss] " and a message.
struct AppUpdateHelperFlavor {
  std::string_view script_text;
  std::string_view script_extension;          // "ps1" or "sh"
  std::string_view interpreter;               // the program that runs the script
  std::vector<std::string> interpreter_args;  // before the script path
};

// PowerShell, for Windows builds.
const AppUpdateHelperFlavor& WindowsAppUpdateHelper();
// POSIX shell, for the others. The restarted server's output goes to
// "server.log" beside the log file.
const AppUpdateHelperFlavor& PosixAppUpdateHelper();
// The helper of the system this program was built for.
const AppUpdateHelperFlavor& NativeAppUpdateHelper();

struct AppUpdateHelperArgs {
  int parent_pid = 0;
  std::string app_root;
  std::string stage_root;
  std::string backup_root;
  std::string server_executable;
  std::string log_path;
};

// The command that runs the script at `scriptPath` with the parameters
// -ParentPid, -AppRoot, -StageRoot, -BackupRoot, -ServerExecutable, -LogPath.
platform::DetachedCommand AppUpdateHelperCommand(const AppUpdateHelperFlavor& flavor,
                                                 const std::string& scriptPath,
                                                 const AppUpdateHelperArgs& args);

}  // namespace services
