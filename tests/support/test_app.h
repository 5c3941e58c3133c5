#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/main/startup.h"
#include "backend/web/server.h"
#include "tests/support/fake_file_revealer.h"
#include "tests/support/fake_process_control.h"
#include "tests/support/http_test_client.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

// The whole application in-process: a temporary base directory with the ten
// pages, a fresh main database, the real router, and the server on a free
// loopback port.
class TestApp {
 public:
  struct Options {
    bool with_pages = true;
    // How image runners wait between attempts; by default they go on at once.
    services::RetryWait retry_wait = [](std::chrono::seconds) {};
    // Serve as `nivora-server --demo` does (the profile says so).
    bool demo = false;
    // The pauses of video runs; the real ones are seconds long.
    services::VideoTimings video_timings{};
    // How the task runner starts its threads; the plain one when empty.
    services::TaskThreadStarter task_threads;
    // The most requests handlers run at once on workers.
    size_t max_workers = 512;
  };
  TestApp() : TestApp(Options{}) {}
  explicit TestApp(Options options);
  ~TestApp();

  uint16_t port() const { return port_; }
  HttpTestClient client() const { return HttpTestClient(port_); }
  const app::AppPaths& paths() const { return paths_; }
  const TempDir& base() const { return base_; }
  const services::AppState& state() const { return *state_; }
  models::Database& db() const { return *db_; }
  // The file manager the app's handlers start: a fake that records folders.
  FakeFileRevealer& revealer() { return revealer_; }
  // The process as the update sees it: ending it and starting the helper
  // are only recorded.
  const FakeProcessControl& process() const { return process_; }

 private:
  TempDir base_;
  // The output-library databases sit beside the plugins; keep them in the
  // temporary base instead of wherever the tests run.
  ScopedEnv image_plugin_{"MORVANE_IMAGE_PLUGIN", (base_ / "plugins/image/main.py").c_str()};
  ScopedEnv video_plugin_{"MORVANE_VIDEO_PLUGIN", (base_ / "plugins/video/main.py").c_str()};
  app::AppPaths paths_;
  FakeFileRevealer revealer_;
  std::unique_ptr<models::Database> db_;
  FakeProcessControl process_;
  std::unique_ptr<services::AppUpdater> updater_;
  std::unique_ptr<services::AppState> state_;
  std::unique_ptr<web::Server> server_;
  uint16_t port_ = 0;
};

}  // namespace testing_support
