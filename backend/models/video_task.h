#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/models/image_task.h"
#include "backend/models/orm.h"

namespace models {

// One video generation request and its outcome.
struct VideoTask : Model {
  int64_t UserID = 0;
  std::string ModelDisplay;
  std::string ModelName;
  std::string Prompt;
  std::string AspectRatio;
  std::string Duration;
  std::string Resolution;
  std::string GenerationMode;
  std::string Status = kStatusPending;
  std::string VideoURL;
  std::string LocalPath;
  std::string Error;
  std::optional<Time> CompletedAt;
};

const Table<VideoTask>& VideoTaskTable();
nlohmann::ordered_json ToJSON(const VideoTask& task);

// At most `limit` live "success" tasks of any user with an id above
// `after_id`, in ascending id order, for walking all of them page by page.
platform::Result<std::vector<VideoTask>> FindSuccessVideoTasksAfter(Database& db, int64_t after_id,
                                                                    int64_t limit);

}  // namespace models
