/*
 * Finds programs on the search path, spawns them, and either gathers their output or leaves them
 * running. Both ways resolve the program first and then share one spawn step; they differ in the
 * descriptors they hand over, pipes in one case and /dev/null in the other. The gathering side is
 * a single loop that feeds input, drains output, watches the time limit and the cancel token, and
 * checks for the child's exit. The runner keeps no state between calls; each call owns its
 * descriptors through closing wrappers.
 */
#include "backend/platform/process.h"

#include "backend/platform/limits.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "backend/platform/strings.h"

extern char** environ;

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long to keep reading after the process ended while one of its children
// still holds the output open.
constexpr auto kOutputGrace = std::chrono::seconds(1);
// The longest wait in one round of the collecting loop, and so roughly how late an exit, a
// deadline or a cancellation is noticed while the pipes are quiet.
constexpr int kPollMillis = 20;

std::string errnoText(int err) { return std::strerror(err); }

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Closes the descriptor held so far and takes over `fd`; without an argument the wrapper is left
  // empty, so a later Reset or the destructor does nothing.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  // The file type is checked too, because X_OK also succeeds on a directory that may be searched.
  return S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string notFound(std::string_view name) {
  return fmt::format("exec: \"{}\": executable file not found in $PATH", name);
}

// The inherited environment with the extra variables put in.
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> extra;
  // Assigning through the map lets the last of several entries with the same name win.
  for (const auto& [name, value] : options.extra_env) extra[name] = value;
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    // Overridden names are left out here, so the child does not get two entries for one variable.
    if (extra.count(name) == 0) env.emplace_back(text);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

// The result borrows the strings' buffers, so `strings` must outlive it and stay unchanged. The
// closing null is how posix_spawn finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Blocks SIGPIPE on this thread while the process runs, so that writing to a
// child that stopped reading gives EPIPE instead of ending the program.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeBlock() {
    // SIGPIPE was blocked before we came, so the mask needs no change, and a pending signal may
    // belong to the caller.
    if (sigismember(&old_, SIGPIPE)) return;
    // Swallow the SIGPIPE our own writes raised before unblocking it.
    timespec zero{};
    // The zero time-out makes this a poll: it takes a pending signal if there is one and fails at
    // once otherwise, which ends the loop.
    while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t old_{};
};

// Ties the spawn actions and attributes to a scope, so that each way out of the spawn step
// releases them.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
};

class RealProcessRunner : public ProcessRunner {
 public:
  Result<std::string> LookPath(std::string_view name) const override {
    if (name.empty()) return Error{notFound(name)};
    if (name.find('/') != std::string_view::npos) {
      std::string path(name);
      if (isExecutableFile(path)) return path;
      return Error{fmt::format("exec: \"{}\": {}", name, errnoText(ENOENT))};
    }
    const char* search = std::getenv("PATH");
    for (const std::string& dir : Split(search == nullptr ? "" : search, ':')) {
      // An empty entry in PATH stands for the current directory, so "tool" is then tried as
      // "./tool".
      std::string path = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
      if (isExecutableFile(path)) return path;
    }
    return Error{notFound(name)};
  }

  Result<ProcessResult> Run(const ProcessOptions& options) const override {
    auto path = LookPath(options.program);
    if (!path.ok()) return path.error();

    int in_fds[2];
    int out_fds[2];
    // Close-on-exec keeps the pipe ends out of programs that other threads start meanwhile; a copy
    // left there would hold back end-of-file.
    if (::pipe2(in_fds, O_CLOEXEC) != 0) return Error{"pipe: " + errnoText(errno)};
    Fd in_read(in_fds[0]);
    Fd in_write(in_fds[1]);
    if (::pipe2(out_fds, O_CLOEXEC) != 0) return Error{"pipe: " + errnoText(errno)};
    Fd out_read(out_fds[0]);
    Fd out_write(out_fds[1]);

    auto pid = Spawn(options, *path, in_read.get(), out_write.get());
    if (!pid.ok()) return pid.error();
    // Our copies of the child's ends must go: while we held the write end, reading the output
    // would never reach end-of-file.
    in_read.Reset();
    out_write.Reset();
    return Collect(*pid, options, in_write, out_read);
  }

  Status Start(const ProcessOptions& options) const override {
    auto path = LookPath(options.program);
    if (!path.ok()) return path.error();
    Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null.open()) return Error{"open /dev/null: " + errnoText(errno)};
    auto pid = Spawn(options, *path, null.get(), null.get());
    if (!pid.ok()) return pid.error();
    // Without a wait the ended child would stay a zombie. The thread holds its own copy of the
    // pid, since this call returns at once.
    std::thread([pid = *pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return Ok();
  }

 private:
  // Starts `path` with `in_fd` as standard input and `out_fd` as standard
  // output and error, in a process group of its own.
  static Result<pid_t> Spawn(const ProcessOptions& options, const std::string& path, int in_fd,
                             int out_fd) {
    SpawnSetup setup;
    // The copies onto 0, 1 and 2 come before closing everything from 3 up, which also closes the
    // originals.
    posix_spawn_file_actions_adddup2(&setup.actions, in_fd, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, out_fd, 2);
    // Nothing else of ours (sockets, database files) leaks into the child.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (!options.working_dir.empty()) {
      posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir.c_str());
    }
    // Own process group, so that the limit can kill the children as well;
    // a clean signal mask and default SIGPIPE whatever this thread uses.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setflags(
        &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Zero makes the child's own pid the group id, which is what killing by the negative pid
    // relies on.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);

