#include "backend/platform/thread_priority.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#endif

namespace platform {

void LowerThisThreadPriority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
#ifdef _WIN32
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#else
  // On Linux the nice value belongs to each thread: PRIO_PROCESS with the
  // thread's own id changes only this thread, and the process's id names
  // the main thread. Measured from the main thread, a thread started by a
  // lowered one (which inherits its value) is not lowered twice.
  errno = 0;
  const int process = getpriority(PRIO_PROCESS, static_cast<id_t>(getpid()));
  if (process == -1 && errno != 0) return;
  const auto self = static_cast<id_t>(gettid());
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, self);
  if (current == -1 && errno != 0) return;
  const int background = std::min(process + kBackgroundNice, 19);
  // Best effort: a thread that may not be lowered simply runs as it is.
  if (current < background) (void)setpriority(PRIO_PROCESS, self, background);
#endif
}

}  // namespace platform
