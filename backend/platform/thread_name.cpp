#include "backend/platform/thread_name.h"

#ifdef _WIN32
#include <windows.h>

#include <string>
#else
#include <pthread.h>
#endif

namespace platform {

void NameThisThread(const std::string& name) {
#ifdef _WIN32
  const std::wstring wide(name.begin(), name.end());
  (void)SetThreadDescription(GetCurrentThread(), wide.c_str());
#else
  // Linux refuses names of 16 bytes or more instead of cutting them.
  (void)pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

}  // namespace platform
