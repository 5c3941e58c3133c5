/*
 * Starts libvips once per process with its operation cache off; a failed start is remembered, not
 * retried.
 */
#include "backend/services/image/vips_ready.h"

#include <mutex>

#include <vips/vips.h>

namespace services {

bool VipsReady() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    ready = VIPS_INIT("nivora") == 0;
    if (ready) vips_cache_set_max(0);
  });
  return ready;
}

}  // namespace services
