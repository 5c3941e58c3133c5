/*
 * Blocks the calling thread for at least the given duration.
 */
#include "backend/services/core/app_state.h"

#include <thread>

namespace services {

void SleepingWait(std::chrono::seconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace services
