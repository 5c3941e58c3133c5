#pragma once

#include <string>

namespace services {

// Where the workbench keeps its files. Start-up computes every entry once,
// before serving, and nothing changes them afterwards.
struct Directories {
  std::string base;               // the installation root found at start-up
  std::string image_output;       // outputs/images
  std::string video_output;       // outputs/videos
  std::string multimodal_output;  // outputs/multimodal
  std::string page_cache;         // outputs/page_cache
  std::string ref_image_base;     // uploads/ref-images
  std::string app_update_base;    // the root the update stages below (.runtime/app-updates)
  std::string project_root;       // what stored relative task file paths resolve against
  std::string plugin_root;        // where the plugins and their interpreter are looked for
  std::string thumbnails;         // outputs/.thumbs, small versions of task pictures
};

}  // namespace services
