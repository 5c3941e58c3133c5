#include "backend/handlers/app_update.h"

#include <string>

#include "backend/services/update/app_update.h"

namespace handlers {
namespace {

// Start-up always provides the updater; a state built without one (some
// tests) answers like an installation whose folders are unknown.
constexpr const char* kNoUpdater = "应用更新目录尚未初始化";

void fail(web::Context& context, int status, const std::string& message) {
  nlohmann::json body = {{"error", message},
                         {"local_version", std::string(services::ApplicationVersion)}};
  context.JSON(status, body);
}

}  // namespace

void GetAppUpdate(web::Context& context, const services::AppState& state) {
  if (state.updater == nullptr) return fail(context, 502, kNoUpdater);
  auto status = state.updater->CheckAppUpdate(context.request.cancel);
  if (!status.ok()) return fail(context, 502, status.message());
  context.JSON(200, services::ToJSON(*status));
}

void InstallAppUpdate(web::Context& context, const services::AppState& state) {
  if (state.updater == nullptr) return fail(context, 400, kNoUpdater);
  auto status = state.updater->ScheduleAppUpdate(context.request.cancel);
  if (!status.ok()) return fail(context, 400, status.message());
  nlohmann::json body = {{"ok", true},
                         {"local_version", status->LocalVersion},
                         {"remote_version", status->RemoteVersion},
                         {"restarting", true}};
  context.JSON(200, body);
  // The answer leaves before the delay ends; the helper waits for us.
  state.updater->ExitAfterInstall();
}

void GetAppUpdateLog(web::Context& context, const services::AppState& state) {
  std::string line = state.updater == nullptr ? "" : state.updater->LastUpdateLogLine();
  context.JSON(200, nlohmann::json{{"line", line}});
}

}  // namespace handlers
