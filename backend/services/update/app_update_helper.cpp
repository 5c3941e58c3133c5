/*
 * Carries the hand-over script in two languages and builds the command that runs one of them. Both
 * scripts wait until the given process id is gone, then walk the stage folder twice: the first
 * pass backs up the files about to be replaced, and only when it is complete does the second
 * overwrite the installation. On failure the backup folder is copied back, and the server is
 * started after either outcome unless the restore fails too. The parameter names in both scripts
 * must match those AppUpdateHelperCommand writes.
 */
#include "backend/services/update/app_update_helper.h"

#include <string>

namespace services {
namespace {

// Windows PowerShell reads a script as UTF-8 only when it starts with the
// byte-order mark.
constexpr std::string_view kPowerShellScript =
    "\xEF\xBB\xBF"
    R"PS(
param(
  [int]$ParentPid,
  [string]$AppRoot,
  [string]$StageRoot,
  [string]$BackupRoot,
  [string]$ServerExecutable,
  [string]$LogPath
)

$ErrorActionPreference = 'Stop'

function Write-UpdateLog([string]$Message) {
  $line = '[' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + '] ' + $Message + [Environment]::NewLine
  [System.IO.File]::AppendAllText($LogPath, $line, (New-Object System.Text.UTF8Encoding($false)))
}

function Get-RelativePath([string]$Root, [string]$FullName) {
  return $FullName.Substring($Root.Length).TrimStart('\', '/')
}

try {
  $parent = Get-Process -Id $ParentPid -ErrorAction SilentlyContinue
  if ($parent) { $parent.WaitForExit() }
  New-Item -ItemType Directory -Force -Path $BackupRoot | Out-Null
  $stageFull = (Resolve-Path -LiteralPath $StageRoot).Path
  $files = @(Get-ChildItem -LiteralPath $stageFull -Recurse -File)
  foreach ($file in $files) {
    $relative = Get-RelativePath $stageFull $file.FullName
    $target = Join-Path $AppRoot $relative
    New-Item -ItemType Directory -Force -Path (Split-Path -Parent $target) | Out-Null
    if (Test-Path -LiteralPath $target) {
      $backup = Join-Path $BackupRoot $relative
      New-Item -ItemType Directory -Force -Path (Split-Path -Parent $backup) | Out-Null
      Copy-Item -LiteralPath $target -Destination $backup -Force
    }
  }
  foreach ($file in $files) {
    $relative = Get-RelativePath $stageFull $file.FullName
    Copy-Item -LiteralPath $file.FullName -Destination (Join-Path $AppRoot $relative) -Force
  }
  Write-UpdateLog '应用更新已安装，正在启动新版本。'
} catch {
  Write-UpdateLog ('应用更新失败，尝试恢复备份：' + $_.Exception.Message)
  if (Test-Path -LiteralPath $BackupRoot) {
    $backupFull = (Resolve-Path -LiteralPath $BackupRoot).Path
    foreach ($file in @(Get-ChildItem -LiteralPath $backupFull -Recurse -File)) {
      $relative = Get-RelativePath $backupFull $file.FullName
      $target = Join-Path $AppRoot $relative
      New-Item -ItemType Directory -Force -Path (Split-Path -Parent $target) | Out-Null
      Copy-Item -LiteralPath $file.FullName -Destination $target -Force
    }
  }
}

Start-Process -FilePath $ServerExecutable -WorkingDirectory (Split-Path -Parent $ServerExecutable) -WindowStyle Hidden
)PS";

// The shells that find starts see only exported variables, hence the export of AppRoot and
// BackupRoot. The extra "sh" after the step text fills $0; without it the loop would miss the
// first file name. For "./frontend/a.js" a step gets r=frontend/a.js and d=frontend; for "./x"
// both expansions give x, so d becomes ".". The command substitution in run is a subshell, so the
// cd in each_file does not outlast the step. AppRoot, BackupRoot, ServerExecutable and LogPath are
// used after a cd and must be absolute.
constexpr std::string_view kPosixScript = R"SH(#!/bin/sh
# Hands a staged update over to the installation once the server has ended:
# backs up the files it replaces, copies the staged files over, puts the
# backup back when copying fails, and starts the server again.

ParentPid=
AppRoot=
StageRoot=
BackupRoot=
ServerExecutable=
LogPath=
while [ $# -ge 2 ]; do
  case $1 in
    -ParentPid) ParentPid=$2 ;;
    -AppRoot) AppRoot=$2 ;;
    -StageRoot) StageRoot=$2 ;;
    -BackupRoot) BackupRoot=$2 ;;
    -ServerExecutable) ServerExecutable=$2 ;;
    -LogPath) LogPath=$2 ;;
    *) echo "unknown parameter: $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [ $# -ne 0 ]; then echo "parameter without value: $1" >&2; exit 2; fi
