/*
 * Holds one process-wide path in a function-local static; nothing locks it, so set it before other
 * threads read.
 */
#include "backend/services/update/app_update_dir.h"

#include "backend/platform/strings.h"

namespace services {
namespace {

std::string& BaseDir() {
  static std::string dir;
  return dir;
}

}  // namespace

void SetAppUpdateBaseDir(const std::string& dir) { BaseDir() = platform::TrimSpace(dir); }

const std::string& appUpdateBaseDir() { return BaseDir(); }

}  // namespace services
