#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/user.h"
#include "backend/platform/file_revealer.h"
#include "backend/platform/result.h"

// The assistant's produced pictures on disk: saved under the assistant's
// output folder and served below kMultimodalURLPrefix.
namespace services {

inline constexpr std::string_view kMultimodalURLPrefix = "/generated/multimodal/";

// The folder to save into: the configured one, or ../outputs/multimodal
// (from the working directory) when none is configured.
std::string MultimodalFolder(std::string_view configured);

// Saves every value that can be saved and gives its local address in its
// place; a value that cannot be saved is kept as it came, an empty one is
// dropped. Never fails as a whole.
std::vector<std::string> localizeGeneratedImages(std::string_view outputDir,
                                                 const models::User& user,
                                                 const std::vector<std::string>& values);

// Saves one data URL or web address as "mm_<nanoseconds>_<user id>.png" and
// returns its local address; a local address comes back unchanged and a
// blank value gives "". The file is written beside its final name and renamed
// into place, so no half-written picture is ever served.
platform::Result<std::string> saveMultimodalImage(std::string_view outputDir,
                                                  const models::User& user, std::string_view value);

// Why a folder could not be opened.
enum class OpenFolderFailure {
  kNone,
  kOutsidePrefix,  // not a local address of the assistant
  kBadName,        // no usable file name, or a name that leaves the folder
  kResolvePath,
  kResolveFolder,
  kMissing,
  kRevealFailed,
};

struct OpenFolderOutcome {
  OpenFolderFailure failure = OpenFolderFailure::kNone;
  std::string message;  // the user's text for a failure
  std::string folder;   // the absolute output folder, once known
};

// Opens the folder of one of the assistant's saved pictures, named by its
// local address, in the file manager. Only files directly in the output
// folder qualify.
OpenFolderOutcome OpenMultimodalFolder(std::string_view outputDir, std::string_view path,
                                       const platform::FileRevealer& revealer);

}  // namespace services
