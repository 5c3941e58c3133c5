#include "backend/handlers/image_tasks.h"

#include <array>
#include <filesystem>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "backend/handlers/paths.h"
#include "backend/handlers/task_files.h"
#include "backend/middleware/local_user.h"
#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/models/paging.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/filesystem.h"
#include "backend/platform/strings.h"
#include "backend/services/image/answer_cache.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "backend/services/catalog/image_naming.h"
#include "backend/services/image/image_result.h"
#include "backend/services/image/image_runner.h"
#include "backend/web/bind.h"
#include "backend/web/multipart.h"

namespace handlers {
namespace {

struct ImageGenReq {
  std::string Model;
  std::string Prompt;
  std::string AspectRatio;
  std::string Resolution;
  std::string Variant;
  std::string RefImageB64;
  std::optional<std::vector<std::string>> RefImagesB64;
};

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
    {"\u5A11\u64B3\uE0C8\u5A34\u56E8\u5F84\u6748\uE0A5\u0415", "\u56FE\u7247\u4E0B\u8F7D\u5931\u8D25"},
}};

constexpr std::array<std::string_view, 5> kPreambleMarkers = {
    "Upstream is temporarily unavailable", "No available channel", "No active tokens",
    "model gpt-image-", "API error"};

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

int64_t IntegerOr(const std::optional<std::string>& text, int64_t fallback) {
  if (!text) return fallback;
  return platform::ParseInteger(*text).value_or(0);
}

// Removes a task's file when it can be found inside the output directory;
// a failure to remove is ignored.
void RemoveTaskFile(const models::ImageTask& task) {
  auto path = safeImageLocalPath(task.LocalPath);
  if (!path) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
}

// A list entry: the record's JSON without "DeletedAt", with the file
// endpoint instead of the stored address, the resolved path and the shown error.
nlohmann::ordered_json Summary(const models::ImageTask& task, const std::string& local_path) {
  std::string image_url;
  if (task.Status == models::kStatusSuccess && !local_path.empty()) {
    image_url = "/api/image/file/" + std::to_string(task.ID);
  }
  nlohmann::ordered_json out = models::ToJSON(task);
  out.erase("DeletedAt");
  out["image_url"] = image_url;
  out["local_path"] = local_path;
  out["error"] = cleanImageTaskError(task.Error);
  return out;
}

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

services::AnswerCache& ListAnswers() {
  static services::AnswerCache answers(16 << 20);
  return answers;
}

// The state a list answer is made from, or nothing when it cannot be named
// (then the answer is made afresh and not kept).
std::optional<std::string> ListStamp(const std::string& output_dir) {
  auto tasks = models::DB->ChangeStamp();
  if (!tasks.ok()) return std::nullopt;
  auto folder = platform::SettledFolderStamp(output_dir);
  if (!folder) return std::nullopt;
  return *tasks + "|" + *folder + "|" + output_dir + "|" + imageOutputDir();
}

}  // namespace

std::string cleanImageTaskError(std::string_view errMsg) {
  std::string text(errMsg);
  for (const auto& phrase : kGarbledPhrases) ReplaceAll(text, phrase.garbled, phrase.proper);
  for (std::string_view marker : kPreambleMarkers) {
    size_t pos = text.find(marker);
    if (pos != std::string::npos && pos > 0) {
      text.erase(0, pos);
      break;
    }
  }
  size_t report = text.find("; same-model fallback failed:");
  if (report != std::string::npos && report > 0) text.resize(report);
  return text;
}

int64_t TaskIDParam(const web::Context& context) {
  return platform::ParseInteger(context.request.Param("id")).value_or(0);
}

std::optional<models::ImageTask> FindImageTaskParam(web::Context& context) {
  const models::User& user = middleware::CurrentUser(context);
  auto task = models::FindUserImageTask(*models::DB, user.ID, TaskIDParam(context));
  if (!task.ok()) return std::nullopt;
  return *task;
}

