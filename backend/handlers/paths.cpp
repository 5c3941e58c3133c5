/*
 * Keeps five directory paths in one process-wide object that the setters fill and the getters
 * read. There is no lock, so a setter must not run while another thread reads.
 */
#include "backend/handlers/paths.h"

namespace handlers {
namespace {

struct Directories {
  std::string image_output;
  std::string video_output;
  std::string multimodal_output;
  std::string page_cache;
  std::string ref_image_base;
};

// The static is built on the first call, so a setter works however early it runs. A getter called
// before its setter returns an empty string.
Directories& Dirs() {
  static Directories dirs;
  return dirs;
}

}  // namespace

void SetImageOutputDir(std::string dir) { Dirs().image_output = std::move(dir); }
void SetVideoOutputDir(std::string dir) { Dirs().video_output = std::move(dir); }
void SetMultimodalOutputDir(std::string dir) { Dirs().multimodal_output = std::move(dir); }
void SetPageCacheDir(std::string dir) { Dirs().page_cache = std::move(dir); }
void SetRefImageBaseDir(std::string dir) { Dirs().ref_image_base = std::move(dir); }

// The getters return references into the shared object, so a later setter call changes the string
// a caller still holds.
const std::string& imageOutputDir() { return Dirs().image_output; }
const std::string& videoOutputDir() { return Dirs().video_output; }
const std::string& multimodalOutputDir() { return Dirs().multimodal_output; }
const std::string& pageCacheDir() { return Dirs().page_cache; }
const std::string& refImageBaseDir() { return Dirs().ref_image_base; }

}  // namespace handlers
