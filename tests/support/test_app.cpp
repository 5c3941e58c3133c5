/*
 * Builds the application in start-up order: pages and folders, database, updater, shared state,
 * then the server. Each step uses what the earlier ones made, and a failure to open, listen or
 * start throws. Destruction stops the server before the rest is released.
 */
#include "tests/support/test_app.h"

#include <stdexcept>

#include "backend/models/db.h"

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
  db_ = std::move(opened).value();
  // The release host and the trusted authorities as start-up reads them.
  services::AppUpdateConfig update = app::AppUpdateConfigFromEnvironment(paths_);
  // Set before the updater takes the config, so that it works on the fake process.
  update.process = &process_;
  updater_ = std::make_unique<services::AppUpdater>(std::move(update));
  // The state refers to the database and updater owned by this object, so both must outlive it.
  state_ = std::make_unique<services::AppState>(services::AppState{
      .db = *db_,
      .dirs = paths_.Directories(paths_.base, paths_.base),
      .revealer = revealer(),
      .builtin = platform::Builtin(),
      .retry_wait = std::move(options.retry_wait),
      .demo = options.demo,
      .updater = updater_.get(),
      .video_timings = options.video_timings,
      .runner = std::make_shared<services::TaskRunner>(
          services::TaskRunner::Options{.start_thread = std::move(options.task_threads)})});

  server_ = std::make_unique<web::Server>(
      web::ServerOptions{.io_threads = 2, .max_workers = options.max_workers});
  // Port 0 asks for a free port. Listening comes before Start because the router is built with the
  // real port number.
  auto listener = server_->Listen(0);
  if (!listener.ok()) throw std::runtime_error(listener.message());
  port_ = listener->port;
  auto started =
      server_->Start(std::move(listener).value(), app::BuildRouter(*state_, paths_, port_));
  if (!started.ok()) throw std::runtime_error(started.message());
}

TestApp::~TestApp() {
  // Stopped first, so no new request can start a generation while the wait below runs.
  server_->Stop();
  // Background generations still write to this app's database and folders.
  state_->runner->WaitIdle(std::chrono::seconds(60));
}

}  // namespace testing_support
