/*
 * Serves task files, opens their folders and streams ZIP downloads for the task kind it is given.
 * Single-task routes look the task up by current user, kind and id, and answer 404 with the kind's
 * own wording when there is none. ServeTaskFile then follows where the file was located: on disk,
 * at a remote address or as inline bytes. Batch downloads choose the tasks first and start
 * streaming only once that has succeeded.
 */
#include "backend/handlers/task_files.h"

#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backend/handlers/failure.h"
#include "backend/handlers/image_tasks.h"
#include "backend/handlers/thumbnails.h"
#include "backend/middleware/local_user.h"
#include "backend/services/image/download_name.h"
#include "backend/services/library/task_file_delivery.h"
#include "backend/web/bind.h"
#include "backend/web/files.h"

namespace handlers {
namespace {

struct BatchTaskReq {
  std::vector<int64_t> ids;
};

// attachment with the name twice: plain ASCII for old clients, and the
// UTF-8 name percent-encoded in filename* for the rest.
std::string attachmentDisposition(std::string_view name) {
  std::string ascii;
  std::string encoded;
  // Reading the bytes as unsigned keeps those above 0x7F from becoming negative, which isalnum
  // must not be given and which would spoil the two hex digits below.
  for (unsigned char c : name) {
    if (c < 0x80) ascii += static_cast<char>(c);
    // The c < 0x80 test keeps a locale from counting a byte of a multi-byte character as a letter.
    const bool attr_char = std::isalnum(c) != 0 && c < 0x80;
    if (attr_char ||
        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      // A name such as "é-cat.png" becomes "%C3%A9-cat.png" here, one escape for each UTF-8 byte,
      // while the ASCII copy starts as "-cat.png".
      encoded += fmt::format("%{:02X}", c);
    }
  }
  // Our names hold only letters, digits, "-", "_" and "."; words of another
  // script leave separators behind, and a name left without words is named
  // after the picture.
  std::string plain;
  // Hyphens are dropped at the start, after another hyphen, and before "_" or ".". For example
  // "-a--b-.png" becomes "a-b.png".
  for (char c : ascii) {
    if (c == '_' || c == '.') {
      while (plain.ends_with('-')) plain.pop_back();
    }
    if (c == '-' && (plain.empty() || plain.ends_with('-'))) continue;
    plain += c;
  }
  // A name reduced to ".png" becomes "image.png", and "_12.png" becomes "image_12.png".
  if (plain.empty() || std::isalnum(static_cast<unsigned char>(plain.front())) == 0) {
    plain = "image" + plain;
  }
  return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", plain, encoded);
}

std::optional<services::TaskFileRecord> findTaskParam(web::Context& context,
                                                      const services::AppState& state,
                                                      services::TaskKind kind) {
  return services::FindTaskFileRecord(state, middleware::CurrentUser(context), kind,
                                      TaskIDParam(context));
}

}  // namespace

void ServeTaskFile(web::Context& context, const services::AppState& state,
                   services::TaskKind kind) {
  const services::TaskKindNames& names = services::NamesOf(kind);
  std::optional<int> width;
  // For a kind without pictures the "w" parameter is not even read, so width stays empty and the
  // thumbnail branch below cannot be taken.
  if (names.pictures && !ThumbnailWidthParam(context, width)) return;
  auto task = findTaskParam(context, state, kind);
  if (!task) {
    context.Error(404, std::string(names.task_not_found));
    return;
  }
  auto source = services::LocateTaskFile(state.dirs, *task);
  // The order of the tests does not matter, as a variant holds one alternative at a time; the last
  // else takes whatever is none of the three.
  if (const auto* local = std::get_if<services::LocalTaskFile>(&source)) {
    // A width wins over "download=1": the small version is sent and no attachment name is set.
    // Remote and inline files ignore both parameters.
    if (width) {
      ServeThumbnail(context, state, services::ThumbnailOwner::kImageTask, task->id, local->path,
                     *width);
      return;
    }
    if (names.pictures && context.request.QueryOr("download", "") == "1") {
      // The header has to be set before ServeFile produces the answer.
      context.response.headers.set(
          web::http::field::content_disposition,
          attachmentDisposition(services::ImageDownloadName(task->prompt, task->id, local->path)));
    }
    web::ServeFile(context, local->path);
  } else if (const auto* remote = std::get_if<services::RemoteTaskAddress>(&source)) {
    context.Redirect(302, remote->url);
  } else if (auto* data = std::get_if<services::InlineTaskData>(&source)) {
    context.Text(200, std::move(data->bytes), data->content_type);
  } else {
    context.Error(404, std::string(names.file_not_found));
  }
}

void OpenTaskFolder(web::Context& context, const services::AppState& state,
                    services::TaskKind kind) {
  auto task = findTaskParam(context, state, kind);
  if (!task) {
    context.Error(404, std::string(services::NamesOf(kind).task_not_found));
    return;
  }
  auto shown = services::ShowTaskFolder(state, *task);
  if (!shown.status.ok()) {
    // The folder is sent on failure too, so the page can still show its path.
    context.JSON(500, nlohmann::json{{"error", shown.status.message()}, {"folder", shown.folder}});
    return;
  }
  context.JSON(200, nlohmann::json{{"ok", true}, {"folder", shown.folder}});
}

void BatchDownloadTasks(web::Context& context, const services::AppState& state,
                        services::TaskKind kind) {
  const models::User& user = middleware::CurrentUser(context);
  auto body = web::BindJSON<BatchTaskReq>(context.request.body, {{"ids", &BatchTaskReq::ids}});
  if (!body.ok()) {
    context.Error(400, std::string(services::NamesOf(kind).select_to_download));
    return;
  }
  auto tasks = services::TasksToDownload(state, user, kind, body->ids);
  // Errors must be answered here, while a status can still be chosen; once the stream has begun
  // the reply is already a 200.
  if (!tasks.ok()) {
    AnswerFailure(context, tasks.error());
    return;
  }
  context.response.headers.set(
      web::http::field::content_disposition,
      fmt::format("attachment; filename=\"{}\"", services::TaskZipFileName(kind)));
  // The callback owns copies of the directories, user, timings and cancel handle, and takes over
  // the task list. It therefore does not rely on the handler's references or locals still being
  // alive when it runs.
  context.Stream("application/zip", [dirs = state.dirs, user, tasks = std::move(tasks).value(),
                                     timings = state.video_timings,
                                     cancel = context.request.cancel](web::ChunkSink& sink) {
    // The result of each sink.Write goes back to the ZIP writer, so the writer can learn how its
    // output fared.
    services::WriteTasksZip(
        dirs, user, tasks, [&sink](std::string_view bytes) { return sink.Write(bytes); }, timings,
        cancel);
  });
}

}  // namespace handlers
