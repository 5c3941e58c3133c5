#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/user.h"
#include "backend/models/video_task.h"
#include "backend/services/core/app_state.h"
#include "backend/services/core/outcome.h"
#include "backend/services/library/task_records.h"

namespace services {

// The body of a video generation request as the page sends it.
struct VideoGenReq {
  std::string Model;
  std::string Prompt;
  std::string AspectRatio;
  int64_t Duration = 0;
  std::string Resolution;
  std::string Variant;
  std::string GenerationMode;
  std::string FirstFrameB64;
  std::string LastFrameB64;
  std::vector<std::string> RefImagesB64;
  std::vector<std::string> RefVideos;
  std::vector<std::string> RefAudios;
};

inline constexpr const char* kVideoKeyMissing = "请先在设置中配置视频 API Key";

// Checks the request against the catalog, stores a "pending" task with the
// normalized choices and starts its runner; the new task's id.
Outcome<int64_t> CreateVideoTask(const AppState& state, const models::User& user,
                                 const VideoGenReq& body);

// The stored error as the pages show it: plugin prefixes dropped, upstream
// channel failures in one sentence.
std::string cleanVideoTaskError(std::string_view errMsg);

// One page of the user's tasks as the JSON answer of the list, kept while
// the tasks and the output folder stay as they were.
// The page is asked for as the image list's is (ListPageBounds). With
// ListRead::kKeptOnly, nothing when the page is not kept.
std::optional<std::string> VideoTaskListAnswer(const AppState& state, int64_t userID,
                                               const std::optional<std::string>& limit,
                                               const std::optional<std::string>& page,
                                               const std::string& status,
                                               ListRead how = ListRead::kReadWhenNeeded);

// The user's task as its single view shows it: the file resolved, the error
// cleaned, and the stored error text after the record's keys as "raw_error".
std::optional<nlohmann::ordered_json> ShowVideoTask(const AppState& state, int64_t userID,
                                                    int64_t id);

}  // namespace services