void CreateImageTask(web::Context& context) {
  const models::User& user = middleware::CurrentUser(context);
  if (user.APIKey.empty()) {
    context.Error(400, "请先在设置中配置 API Key");
    return;
  }
  auto body = web::BindJSON<ImageGenReq>(context.request.body,
                                         {
                                             {"model", &ImageGenReq::Model, true},
                                             {"prompt", &ImageGenReq::Prompt, true},
                                             {"aspect_ratio", &ImageGenReq::AspectRatio},
                                             {"resolution", &ImageGenReq::Resolution},
                                             {"variant", &ImageGenReq::Variant},
                                             {"ref_image_b64", &ImageGenReq::RefImageB64},
                                             {"ref_images_b64", &ImageGenReq::RefImagesB64},
                                         });
  if (!body.ok()) {
    context.Error(400, "参数错误: " + body.message());
    return;
  }

  std::string display = body->Model;
  if (const nlohmann::json* family = services::FindImageModelConfig(body->Model)) {
    auto name = family->find("display_name");
    if (name != family->end() && name->is_string()) display = name->get<std::string>();
  }
  const bool has_reference =
      !body->RefImageB64.empty() || (body->RefImagesB64 && !body->RefImagesB64->empty());

  models::ImageTask task;
  task.UserID = user.ID;
  task.ModelDisplay = display;
  task.ModelName =
      services::BuildImageModelID(body->Model, body->AspectRatio, body->Resolution, body->Variant);
  task.Prompt = body->Prompt;
  task.AspectRatio = body->AspectRatio;
  task.Resolution = body->Resolution;
  task.Variant = body->Variant;
  task.TaskMode = has_reference ? "image2image" : "text2image";
  task.Status = models::kStatusPending;
  if (!models::Create(*models::DB, models::ImageTaskTable(), task).ok()) {
    context.Error(500, "创建任务失败");
    return;
  }

  services::ImageGenRequest req;
  req.Prompt = body->Prompt;
  req.BaseModel = body->Model;
  req.AspectRatio = body->AspectRatio;
  req.Resolution = body->Resolution;
  req.Variant = body->Variant;
  req.APIKey = user.APIKey;
  req.BaseURL = user.BaseURL;
  req.ProxyURL = user.ProxyURL;
  req.RefImageB64 = body->RefImageB64;
  if (body->RefImagesB64) req.RefImagesB64 = *body->RefImagesB64;
  req.OutputDir = imageOutputDir();
  req.TaskID = static_cast<uint64_t>(task.ID);
  req.Timeout = user.Timeout;
  const int64_t id = task.ID;
  services::StartImageTask(std::move(task), std::move(req));
  context.JSON(200, nlohmann::json{{"ok", true}, {"task_id", id}});
}

void GetImageTasks(web::Context& context) {
  const models::User& user = middleware::CurrentUser(context);
  int64_t limit = IntegerOr(context.request.Query("limit"), 50);
  int64_t page = IntegerOr(context.request.Query("page"), 1);
  if (limit <= 0) limit = 50;
  if (limit > 999) limit = 999;
  if (page <= 0) page = 1;
  const std::string status = context.request.QueryOr("status", "");

  // The pages poll this list; an answer is made again only when the tasks,
  // the output folder's entries or its setting changed since it was made.
  const std::string output_dir = imageTaskOutputDir();
  const std::optional<std::string> stamp = ListStamp(output_dir);
  const std::string key = fmt::format("{}|{}|{}|{}", user.ID, limit, page, status);
  if (stamp) {
    if (auto kept = ListAnswers().Get(*stamp, key)) {
      context.Text(200, *kept, kJSONType);
      return;
    }
  }

  const models::ImageTaskListQuery query{user.ID, status, limit, models::PageOffset(page, limit)};
  const int64_t total = models::CountImageTasks(*models::DB, query).value_or(0);
  auto tasks = models::ListImageTasks(*models::DB, query);
  nlohmann::ordered_json summaries = nlohmann::ordered_json::array();
  // A kept answer may only depend on entries directly in the output folder,
  // which its stamp covers: a page with a stored path pointing anywhere else
  // (whether that file exists or not) is made afresh every time.
  bool keep = stamp.has_value() && tasks.ok();
  if (tasks.ok()) {
    for (const auto& task : *tasks) {
      if (keep && !platform::TrimSpace(task.LocalPath).empty()) {
        const std::string stored = resolveGeneratedOutputPath(task.LocalPath, output_dir);
        keep = !stored.empty() && platform::ParentDir(stored) == output_dir;
      }
      summaries.push_back(Summary(task, resolveImageTaskLocalPath(task, output_dir)));
    }
  }
  nlohmann::ordered_json answer;
  answer["page"] = page;
  answer["page_size"] = limit;
  answer["tasks"] = std::move(summaries);
  answer["total"] = total;
  std::string body = web::DumpJSON(answer);
  if (keep) ListAnswers().Put(*stamp, key, body);
  context.Text(200, std::move(body), kJSONType);
}

