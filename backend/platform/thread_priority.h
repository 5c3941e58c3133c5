#pragma once

namespace platform {

// How far below the process's own priority background threads run.
inline constexpr int kBackgroundNice = 5;

// Runs the calling thread below the process's priority from now on, for
// background work (the tasks) that must give way to answering the pages
// when both want the processor. Later calls, and calls by threads that
// inherited the lower priority from the thread that started them, change
// nothing.
void LowerThisThreadPriority();

}  // namespace platform
