// The archive entry name of a task whose address and stored path come from
// an upstream or a plugin: whatever they hold, the name stays one plain
// file name that cannot step out of the folder it is unpacked into.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/handlers/image_files.h"
#include "backend/handlers/paths.h"
#include "backend/models/image_task.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  handlers::SetImageOutputDir("/tmp/nivora-fuzz-outputs/images");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t line_end = input.find('\n');
  models::ImageTask task;
  task.ID = 42;
  task.ImageURL = std::string(input.substr(0, line_end));
  if (line_end != std::string_view::npos) task.LocalPath = std::string(input.substr(line_end + 1));
  const std::string name = handlers::imageZipEntryName(task);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.find('/') == std::string::npos);
  FUZZ_CHECK(name.find('\0') == std::string::npos);
  return 0;
}
