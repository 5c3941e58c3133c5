#pragma once

#include <string>

namespace handlers {

// Working directories, written once by start-up before the first request and
// only read afterwards.
void SetImageOutputDir(std::string dir);
void SetVideoOutputDir(std::string dir);
void SetMultimodalOutputDir(std::string dir);
void SetPageCacheDir(std::string dir);
void SetRefImageBaseDir(std::string dir);

const std::string& imageOutputDir();
const std::string& videoOutputDir();
const std::string& multimodalOutputDir();
const std::string& pageCacheDir();
const std::string& refImageBaseDir();

}  // namespace handlers
