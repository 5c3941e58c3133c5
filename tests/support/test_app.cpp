#include "tests/support/test_app.h"

#include <stdexcept>

#include "backend/models/db.h"
#include "backend/services/image/image_runner.h"
#include "backend/services/video/video_runner.h"

namespace testing_support {

TestApp::TestApp(Options options) {
  paths_.base = base_.str();
  if (options.with_pages) {
    for (const char* page : {"dashboard", "image", "ecommerce-image", "emergency-image", "video",
                             "gpt", "tasks", "settings", "updates", "reflib"}) {
      WriteFile(base_ / (std::string("frontend/pages/") + page + ".html"),
                std::string("<title>") + page + "</title>");
    }
  }
  app::CreateWorkingDirectories(paths_);
  auto opened = models::OpenMainDatabase(paths_.Database());
  if (!opened.ok()) throw std::runtime_error(opened.message());
  app::ApplyDirectorySettings(paths_);
  state_ = std::make_unique<services::AppState>(services::AppState{.db = *models::DB,
                                                                   .dirs = paths_.Directories(),
                                                                   .revealer = revealer(),
                                                                   .builtin = platform::Builtin(),
                                                                   .video_timings = options.video_timings});

  server_ = std::make_unique<web::Server>(web::ServerOptions{.io_threads = 2});
  auto listener = server_->Listen(0);
  if (!listener.ok()) throw std::runtime_error(listener.message());
  port_ = listener->port;
  server_->Start(std::move(listener).value(), app::BuildRouter(*state_, paths_, port_));
}

TestApp::~TestApp() {
  server_->Stop();
  // Background generations still write to this app's database and folders.
  services::WaitForIdleImageTasks(std::chrono::seconds(60));
  services::WaitForIdleVideoTasks(std::chrono::seconds(60));
}

}  // namespace testing_support
