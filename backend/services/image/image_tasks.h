#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/models/image_task.h"
#include "backend/models/user.h"
#include "backend/services/core/app_state.h"
#include "backend/services/core/outcome.h"
#include "backend/services/library/task_records.h"

namespace services {

// The image task API's work behind its handlers: creating a task and
// starting its runner, the polled list and single views. Deletion is the
// same for both kinds of task (task_records.h).

// The address at which the pages load a task's saved picture.
std::string ImageFileRoute(int64_t taskID);

// The stored error text as the pages show it: garbled phrases repaired, a
// technical preamble and a trailing fallback report dropped.
std::string cleanImageTaskError(std::string_view errMsg);

// The body of POST /api/image/generate.
struct ImageGenReq {
  std::string Model;
  std::string Prompt;
  std::string AspectRatio;
  std::string Resolution;
  std::string Variant;
  std::string RefImageB64;
  std::optional<std::vector<std::string>> RefImagesB64;
};

// Stores a pending task for the user and starts its runner; the task's id.
Outcome<int64_t> CreateImageTask(const AppState& state, const models::User& user,
                                 const ImageGenReq& body);

// One page of the list as the pages poll it.
struct ImageTaskPage {
  std::optional<std::string> limit;  // 50 when absent, 1..999
  std::optional<std::string> page;   // 1 when absent or not positive
  std::string status;                // empty: every status
  std::string q;                     // empty: any prompt; else prompts holding this text
  std::string model;                 // empty: any model; else this stored model_display
};

// The JSON text of the user's list page, kept while the tasks, the output
// folder's entries and its setting stay as they were. With
// ListRead::kKeptOnly, nothing when the page is not kept.
std::optional<std::string> ListImageTasks(const AppState& state, const models::User& user,
                                          const ImageTaskPage& request,
                                          ListRead how = ListRead::kReadWhenNeeded);

// The user's live task with that id; nothing when there is none (or the
// lookup fails).
std::optional<models::ImageTask> FindImageTask(const AppState& state, const models::User& user,
                                               int64_t id);

// A task as its single view shows it: the resolved file and the shown error.
nlohmann::ordered_json ShowImageTask(const AppState& state, const models::ImageTask& task);

}  // namespace services
