#include "backend/handlers/image_files.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/handlers/failure.h"
#include "backend/handlers/image_tasks.h"
#include "backend/handlers/thumbnails.h"
#include "backend/middleware/local_user.h"
#include "backend/platform/strings.h"
#include "backend/services/image/image_files.h"
#include "backend/web/bind.h"
#include "backend/web/files.h"

namespace handlers {
namespace {

struct BatchImageTaskReq {
  std::vector<int64_t> ids;
};

// attachment with the name twice: plain ASCII for old clients, and the
// UTF-8 name percent-encoded in filename* for the rest.
std::string attachmentDisposition(std::string_view name) {
  std::string ascii;
  std::string encoded;
  for (unsigned char c : name) {
    if (c < 0x80) ascii += static_cast<char>(c);
    const bool attr_char = std::isalnum(c) != 0 && c < 0x80;
    if (attr_char ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  // Our names hold only letters, digits, "-", "_" and "."; words of another
  // script leave separators behind, and a name left without words is named
  // after the picture.
  std::string plain;
  for (char c : ascii) {
    if (c == '_' || c == '.') {
      while (plain.ends_with('-')) plain.pop_back();
    }
    if (c == '-' && (plain.empty() || plain.ends_with('-'))) continue;
    plain += c;
  }
  if (plain.empty() || std::isalnum(static_cast<unsigned char>(plain.front())) == 0) {
    plain = "image" + plain;
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain, encoded);
}

}  // namespace

void ServeImageFile(web::Context& context, const services::AppState& state) {
  std::optional<int> width;
  if (!ThumbnailWidthParam(context, width)) return;
  auto task = FindImageTaskParam(context, state);
  if (!task) {
    context.Error(404, "image task not found");
    return;
  }
  auto source = services::LocateImageFile(state.dirs, *task);
  if (const auto* local = std::get_if<services::LocalImageFile>(&source)) {
    if (width) {
      ServeThumbnail(context, state, services::ThumbnailOwner::kImageTask, task->ID, local->path,
                     *width);
      return;
    }
    if (context.request.QueryOr("download", "") == "1") {
      context.response.headers.set(
          web::http::field::content_disposition,
          attachmentDisposition(services::ImageDownloadName(*task, local->path)));
    }
    web::ServeFile(context, local->path);
  } else if (const auto* remote = std::get_if<services::RemoteImageAddress>(&source)) {
    context.Redirect(302, remote->url);
  } else if (auto* data = std::get_if<services::InlineImageData>(&source)) {
    context.Text(200, std::move(data->bytes), data->content_type);
  } else {
    context.Error(404, "image URL not found");
  }
}

void OpenImageTaskFolder(web::Context& context, const services::AppState& state) {
  auto task = FindImageTaskParam(context, state);
  if (!task) {
    context.Error(404, "image task not found");
    return;
  }
  auto shown = services::OpenImageTaskFolder(state, *task);
  if (!shown.status.ok()) {
    context.JSON(500, nlohmann::json{{"error", shown.status.message()}, {"folder", shown.folder}});
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}, {"folder", shown.folder}});
}

void BatchDownloadImageTasks(web::Context& context, const services::AppState& state) {
  const models::User& user = middleware::CurrentUser(context);
  auto body =
      web::BindJSON<BatchImageTaskReq>(context.request.body, {{"ids", &BatchImageTaskReq::ids}});
  if (!body.ok()) {
    context.Error(400, "请选择要下载的图片");
    return;
  }
  auto tasks = services::ImageTasksToDownload(state, user, body->ids);
  if (!tasks.ok()) {
    AnswerFailure(context, tasks.error());
    return;
  }
  context.response.headers.set(
      web::http::field::content_disposition,
      fmt::format("attachment; filename=\"{}\"", services::ImageZipFileName()));
  context.Stream("application/zip", [dirs = state.dirs, user, tasks = std::move(tasks).value(),
                                     cancel = context.request.cancel](web::ChunkSink& sink) {
    services::WriteImageTasksZip(
        dirs, user, tasks, [&sink](std::string_view bytes) { return sink.Write(bytes); }, cancel);
  });
}

}  // namespace handlers
