#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/models/orm.h"

namespace models {

// Task status values shared by image and video tasks.
inline constexpr const char* kStatusPending = "pending";
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusSuccess = "success";
inline constexpr const char* kStatusFailed = "failed";

// One image generation request and its outcome.
struct ImageTask : Model {
  int64_t UserID = 0;
  std::string ModelDisplay;
  std::string ModelName;
  std::string Prompt;
  std::string AspectRatio;
  std::string Resolution;
  std::string Variant;
  std::string TaskMode;
  std::string Status = kStatusPending;
  std::string ImageURL;
  std::string LocalPath;
  std::string Error;
  std::optional<Time> CompletedAt;
};

const Table<ImageTask>& ImageTaskTable();
nlohmann::ordered_json ToJSON(const ImageTask& task);

}  // namespace models