export AppRoot BackupRoot

log() {
  printf '[%s] %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$1" >>"$LogPath"
}

# Each takes file names relative to the folder find runs in ("./a/b");
# parameter expansion alone, so that any character a name holds is kept.
backup_files='for f; do
  r=${f#./}; d=${r%/*}; [ "$d" = "$r" ] && d=.
  mkdir -p -- "$AppRoot/$d" || exit 1
  if [ -e "$AppRoot/$r" ]; then
    mkdir -p -- "$BackupRoot/$d" && cp -f -- "$AppRoot/$r" "$BackupRoot/$r" || exit 1
  fi
done'
copy_files='for f; do
  r=${f#./}; d=${r%/*}; [ "$d" = "$r" ] && d=.
  mkdir -p -- "$AppRoot/$d" && cp -f -- "$f" "$AppRoot/$r" || exit 1
done'

wait_for_parent() {
  if [ -n "$ParentPid" ]; then
    while kill -0 "$ParentPid" 2>/dev/null; do sleep 0.2; done
  fi
}

# Runs one file step over every file below the folder $1.
each_file() {
  cd -- "$1" && find . -type f -exec sh -c "$2" sh {} +
}

# Runs a step, keeping its error text for the log.
error=
run() {
  error=$("$@" 2>&1) && return 0
  [ -n "$error" ] || error="$1 failed"
  return 1
}

if run wait_for_parent && run mkdir -p -- "$BackupRoot" &&
  run each_file "$StageRoot" "$backup_files" && run each_file "$StageRoot" "$copy_files" &&
  run log '应用更新已安装，正在启动新版本。'; then
  :
else
  log "应用更新失败，尝试恢复备份：$error"
  if [ -d "$BackupRoot" ]; then
    (each_file "$BackupRoot" "$copy_files") || exit 1
  fi
fi

cd -- "${ServerExecutable%/*}" || exit 1
"$ServerExecutable" >>"${LogPath%/*}/server.log" 2>&1 </dev/null &
exit 0
)SH";

}  // namespace

const AppUpdateHelperFlavor& WindowsAppUpdateHelper() {
  // -File has to stay last: PowerShell takes the next argument as the script and hands what
  // follows to the script's param block. The text views point at constants that live as long as
  // the program.
  static const AppUpdateHelperFlavor flavor{kPowerShellScript,
                                            "ps1",
                                            "powershell.exe",
                                            {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File"}};
  return flavor;
}

const AppUpdateHelperFlavor& PosixAppUpdateHelper() {
  // No interpreter arguments are needed: sh reads its first operand as the script file, so that
  // file needs no execute permission.
  static const AppUpdateHelperFlavor flavor{kPosixScript, "sh", "/bin/sh", {}};
  return flavor;
}

// Both flavours are compiled into every build; _WIN32 only decides which one is returned here.
const AppUpdateHelperFlavor& NativeAppUpdateHelper() {
#ifdef _WIN32
  return WindowsAppUpdateHelper();
#else
  return PosixAppUpdateHelper();
#endif
}

// Nothing is quoted or checked here: each value becomes an element of its own, so a path with
// spaces stays whole in the list.
platform::DetachedCommand AppUpdateHelperCommand(const AppUpdateHelperFlavor& flavor,
                                                 const std::string& scriptPath,
                                                 const AppUpdateHelperArgs& args) {
  platform::DetachedCommand command;
  command.program = std::string(flavor.interpreter);
  command.args = flavor.interpreter_args;
  // The script path comes first, directly behind interpreter_args, and names and values must
  // alternate because the shell script shifts them off two at a time. A parent_pid of 4711 becomes
  // "-ParentPid", "4711". The literals are wrapped in std::string because the braced list needs a
  // single element type.
  for (const std::string& arg :
       {scriptPath, std::string("-ParentPid"), std::to_string(args.parent_pid),
        std::string("-AppRoot"), args.app_root, std::string("-StageRoot"), args.stage_root,
        std::string("-BackupRoot"), args.backup_root, std::string("-ServerExecutable"),
        args.server_executable, std::string("-LogPath"), args.log_path}) {
    command.args.push_back(arg);
  }
  return command;
}

}  // namespace services
