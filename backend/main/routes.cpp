/*
 * Turns two tables, one of page files and one of API handlers, into the router the server runs.
 * BuildRouter installs the origin layer first, then the static trees, the redirect and the pages,
 * and last the /api group, whose handlers run behind the local-user middleware. Pages and static
 * files need no user and no database. Each route also carries a choice of thread: files and the
 * flagged API routes run on the I/O thread, the other API routes do not. Handlers share the one
 * AppState by reference.
 */
#include <string>
#include <vector>

#include "backend/handlers/app_update.h"
#include "backend/handlers/image_files.h"
#include "backend/handlers/image_tasks.h"
#include "backend/handlers/model_lists.h"
#include "backend/handlers/multimodal.h"
#include "backend/handlers/pagecache.h"
#include "backend/handlers/profile.h"
#include "backend/handlers/prompt.h"
#include "backend/handlers/refimage.h"
#include "backend/handlers/video_files.h"
#include "backend/handlers/video_tasks.h"
#include "backend/main/startup.h"
#include "backend/middleware/local_user.h"
#include "backend/web/cors.h"
#include "backend/web/files.h"

namespace app {
namespace {

namespace http = boost::beast::http;

// Pairs a URL path with a file name that BuildRouter appends to paths.Pages(), so `file` holds no
// directory.
struct PageRoute {
  const char* path;
  const char* file;
};

// The workbench pages, each one file under frontend/pages.
const std::vector<PageRoute> kPages = {
    {"/dashboard", "dashboard.html"},
    {"/image", "image.html"},
    {"/ecommerce-image", "ecommerce-image.html"},
    {"/emergency-image", "emergency-image.html"},
    {"/video", "video.html"},
    {"/gpt", "gpt.html"},
    {"/tasks", "tasks.html"},
    {"/settings", "settings.html"},
    {"/updates", "updates.html"},
    {"/reflib", "reflib.html"},
};

// A handler that works on the application's shared state.
using StateHandler = void (*)(web::Context&, const services::AppState&);

// One row of the API table, which BuildRouter turns into one route of the /api group. The handler
// is a plain function pointer, so a lambda with captures cannot be listed here.
struct ApiRoute {
  http::verb method;
  const char* path;  // below /api
  StateHandler handler;
  // Set for handlers that answer from memory (or hand the request to a
  // worker when they cannot): they run on the I/O thread.
  bool answers_from_memory = false;
};

// The JSON API in registration order. Every route runs UseLocalUser first.
std::vector<ApiRoute> apiRoutes() {
  // A row without a fourth value keeps answers_from_memory false, so a handler that may block is
  // right by default and only quick ones need the flag. POST /page-cache/assets also fits the
  // pattern /page-cache/:page registered just before it, so a change to either has to keep in mind
  // how the router ranks a fixed segment against a parameter.
  return {
      {http::verb::get, "/profile", handlers::GetProfile, true},
      {http::verb::put, "/profile", handlers::UpdateProfile},
      {http::verb::get, "/app-update/check", handlers::GetAppUpdate},
      {http::verb::post, "/app-update/install", handlers::InstallAppUpdate},
      {http::verb::get, "/app-update/last-log", handlers::GetAppUpdateLog},
      {http::verb::get, "/models/image", handlers::GetImageModels, true},
      {http::verb::get, "/models/remote", handlers::GetRemoteModels},
      {http::verb::get, "/models/remote-video", handlers::GetRemoteVideoModels},
      {http::verb::post, "/connection/test", handlers::TestAPIConnection},
      {http::verb::post, "/image/generate", handlers::CreateImageTask},
      {http::verb::get, "/image/tasks", handlers::GetImageTasks, true},
      {http::verb::post, "/image/batch-delete", handlers::BatchDeleteImageTasks},
      {http::verb::post, "/image/clear-failed", handlers::ClearFailedImageTasks},
      {http::verb::post, "/image/batch-download", handlers::BatchDownloadImageTasks},
      {http::verb::get, "/image/tasks/:id", handlers::GetImageTask},
      {http::verb::get, "/image/file/:id", handlers::ServeImageFile},
      {http::verb::post, "/image/tasks/:id/open-folder", handlers::OpenImageTaskFolder},
      {http::verb::delete_, "/image/tasks/:id", handlers::DeleteImageTask},
      {http::verb::post, "/upload/image", handlers::UploadRefImage},
      {http::verb::get, "/page-cache/:page", handlers::GetPageCache},
      {http::verb::post, "/page-cache/:page", handlers::SavePageCache},
      {http::verb::post, "/page-cache/assets", handlers::SavePageCacheAsset},
      {http::verb::post, "/prompt/infer", handlers::InferPrompt},
      {http::verb::get, "/multimodal/model", handlers::GetMultimodalModel, true},
      {http::verb::get, "/multimodal/conversations", handlers::GetMultimodalConversations},
      {http::verb::post, "/multimodal/conversations", handlers::CreateMultimodalConversation},
      {http::verb::get, "/multimodal/conversations/:id/messages", handlers::GetMultimodalMessages},
      {http::verb::post, "/multimodal/conversations/:id/messages", handlers::SendMultimodalMessage},
      {http::verb::delete_, "/multimodal/conversations/:id",
       handlers::DeleteMultimodalConversation},
      {http::verb::post, "/multimodal/open-folder", handlers::OpenMultimodalFolder},
      {http::verb::get, "/models/video", handlers::GetVideoModels, true},
      {http::verb::post, "/video/generate", handlers::CreateVideoTask},
      {http::verb::get, "/video/tasks", handlers::GetVideoTasks, true},
      {http::verb::post, "/video/batch-delete", handlers::BatchDeleteVideoTasks},
      {http::verb::post, "/video/clear-failed", handlers::ClearFailedVideoTasks},
      {http::verb::post, "/video/batch-download", handlers::BatchDownloadVideoTasks},
      {http::verb::get, "/video/tasks/:id", handlers::GetVideoTask},
      {http::verb::get, "/video/file/:id", handlers::ServeVideoFile},
      {http::verb::post, "/video/tasks/:id/open-folder", handlers::OpenVideoTaskFolder},
      {http::verb::delete_, "/video/tasks/:id", handlers::DeleteVideoTask},
      {http::verb::get, "/ref-images", handlers::GetRefImages},
      {http::verb::get, "/ref-images/quota", handlers::GetRefQuota},
      {http::verb::get, "/ref-images/categories", handlers::GetRefCategories},
      {http::verb::post, "/ref-images/categories", handlers::CreateRefCategory},
      {http::verb::post, "/ref-images/upload", handlers::UploadRefImageToLibrary},
      {http::verb::post, "/ref-images/from-task", handlers::AddRefImageFromTask},
      {http::verb::put, "/ref-images/:id", handlers::UpdateRefImage},
      {http::verb::delete_, "/ref-images/:id", handlers::DeleteRefImage},
      {http::verb::get, "/ref-images/:id/file", handlers::ServeRefImageFile},
  };
}

}  // namespace

// Needs the port that was really opened, so Main calls this after it has its listener and before
// the server starts.
std::shared_ptr<web::Router> BuildRouter(const services::AppState& state, const AppPaths& paths,
                                         uint16_t port) {
  auto router = std::make_shared<web::Router>();
  // The policy is built for one port: if 3101 was taken and the listener got 3102, it must be
  // given 3102, not the preferred number.
  router->Use(web::LocalOriginPolicy(port));

  // Shared by the static trees, the redirect and the pages, which all answer without a worker.
  const web::RouteOptions inline_files{.run_inline = true};
  // The second argument of StaticTree repeats the wildcard's name in the pattern; rename both
  // together. In demo mode Frontend() still points at the installation, while the output folder
  // below lies under the demo's own base.
  router->GET("/static/*filepath", web::StaticTree(paths.Frontend(), "filepath"), inline_files);
  router->GET("/generated/multimodal/*filepath",
              web::StaticTree(paths.MultimodalOutput(), "filepath"), inline_files);
  // A 302 is temporary, so browsers do not remember the target for good and the start page can be
  // moved later.
  router->GET(
      "/", [](web::Context& context) { context.Redirect(302, "/dashboard"); }, inline_files);
  for (const auto& page : kPages) {
    // The full path is worked out once per page and copied into the lambda, because this local is
    // gone when the loop moves on. For "/tasks" it is the pages directory followed by
    // "/tasks.html".
    std::string file = paths.Pages() + "/" + page.file;
    router->GET(
        page.path, [file](web::Context& context) { web::ServeFile(context, file); }, inline_files);
  }

  // The group puts /api before each path, so "/profile" is served as /api/profile. UseLocalUser is
  // called once here, which gives all API routes the same kept user; calling it per route would
  // make each keep and refresh its own copy.
  auto api = router->Group("/api", {middleware::UseLocalUser(state.db)});
  for (const auto& route : apiRoutes()) {
    // The handler pointer is copied because the table is a temporary that ends with the loop,
    // while `state` is captured by reference and is used by every later request. Even a route
    // flagged to run inline can end up on a worker: UseLocalUser moves the request there when its
    // kept user is out of date.
    api.Handle(
        route.method, route.path,
        [handler = route.handler, &state](web::Context& context) { handler(context, state); },
        {.run_inline = route.answers_from_memory});
  }
  return router;
}

}  // namespace app
