#include "backend/platform/process_control.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "backend/platform/process.h"

extern char** environ;

namespace platform {
namespace {

class SpawnParts {
 public:
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnParts(const SpawnParts&) = delete;
  SpawnParts& operator=(const SpawnParts&) = delete;

  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
};

class RealProcessControl : public ProcessControl {
 public:
  int ProcessId() const override { return static_cast<int>(::getpid()); }

  Status StartDetached(const DetachedCommand& command) const override {
    auto path = SystemProcessRunner().LookPath(command.program);
    if (!path.ok()) return path.error();

    SpawnParts parts;
    posix_spawn_file_actions_addopen(&parts.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&parts.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&parts.actions, 1, 2);
    // Nothing of ours (the listening socket above all) may stay open in a
    // program that outlives us: the next server must be able to bind.
    posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);
    if (!command.working_dir.empty()) {
      posix_spawn_file_actions_addchdir_np(&parts.actions, command.working_dir.c_str());
    }
    // A session of its own: no terminal hang-up or group signal aimed at
    // us reaches it, and it lives on when we end.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setflags(&parts.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setsigmask(&parts.attr, &empty);
    posix_spawnattr_setsigdefault(&parts.attr, &defaults);

    std::vector<std::string> strings;
    strings.push_back(command.program);
    strings.insert(strings.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int failed =
        posix_spawn(&pid, path->c_str(), &parts.actions, &parts.attr, argv.data(), environ);
    if (failed != 0) return Error{fmt::format("start {}: {}", *path, std::strerror(failed))};
    // Reaped while we live; after that its new parent does it.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return Ok();
  }

  void ExitAfter(std::chrono::milliseconds delay, int code) const override {
    std::thread([delay, code] {
      std::this_thread::sleep_for(delay);
      std::fflush(nullptr);
      // Other threads keep running until the end: no static destructors.
      std::_Exit(code);
    }).detach();
  }
};

}  // namespace

const ProcessControl& SystemProcessControl() {
  static const RealProcessControl control;
  return control;
}

}  // namespace platform
