/*
 * Turns image generation requests into stored tasks and reads those tasks back as JSON for their
 * owner. Creation stores a pending row first, then builds the run request around that row's ID and
 * hands both to the task runner, so the caller gets an ID without waiting for the picture. Listing
 * goes through a kept-answer helper that is given a database reader and a per-row formatter, while
 * a single task is looked up and formatted directly. Both views pass the stored error through the
 * same cleanup, which changes only what is shown and not the row.
 */
#include "backend/services/image/image_tasks.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "backend/models/paging.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/image_naming.h"
#include "backend/services/image/image_runner.h"
#include "backend/services/library/task_files.h"
#include "backend/services/library/task_records.h"

namespace services {
namespace {

// Matching is by exact bytes: `garbled` is searched for as it stands and `proper` takes its place.
struct GarbledPhrase {
  std::string_view garbled;
  std::string_view proper;
};

// Four phrases that older versions stored with their UTF-8 bytes read as GBK
// (some twice over), and the wording they stand for.
constexpr std::array<GarbledPhrase, 4> kGarbledPhrases = {{
    {"\u5A11\u64B3\uFE65\u9416\u5241\u6362\u6D63\u54E5\u7BB9\u95BF\u6D98\u672C\u9852\u6EC8\u5D37"
     "\u928A\u3125\u6BB0\u95B8\u65BB\u5291\u9363\u54E5\u62E0?",
     "\u4E0A\u6E38\u4E34\u65F6\u4E0D\u53EF\u7528\uFF0C\u6B63\u5728\u91CD\u8BD5 "},
    {"\u9420\u56EC\u6531\u942A\u7248\u5F84\u6748\uE0A5\u0415", "\u8BF7\u6C42\u5931\u8D25"},
    {"\u7487\u8BF2\u5F47\u5A34\u4F78\u7D21\u935D\u5D85\u7C32\u6FB6\u8FAB\u89E6",
     "\u8BFB\u53D6\u6D41\u5F0F\u54CD\u5E94\u5931\u8D25"},
    {"\u5A11\u64B3\uE0C8\u5A34\u56E8\u5F84\u6748\uE0A5\u0415",
     "\u56FE\u7247\u4E0B\u8F7D\u5931\u8D25"},
}};

// Order matters: cleanImageTaskError cuts at the first entry of this array found past position 0,
// even if another entry stands earlier in the text.
constexpr std::array<std::string_view, 5> kPreambleMarkers = {
    "Upstream is temporarily unavailable", "No available channel", "No active tokens",
    "model gpt-image-", "API error"};

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty pattern matches at every position and the
// loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// A list entry: the record's JSON without "DeletedAt", with the file
// endpoint instead of the stored address.
nlohmann::ordered_json summary(const models::ImageTask& task, const std::string& local_path) {
  // Stays empty unless the task succeeded and has a local path, so a list entry offers the file
  // route only when there is a file to name.
  std::string image_url;
  if (task.Status == models::kStatusSuccess && !local_path.empty()) {
    image_url = ImageFileRoute(task.ID);
  }
  nlohmann::ordered_json out = models::ToJSON(task);
  out.erase("DeletedAt");
  out["image_url"] = image_url;
  return ShownTask(std::move(out), local_path, cleanImageTaskError(task.Error), task.Error);
}

}  // namespace

std::string ImageFileRoute(int64_t taskID) { return TaskFileRoute(TaskKind::kImage, taskID); }

// Repairs garbled phrases, then drops whatever precedes a known marker, then the fallback report
// at the end. "HTTP 500: API error (500)" has "API error" at position 10 and becomes "API error
// (500)". A marker at position 0 cuts nothing and the loop tries the next one; text without
// markers keeps its beginning.
std::string cleanImageTaskError(std::string_view errMsg) {
  std::string text(errMsg);
  for (const auto& phrase : kGarbledPhrases) replaceAll(text, phrase.garbled, phrase.proper);
  for (std::string_view marker : kPreambleMarkers) {
    size_t pos = text.find(marker);
    if (pos != std::string::npos && pos > 0) {
      text.erase(0, pos);
      break;
    }
  }
  // A report at position 0 is kept, since cutting there would leave an empty message.
  size_t report = text.find("; same-model fallback failed:");
  if (report != std::string::npos && report > 0) text.resize(report);
  return text;
}

Outcome<int64_t> CreateImageTask(const AppState& state, const models::User& user,
                                 const ImageGenReq& body) {
  // Either form of reference counts; a list that is present but empty does not.
  const bool has_reference =
      !body.RefImageB64.empty() || (body.RefImagesB64 && !body.RefImagesB64->empty());
  models::ImageTask task;
  task.UserID = user.ID;
  task.ModelDisplay = TaskModelDisplay(TaskKind::kImage, body.Model);
  task.ModelName = BuildImageModelID(body.Model, body.AspectRatio, body.Resolution, body.Variant);
  task.Prompt = body.Prompt;
  task.AspectRatio = body.AspectRatio;
  task.Resolution = body.Resolution;
  task.Variant = body.Variant;
  task.TaskMode = has_reference ? "image2image" : "text2image";
  // Must come before the request is built: the run settings and the returned value use task.ID,
  // and a failed store ends here with nothing started.
  auto stored = StorePendingTask(state, models::ImageTaskTable(), task);
  if (!stored.ok()) return stored.error();

  ImageGenRequest req;
  req.Prompt = body.Prompt;
  req.BaseModel = body.Model;
  req.AspectRatio = body.AspectRatio;
  req.Resolution = body.Resolution;
  req.Variant = body.Variant;
  req.RefImageB64 = body.RefImageB64;
  if (body.RefImagesB64) req.RefImagesB64 = *body.RefImagesB64;
  FillRunSettings(req, TaskKind::kImage, user, state.dirs.image_output, task.ID);
  // Copied now because `task` is moved into the runner call below.
  const int64_t id = task.ID;
  // A task the runner refuses has already ended "failed"; the page finds it
  // in the list with its reason, as any other failed task.
  StartImageTask(*state.runner, state.db, std::move(task), std::move(req),
                 DefaultImageRunnerHooks(state.retry_wait, state.dirs.plugin_root));
  return id;
}

std::optional<std::string> ListImageTasks(const AppState& state, const models::User& user,
                                          const ImageTaskPage& request, ListRead how) {
  const auto [limit, page] = ListPageBounds(request.limit, request.page);

  const models::ImageTaskListQuery query{.user_id = user.ID,
                                         .status = request.status,
                                         .limit = limit,
                                         .offset = models::PageOffset(page, limit),
                                         .prompt_text = request.q,
                                         .model_display = request.model};
  // Without search text the count and the rows are two queries, and a failed count shows as 0
  // while the rows are still returned. A search delivers both at once, and its error travels in
  // `tasks`.
  auto read = [&]() {
    TaskListRows<models::ImageTask> rows;
    if (query.prompt_text.empty()) {
      rows.total = models::CountImageTasks(state.db, query).value_or(0);
      rows.tasks = models::ListImageTasks(state.db, query);
    } else if (auto found = models::SearchImageTasks(state.db, query); found.ok()) {
      rows.total = found->total;
      rows.tasks = std::move(found->tasks);
    } else {
      rows.tasks = found.error();
    }
    return rows;
  };
  // Searches are kept under their own keys.
  const TaskListPage list_page{
      .user_id = user.ID,
      .page = page,
      .limit = limit,
      .filters = fmt::format("{}:{}|{}:{}|{}:{}", request.status.size(), request.status,
                             request.q.size(), request.q, request.model.size(), request.model)};
  // Each filter in the key carries its length, so a separator typed by the user cannot make two
  // searches look alike: text "a|1:b" with no model gives "0:|5:a|1:b|0:", while text "a" with
  // model "b" gives "0:|1:a|1:b".
  return KeptTaskListAnswer<models::ImageTask>(state, TaskKind::kImage, list_page, read, summary,
                                               how);
}

// The lookup takes the user's ID as well as the task's. A failed query and a missing task both
// come back as nullopt, so callers can't tell them apart.
std::optional<models::ImageTask> FindImageTask(const AppState& state, const models::User& user,
                                               int64_t id) {
  auto task = models::FindUserImageTask(state.db, user.ID, id);
  if (!task.ok()) return std::nullopt;
  return *task;
}

// Unlike a list entry, this keeps the record's own image address and does not remove "DeletedAt".
nlohmann::ordered_json ShowImageTask(const AppState& state, const models::ImageTask& task) {
  return ShownTask(models::ToJSON(task), resolveImageTaskLocalPath(state.dirs, task),
                   cleanImageTaskError(task.Error), task.Error);
}

}  // namespace services