void GetImageTask(web::Context& context) {
  auto task = FindImageTaskParam(context);
  if (!task) {
    context.Error(404, "image task not found");
    return;
  }
  models::ImageTask shown = std::move(*task);
  shown.LocalPath = resolveImageTaskLocalPath(shown);
  shown.Error = cleanImageTaskError(shown.Error);
  context.JSON(200, models::ToJSON(shown));
}

void DeleteImageTask(web::Context& context) {
  auto task = FindImageTaskParam(context);
  if (!task) {
    context.Error(404, "image task not found");
    return;
  }
  RemoveTaskFile(*task);
  (void)models::SoftDeleteUserImageTasks(*models::DB, task->UserID, {task->ID});
  context.JSON(200, nlohmann::json{{"ok", true}});
}

void BatchDeleteImageTasks(web::Context& context) {
  const models::User& user = middleware::CurrentUser(context);
  struct BatchReq {
    std::vector<int64_t> IDs;
  };
  auto body = web::BindJSON<BatchReq>(context.request.body, {{"ids", &BatchReq::IDs}});
  if (!body.ok() || body->IDs.empty()) {
    context.Error(400, "请选择要删除的记录");
    return;
  }
  for (int64_t id : body->IDs) {
    if (id < 0) {
      context.Error(400, "请选择要删除的记录");
      return;
    }
  }
  if (body->IDs.size() > 200) {
    context.Error(400, "delete up to 200 records at once");
    return;
  }
  auto found = models::FindUserImageTasksByIDs(*models::DB, user.ID, body->IDs);
  const std::vector<models::ImageTask> tasks = found.ok() ? *found : std::vector<models::ImageTask>{};
  for (const auto& task : tasks) RemoveTaskFile(task);
  (void)models::SoftDeleteUserImageTasks(*models::DB, user.ID, body->IDs);
  context.JSON(200, nlohmann::json{{"ok", true}, {"deleted", tasks.size()}});
}

void ClearFailedImageTasks(web::Context& context) {
  const models::User& user = middleware::CurrentUser(context);
  auto found = models::FindUserImageTasksByStatus(*models::DB, user.ID, models::kStatusFailed);
  const std::vector<models::ImageTask> tasks = found.ok() ? *found : std::vector<models::ImageTask>{};
  for (const auto& task : tasks) RemoveTaskFile(task);
  (void)models::SoftDeleteUserImageTasksByStatus(*models::DB, user.ID, models::kStatusFailed);
  context.JSON(200, nlohmann::json{{"ok", true}, {"deleted", tasks.size()}});
}

void UploadRefImage(web::Context& context) {
  auto form = web::ParseMultipart(context.request.Header("Content-Type"), context.request.body);
  const web::FormPart* file = form.ok() ? form->File("image") : nullptr;
  if (file == nullptr) {
    context.Error(400, "请选择图片");
    return;
  }
  auto data_url = services::ImageBytesToBase64(file->data);
  if (!data_url.ok()) {
    context.Error(400, "图片处理失败");
    return;
  }
  context.JSON(200, nlohmann::json{{"b64", *data_url}});
}

}  // namespace handlers
