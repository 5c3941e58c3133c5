#include "backend/platform/file_revealer.h"

namespace platform {

const char* ProcessFileRevealer::Program() {
#ifdef _WIN32
  return "explorer.exe";
#else
  return "xdg-open";
#endif
}

Status ProcessFileRevealer::ShowFolder(const std::string& folder) const {
  // The file manager stays open until its window closes; never wait for it.
  ProcessOptions options;
  options.program = Program();
  options.args = {folder};
  return runner_.Start(options);
}

const FileRevealer& SystemFileRevealer() {
  static const ProcessFileRevealer revealer(SystemProcessRunner());
  return revealer;
}

}  // namespace platform
