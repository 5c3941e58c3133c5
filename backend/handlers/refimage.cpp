/*
 * Handles the current user's reference pictures: listing, quota, categories, adding from an upload
 * or a task, editing, deleting and serving the file. Each handler passes the user's id to the
 * services, which work on a RefLibrary made from the database and the picture directory. The
 * routes that create something share answer(), which turns a RefResult into either the new record
 * or an error status. Serving and deleting also deal with thumbnails, stored under the picture's
 * id.
 */
#include "backend/handlers/refimage.h"

#include <optional>
#include <string>
#include <utility>

#include "backend/handlers/thumbnails.h"
#include "backend/middleware/local_user.h"
#include "backend/platform/json.h"
#include "backend/platform/strings.h"
#include "backend/services/reflib/reflib.h"
#include "backend/web/bind.h"
#include "backend/web/files.h"
#include "backend/web/multipart.h"

namespace handlers {
namespace {

services::RefLibrary libraryOf(const services::AppState& state) {
  return services::RefLibrary{state.db, state.dirs.ref_image_base};
}

// The switch has no default, so a compiler can warn about a kind that is not listed; the last
// return covers a value outside the enumerators. A failed download counts as 500 here, just like a
// local failure.
int statusOf(services::RefErrorKind kind) {
  switch (kind) {
    case services::RefErrorKind::kBadInput:
      return 400;
    case services::RefErrorKind::kNotFound:
      return 404;
    case services::RefErrorKind::kQuota:
      return 413;
    case services::RefErrorKind::kLocal:
    case services::RefErrorKind::kDownload:
      return 500;
  }
  return 500;
}

// The ":id" segment as a decimal number; other text is 0, which finds nothing.
int64_t idParam(const web::Context& context) {
  return platform::ParseInteger(context.request.Param("id")).value_or(0);
}

// The value is read only after ok() has been checked. T can be any type for which models::ToJSON
// has an overload, which lets the category and picture routes share this.
template <typename T>
void answer(web::Context& context, const services::RefResult<T>& result) {
  if (!result.ok()) {
    context.Error(statusOf(result.error.kind), result.error.message);
    return;
  }
  context.JSON(200, models::ToJSON(*result.value));
}

}  // namespace

void GetRefImages(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  // An absent category parameter reaches the service as an empty string, the same as "category=".
  auto images =
      services::ListRefImages(libraryOf(state), user.ID, context.request.QueryOr("category", ""));
  // Starting from an explicit array makes an empty library answer "images": [] and not null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& image : images) list.push_back(models::ToJSON(image));
  nlohmann::ordered_json out;
  out["images"] = std::move(list);
  context.JSON(200, out);
}

void GetRefQuota(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  const int64_t used = services::userRefUsed(state.db, user.ID);
  // used and quota are byte counts. The quota_mb text is a literal, so it does not follow a change
  // of kRefQuotaBytes and has to be changed along with it.
  context.JSON(200, nlohmann::json{{"used", used},
                                   {"quota", services::kRefQuotaBytes},
                                   {"used_mb", services::RefMegabytes(used)},
                                   {"quota_mb", "150"}});
}

void GetRefCategories(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& category : services::ListRefCategories(libraryOf(state), user.ID)) {
    list.push_back(models::ToJSON(category));
  }
  nlohmann::ordered_json out;
  out["categories"] = std::move(list);
  context.JSON(200, out);
}

void CreateRefCategory(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  struct CategoryReq {
    std::string Name;
  };
  auto body =
      web::BindJSON<CategoryReq>(context.request.body, {{"name", &CategoryReq::Name, true}});
  // Whatever made the binding fail, the client gets this one message about the name, not the
  // binder's own text.
  if (!body.ok()) {
    context.Error(400, "分类名称不能为空");
    return;
  }
  answer(context, services::CreateRefCategory(libraryOf(state), user.ID, body->Name));
}

