// The archive entry name of a task whose address and stored path come from
// an upstream or a plugin: whatever they hold, the name stays one plain
// file name that cannot step out of the folder it is unpacked into, and the
// names one archive hands out never repeat.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "backend/models/image_task.h"
#include "backend/services/archive/entry_names.h"
#include "backend/services/core/directories.h"
#include "backend/services/library/task_entry_name.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t line_end = input.find('\n');
  const services::Directories dirs{.image_output = "/nonexistent/nivora-fuzz/outputs/images",
                                   .project_root = "/nonexistent/nivora-fuzz"};
  models::ImageTask task;
  task.ID = 42;
  task.ImageURL = std::string(input.substr(0, line_end));
  if (line_end != std::string_view::npos) task.LocalPath = std::string(input.substr(line_end + 1));
  const std::string name = services::imageZipEntryName(dirs, task);
  FUZZ_CHECK(!name.empty());
  FUZZ_CHECK(name != "." && name != "..");
  FUZZ_CHECK(name.find('/') == std::string::npos);
  FUZZ_CHECK(name.find('\0') == std::string::npos);

  // The same name asked for again and again, mixed with the input's lines.
  services::ArchiveEntryNames names;
  std::set<std::string> taken;
  for (int i = 0; i < 4; ++i) FUZZ_CHECK(taken.insert(names.Take(name)).second);
  std::string_view rest = input;
  for (int i = 0; i < 16 && !rest.empty(); ++i) {
    size_t end = rest.find('\n');
    FUZZ_CHECK(taken.insert(names.Take(std::string(rest.substr(0, end)))).second);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return 0;
}
