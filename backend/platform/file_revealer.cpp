#include "backend/platform/file_revealer.h"

#include <thread>

#include "backend/platform/log.h"

namespace platform {

const char* ProcessFileRevealer::Program() {
#ifdef _WIN32
  return "explorer.exe";
#else
  return "xdg-open";
#endif
}

Status ProcessFileRevealer::ShowFolder(const std::string& folder) const {
  // Finding the program is the part of starting that can fail for ordinary
  // reasons; check it here so that the caller can report it.
  auto program = runner_.LookPath(Program());
  if (!program.ok()) return program.error();

  ProcessOptions options;
  options.program = *program;
  options.args = {folder};
  const ProcessRunner& runner = runner_;
  std::thread([&runner, options = std::move(options)] {
    auto result = runner.Run(options);
    if (!result.ok()) Logf("打开文件夹失败: {}", result.message());
  }).detach();
  return Ok();
}

const FileRevealer& SystemFileRevealer() {
  static const ProcessFileRevealer revealer(SystemProcessRunner());
  return revealer;
}

}  // namespace platform