void UploadRefImageToLibrary(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  auto form = web::ParseMultipartView(context.request.Header("Content-Type"), context.request.body);
  // A body that is not readable as multipart and a form without an "image" file both leave file
  // null and get the same 400. The pointer comes from form, so form must stay alive until the
  // upload has been built.
  const web::FormPartView* file = form.ok() ? form->File("image") : nullptr;
  if (file == nullptr) {
    context.Error(400, "请选择图片");
    return;
  }
  // The picture's bytes are copied into a string of their own here, so a large upload is briefly
  // in memory twice.
  services::RefUpload upload{.filename = file->filename,
                             .data = std::string(file->data),
                             .name = form->Value("name").value_or(""),
                             .category = form->Value("category").value_or("")};
  answer(context, services::UploadRefImageToLibrary(libraryOf(state), user.ID, upload));
}

void AddRefImageFromTask(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  struct FromTaskReq {
    int64_t TaskID = 0;
    std::string Category;
    std::string Name;
  };
  auto body =
      web::BindJSON<FromTaskReq>(context.request.body, {{"task_id", &FromTaskReq::TaskID, true},
                                                        {"category", &FromTaskReq::Category},
                                                        {"name", &FromTaskReq::Name}});
  // TaskID starts at 0, so a body that leaves it at 0 is refused together with negative ids.
  if (!body.ok() || body->TaskID <= 0) {
    context.Error(400, "参数错误");
    return;
  }
  // The user's proxy address goes along with the name and category, while the directories are
  // passed separately because the picture belongs to a task and not to the library.
  const services::RefFromTask request{
      .name = body->Name, .category = body->Category, .proxy_url = user.ProxyURL};
  answer(context, services::AddRefImageFromUserTask(libraryOf(state), state.dirs, user.ID,
                                                    body->TaskID, request));
}

void UpdateRefImage(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  // A body that does not read is no error: whatever members can be read are
  // used, none for a body that is not JSON or is nested too deeply.
  std::string name;
  std::string category;
  auto parsed = platform::ParseOutsideJSON(context.request.body);
  const nlohmann::json body = parsed.ok() ? std::move(*parsed) : nlohmann::json();
  if (body.is_object()) {
    // A member of another type is skipped, not converted: {"name": "cat", "category": 5} gives the
    // name "cat" and an empty category. The is_object() test comes first because find() by key is
    // meant for objects.
    if (auto it = body.find("name"); it != body.end() && it->is_string()) name = *it;
    if (auto it = body.find("category"); it != body.end() && it->is_string()) category = *it;
  }
  // Both strings are passed even when the body lacked them, so the service cannot tell a missing
  // member from an empty one.
  auto updated =
      services::UpdateRefImage(libraryOf(state), user.ID, idParam(context), name, category);
  if (!updated) {
    context.Error(404, "图片不存在");
    return;
  }
  context.JSON(200, models::ToJSON(*updated));
}

void DeleteRefImage(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  const int64_t id = idParam(context);
  if (!services::DeleteRefImage(libraryOf(state), user.ID, id)) {
    context.Error(404, "图片不存在");
    return;
  }
  // Thumbnails go only after the record was deleted, so a request for an id the user does not have
  // leaves them alone. The owner kind and id must match those ServeRefImageFile passes to
  // ServeThumbnail, or the small versions would stay behind.
  services::RemoveThumbnails(state.dirs, services::ThumbnailOwner::kReferenceImage, id);
  context.JSON(200, nlohmann::json{{"ok", true}});
}

void ServeRefImageFile(web::Context& context, const services::AppState& state) {
  std::optional<int> width;
  // False means the 400 has already been written, so nothing more may be answered. The check comes
  // before the lookup, which means a bad width gives 400 even for an unknown picture.
  if (!ThumbnailWidthParam(context, width)) return;
  const models::User& user = middleware::CurrentUser(context);
  const auto library = libraryOf(state);
  auto image = services::FindRefImage(library, user.ID, idParam(context));
  if (!image) {
    context.Error(404, "图片不存在");
    return;
  }
  // The record can exist while its file does not, so this 404 has a message of its own.
  auto path = services::resolveRefImagePath(library, &*image);
  if (!path) {
    context.Error(404, "图片文件不存在");
    return;
  }
  if (width) {
    ServeThumbnail(context, state, services::ThumbnailOwner::kReferenceImage, image->ID, *path,
                   *width);
    return;
  }
  web::ServeFile(context, *path);
}

}  // namespace handlers