    std::vector<std::string> argv_strings;
    // The child sees the name as the caller gave it in argv[0], not the resolved path.
    argv_strings.push_back(options.program);
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = buildEnvironment(options);
    auto argv = pointers(argv_strings);
    auto envp = pointers(env_strings);

    SigpipeBlock sigpipe_block;
    pid_t pid = 0;
    int spawn_error =
        posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    // posix_spawn returns the error number itself, so errno is not consulted.
    if (spawn_error != 0) return Error{fmt::format("start {}: {}", path, errnoText(spawn_error))};
    return pid;
  }

  static ProcessResult Collect(pid_t pid, const ProcessOptions& options, Fd& in_write,
                               Fd& out_read) {
    ProcessResult result;
    const std::string input = options.input.value_or("");
    size_t written = 0;
    // Closing at once gives a child without input an immediate end-of-file instead of a wait.
    if (input.empty()) in_write.Reset();
    // Both pipe ends are non-blocking. Otherwise we could hang writing input while the child hangs
    // writing output that nobody reads.
    if (in_write.open()) ::fcntl(in_write.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);

    const auto start = Clock::now();
    const bool limited = options.time_limit.count() > 0;
    // Capped so that adding a huge limit to the current time cannot overflow the clock.
    const auto deadline = start + std::min(options.time_limit, kLongestTimeout);
    bool killed = false;
    bool exited = false;
    int status = 0;
    Clock::time_point exited_at;
    char buffer[16384];

    while (true) {
      auto now = Clock::now();
      // Once the child is reaped its pid may be reused, so no signal is sent after that. A
      // deadline passing during the output grace therefore does not count as a time-out.
      if (!killed && !exited) {
        bool expired = limited && now >= deadline;
        bool cancelled = options.cancel.Cancelled();
        if (expired || cancelled) {
          ::kill(-pid, SIGKILL);
          killed = true;
          result.timed_out = expired;
          // If both happen in the same round, the time limit is reported, not the cancellation.
          result.cancelled = !expired && cancelled;
        }
      }
      if (!exited) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD)) {
          exited = true;
          exited_at = now;
        }
      }
      // Output closing alone does not end the loop, nor does the exit while output is open. If the
      // child exits at 5 s and a grandchild keeps the pipe, reading stops shortly after 6 s.
      if (exited && (!out_read.open() || now - exited_at > kOutputGrace)) break;

      pollfd fds[2];
      nfds_t count = 0;
      int out_index = -1;
      int in_index = -1;
      if (out_read.open()) {
        out_index = static_cast<int>(count);
        fds[count++] = pollfd{out_read.get(), POLLIN, 0};
      }
      if (in_write.open()) {
        in_index = static_cast<int>(count);
        fds[count++] = pollfd{in_write.get(), POLLOUT, 0};
      }
      int ready = ::poll(fds, count, kPollMillis);
      // Nothing is ready or a signal interrupted the wait; go round to check the limit and the
      // exit again. With both pipes closed, poll serves as a plain sleep.
      if (ready <= 0) continue;

      if (out_index >= 0 && (fds[out_index].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(out_read.get(), buffer, sizeof buffer);
        if (n > 0) {
          result.output.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          // End-of-file, meaning that no process holds the write end any longer, or a real read
          // error.
          out_read.Reset();
        }
      }
      if (in_index >= 0 && (fds[in_index].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = ::write(in_write.get(), input.data() + written, input.size() - written);
        if (n > 0) {
          // A write may be partial: if the pipe takes 65536 of 100000 bytes, the next one starts
          // there with 34464 left. Closing after the last byte gives the child its end-of-file.
          written += static_cast<size_t>(n);
          if (written == input.size()) in_write.Reset();
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          // The child stopped reading; the rest of the input is dropped.
          in_write.Reset();
        }
      }
    }

    if (!exited) ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      // exit_code keeps its -1 here, so a killed process cannot pass for a successful one.
      result.term_signal = WTERMSIG(status);
    }
    return result;
  }
};

}  // namespace

std::string ProcessResult::ExitText() const {
  if (term_signal != 0) {
    const char* name = ::strsignal(term_signal);
    return "signal: " + ToLower(name == nullptr ? std::to_string(term_signal) : name);
  }
  return fmt::format("exit status {}", exit_code);
}

// The runner has no data members, so one instance, built at the first call, serves all callers.
const ProcessRunner& SystemProcessRunner() {
  static const RealProcessRunner runner;
  return runner;
}

}  // namespace platform
