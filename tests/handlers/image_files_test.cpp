// Serving, folder opening and bulk download of image task files, through the
// real server, with remote pictures on the fake upstream.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "backend/handlers/image_files.h"
#include "backend/middleware/local_user.h"
#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/models/user.h"
#include "backend/platform/base64.h"
#include "backend/services/image/image_files.h"
#include "tests/support/fake_file_revealer.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::TestApp;
using testing_support::WriteFile;

struct ZipEntry {
  std::string name;
  std::string data;
  bool utf8_flag = false;  // general purpose bit 11 of the local header
};

// Reads an archive with the archive library; fails the test unless the whole
// archive, central directory included, reads cleanly.
std::vector<ZipEntry> unzip(const std::string& bytes) {
  std::vector<ZipEntry> entries;
  // The reader hands names over in the current locale; the server wrote
  // them in the C locale.
  std::string saved_locale = std::setlocale(LC_CTYPE, nullptr);
  std::setlocale(LC_CTYPE, "C.UTF-8");
  struct archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  EXPECT_EQ(archive_read_open_memory(reader, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
    ZipEntry out;
    const char* name = archive_entry_pathname_utf8(entry);
    out.name = name == nullptr ? "" : name;
    char buffer[65536];
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader, buffer, sizeof buffer)) > 0) {
      out.data.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(n, 0) << archive_error_string(reader);
    entries.push_back(std::move(out));
  }
  EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader);
  archive_read_free(reader);
  std::setlocale(LC_CTYPE, saved_locale.c_str());

  // The local headers, in order, for the UTF-8 name flag.
  size_t index = 0;
  for (size_t at = bytes.find("PK\x03\x04"); at != std::string::npos && index < entries.size();
       at = bytes.find("PK\x03\x04", at + 4)) {
    if (at + 8 > bytes.size()) break;
    auto flags = static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 6])) |
                 static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 7])) << 8;
    entries[index++].utf8_flag = (flags & 0x800) != 0;
  }
  return entries;
}

std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

// attachment; filename="images_YYYYMMDD_HHMMSS.zip"
bool isArchiveDisposition(const std::string& value) {
  const std::string head = "attachment; filename=\"images_";
  const std::string tail = ".zip\"";
  if (value.size() != head.size() + 15 + tail.size()) return false;
  if (value.compare(0, head.size(), head) != 0) return false;
  if (value.compare(value.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string stamp = value.substr(head.size(), 15);
  for (size_t i = 0; i < stamp.size(); ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (i == 8 ? stamp[i] != '_' : !digit) return false;
  }
  return true;
}

class ImageFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto user = middleware::getLocalUser(app_.db());
    ASSERT_TRUE(user.ok()) << user.message();
    user_ = *user;
    other_.Username = "other";
    other_.Email = "other@example.invalid";
    other_.PasswordHash = "x";
    ASSERT_TRUE(models::CreateUser(app_.db(), other_).ok());
  }

  std::string Out(const std::string& name = "") const {
    return name.empty() ? app_.paths().ImageOutput() : app_.paths().ImageOutput() + "/" + name;
  }

  int64_t AddTask(std::string image_url, std::string local_path = "",
                  std::string status = models::kStatusSuccess, int64_t user_id = 0) {
    models::ImageTask task;
    task.UserID = user_id == 0 ? user_.ID : user_id;
    task.Status = std::move(status);
    task.ImageURL = std::move(image_url);
    task.LocalPath = std::move(local_path);
    EXPECT_TRUE(models::Create(app_.db(), models::ImageTaskTable(), task).ok());
    return task.ID;
  }

  testing_support::HttpReply Download(const std::vector<int64_t>& ids) {
    return app_.client().PostJSON("/api/image/batch-download", nlohmann::json{{"ids", ids}}.dump());
  }

  testing_support::NoProxyEnvironment no_proxy_;
  FakeUpstream upstream_;
  TestApp app_;
  models::User user_;
  models::User other_;
};

TEST_F(ImageFilesTest, ServesTheFileOrRedirectsToTheStoredAddress) {
  WriteFile(Out("img_1_20250101_120000.png"), "PNG-BYTES");
  int64_t local = AddTask("/api/image/file/1", "img_1_20250101_120000.png");
  int64_t stale = AddTask("", "img_9_gone.png");
  WriteFile(Out("img_" + std::to_string(stale) + "_20250101_120000.png"), "FOUND-BY-NUMBER");
  int64_t remote = AddTask("https://cdn.example/a.png?sig=1");
  // A stored data address is served from here: browsers refuse to follow
  // a redirect to one.
  int64_t data = AddTask("data:image/png;base64," + platform::Base64Encode("DATA-PNG"));
  int64_t broken_data = AddTask("data:image/png;base64,@@@");
  int64_t odd_type = AddTask("data:text/html;base64," + platform::Base64Encode("<b>"));
  // The task's own route while its file is gone would send the browser back here.
  int64_t own_route = AddTask("", "img_gone.png");
  ASSERT_TRUE(app_.db()
                  .Exec("UPDATE image_tasks SET image_url = ? WHERE id = ?",
                        {"/api/image/file/" + std::to_string(own_route), own_route})
                  .ok());
  int64_t own_absolute = AddTask("http://127.0.0.1:3101/api/image/file/0?t=1", "img_gone.png");
  ASSERT_TRUE(
      app_.db()
          .Exec("UPDATE image_tasks SET image_url = ? WHERE id = ?",
                {"http://127.0.0.1:3101/api/image/file/" + std::to_string(own_absolute) + "?t=1",
                 own_absolute})
          .ok());
  int64_t nothing = AddTask("");
  // A relative path may not reach the database beside the output folder.
  int64_t escaping = AddTask("", "../../database.db");
  int64_t foreign = AddTask("https://cdn.example/b.png", "", models::kStatusSuccess, other_.ID);

  auto file = app_.client().Get("/api/image/file/" + std::to_string(local));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "PNG-BYTES");
  EXPECT_EQ(file.Header("Content-Type"), "image/png");
  EXPECT_EQ(app_.client().Get("/api/image/file/" + std::to_string(stale)).body, "FOUND-BY-NUMBER");
  for (const auto& [id, type, body] : {std::tuple{data, "image/png", "DATA-PNG"},
                                       std::tuple{odd_type, "application/octet-stream", "<b>"}}) {
    auto inline_picture = app_.client().Get("/api/image/file/" + std::to_string(id));
    EXPECT_EQ(inline_picture.status, 200) << id;
    EXPECT_EQ(inline_picture.Header("Content-Type"), type) << id;
    EXPECT_EQ(inline_picture.body, body) << id;
  }

  struct Case {
    std::string id;
    int status;
    std::string location_or_error;
  };
  const Case cases[] = {
      {std::to_string(remote), 302, "https://cdn.example/a.png?sig=1"},
      {std::to_string(broken_data), 404, "image URL not found"},
      {std::to_string(own_route), 404, "image URL not found"},
      {std::to_string(own_absolute), 404, "image URL not found"},
      {std::to_string(nothing), 404, "image URL not found"},
      {std::to_string(escaping), 404, "image URL not found"},
      {std::to_string(foreign), 404, "image task not found"},
      {"abc", 404, "image task not found"},
      {"999", 404, "image task not found"},
  };
  for (const auto& c : cases) {
    auto reply = app_.client().Get("/api/image/file/" + c.id);
    EXPECT_EQ(reply.status, c.status) << c.id;
    if (c.status == 302) {
      EXPECT_EQ(reply.Header("Location"), c.location_or_error) << c.id;
    } else {
      EXPECT_EQ(reply.Json()["error"], c.location_or_error) << c.id;
    }
  }
}

TEST_F(ImageFilesTest, OpensTheFolderOfTheFileOrTheOutputDirectory) {
  WriteFile(Out("day1/img_1_20250101_120000.png"), "x");
  // A folder that already exists keeps its own mode.
  std::filesystem::permissions(Out("day1"), std::filesystem::perms::owner_all);
  int64_t with_file = AddTask("", Out("day1/img_1_20250101_120000.png"));
  int64_t without = AddTask("https://cdn.example/a.png");

  auto opened =
      app_.client().Send(boost::beast::http::verb::post,
                         "/api/image/tasks/" + std::to_string(with_file) + "/open-folder");
  EXPECT_EQ(opened.status, 200);
  EXPECT_EQ(opened.body, nlohmann::json({{"folder", Out("day1")}, {"ok", true}}).dump());
  EXPECT_EQ(std::filesystem::status(Out("day1")).permissions(), std::filesystem::perms::owner_all);

  auto fallback =
      app_.client().Send(boost::beast::http::verb::post,
                         "/api/image/tasks/" + std::to_string(without) + "/open-folder");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.Json()["folder"], Out());
  EXPECT_EQ(app_.revealer().Shown(), (std::vector<std::string>{Out("day1"), Out()}));

  app_.revealer().FailWith("exec: \"xdg-open\": executable file not found in $PATH");
  auto failed = app_.client().Send(boost::beast::http::verb::post,
                                   "/api/image/tasks/" + std::to_string(without) + "/open-folder");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Json()["error"],
            "failed to open containing folder: exec: \"xdg-open\": executable file not found in "
            "$PATH");
  EXPECT_EQ(failed.Json()["folder"], Out());

  // An output folder that cannot be made, under a plain file.
  WriteFile(app_.base() / "blocker", "x");
  const std::string blocked = (app_.base() / "blocker/images").string();
  services::AppState blocked_state{.db = app_.db(),
                                   .dirs = app_.state().dirs,
                                   .revealer = app_.revealer(),
                                   .builtin = app_.state().builtin};
  blocked_state.dirs.image_output = blocked;
  auto task = models::FindUserImageTask(app_.db(), user_.ID, without).value().value();
  auto unprepared = services::OpenImageTaskFolder(blocked_state, task);
  EXPECT_EQ(unprepared.status.message().rfind("failed to prepare output folder: ", 0), 0u)
      << unprepared.status.message();
  EXPECT_EQ(unprepared.folder, blocked);

  auto missing =
      app_.client().Send(boost::beast::http::verb::post, "/api/image/tasks/x/open-folder");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json()["error"], "image task not found");
}

TEST_F(ImageFilesTest, BadSelectionsGetTheirAnswers) {
  int64_t failed = AddTask("https://cdn.example/a.png", "", models::kStatusFailed);
  int64_t foreign = AddTask("https://cdn.example/b.png", "", models::kStatusSuccess, other_.ID);
  int64_t blank = AddTask("  ");
  std::vector<int64_t> many(101, 1);
  std::vector<int64_t> more(201, 1);

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"not json", 400, "请选择要下载的图片"},
      {"", 400, "请选择要下载的图片"},
      {"{}", 400, "请选择要下载的图片"},
      {R"({"ids":[]})", 400, "请选择要下载的图片"},
      {R"({"ids":"1"})", 400, "请选择要下载的图片"},
      {R"({"ids":[-1]})", 400, "请选择要下载的图片"},
      {R"({"ids":[1.5]})", 400, "请选择要下载的图片"},
      {nlohmann::json{{"ids", many}}.dump(), 400, "download up to 100 images at once"},
      {nlohmann::json{{"ids", more}}.dump(), 400, "download up to 100 images at once"},
      {nlohmann::json{{"ids", {failed, foreign, blank, 999}}}.dump(), 404,
       "no downloadable images in selected records"},
  };
  for (const auto& c : cases) {
    auto reply = app_.client().PostJSON("/api/image/batch-download", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.Json()["error"], c.error) << c.body;
  }
}

TEST_F(ImageFilesTest, ZipsLocalDataAndRemotePicturesUnderUniqueNames) {
  upstream_.Enqueue("/a/result.png", FakeReply::Text(200, "AAA", "image/png"));
  upstream_.Enqueue("/b/result.png", FakeReply::Text(200, "BBB", "image/png"));
  upstream_.Enqueue("/c/result.png", FakeReply::Text(200, "CCC", "image/png"));
  int64_t first = AddTask(upstream_.URL("/a/result.png"));
  int64_t second = AddTask(upstream_.URL("/b/result.png?sig=2"));
  int64_t third = AddTask(upstream_.URL("/c/result.png#top"));
  int64_t data = AddTask("data:image/png;base64," + platform::Base64Encode("DATA-URL-BYTES"));
  WriteFile(Out("猫_1.png"), "LOCAL-BYTES");
  int64_t local = AddTask("https://unused.example/x.png", "猫_1.png");
  int64_t failed = AddTask(upstream_.URL("/a/result.png"), "", models::kStatusFailed);

  auto reply = Download({first, second, third, data, local, failed});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Header("Content-Type"), "application/zip");
  EXPECT_TRUE(isArchiveDisposition(reply.Header("Content-Disposition")))
      << reply.Header("Content-Disposition");

  auto entries = unzip(reply.body);
  // Highest id first; the same remote name is numbered from the second on.
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"猫_1.png", "image_" + std::to_string(data) + ".png",
                                      "result.png", "result_2.png", "result_3.png"}));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].data, "LOCAL-BYTES");
  EXPECT_TRUE(entries[0].utf8_flag);
  EXPECT_FALSE(entries[1].utf8_flag);
  EXPECT_EQ(entries[1].data, "DATA-URL-BYTES");
  EXPECT_EQ(entries[2].data, "CCC");
  EXPECT_EQ(entries[3].data, "BBB");
  EXPECT_EQ(entries[4].data, "AAA");
  EXPECT_EQ(upstream_.Count("/a/result.png"), 1u) << "the failed task is not fetched";
}

// A stored absolute path that exists counts wherever it lies: it is served,
// packed and, when the task is deleted, removed.
TEST_F(ImageFilesTest, AnAbsoluteStoredPathOutsideTheOutputFolderIsUsed) {
  const std::string elsewhere = (app_.base() / "elsewhere/pic.png").string();
  WriteFile(elsewhere, "ELSEWHERE");
  int64_t task = AddTask("https://unused.example/x.png", elsewhere);

  auto served = app_.client().Get("/api/image/file/" + std::to_string(task));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "ELSEWHERE");

  auto reply = Download({task});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto entries = unzip(reply.body);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "pic.png");
  EXPECT_EQ(entries[0].data, "ELSEWHERE");

  EXPECT_EQ(app_.client().Delete("/api/image/tasks/" + std::to_string(task)).status, 200);
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
}

TEST_F(ImageFilesTest, FailingEntriesLeaveAValidArchive) {
  // A large remote picture last, after entries that fail in different ways.
  std::vector<std::string> chunks;
  std::string big;
  for (int i = 0; i < 48; ++i) {
    std::string chunk(64 * 1024, static_cast<char>('a' + i % 26));
    chunk += std::to_string(i);
    big += chunk;
    chunks.push_back(std::move(chunk));
  }
  upstream_.Enqueue("/big.png", FakeReply::Chunks(200, chunks, "image/png"));
  upstream_.Enqueue("/cut.png", FakeReply::BreakOff(200, {"PARTIAL"}));
  upstream_.Enqueue("/error.png", FakeReply::Text(500, "server error page"));
  upstream_.Enqueue("/dropped.png", FakeReply::Drop());
  int64_t good = AddTask(upstream_.URL("/big.png"));
  int64_t cut = AddTask(upstream_.URL("/cut.png"));
  int64_t error = AddTask(upstream_.URL("/error.png"));
  int64_t dropped = AddTask(upstream_.URL("/dropped.png"));
  int64_t bad_data = AddTask("data:image/png;base64");
  int64_t unsupported = AddTask("ftp://files.example/pic");

  auto reply = Download({good, cut, error, dropped, bad_data, unsupported});
  ASSERT_EQ(reply.status, 200);
  auto entries = unzip(reply.body);
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"pic.png", "image_" + std::to_string(bad_data) + ".png",
                                      "dropped.png", "error.png", "cut.png", "big.png"}));
  ASSERT_EQ(entries.size(), 6u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(entries[i].data, "") << entries[i].name;
  EXPECT_EQ(entries[4].data, "PARTIAL");
  EXPECT_EQ(entries[5].data.size(), big.size());
  EXPECT_TRUE(entries[5].data == big) << "the large entry arrives whole";
}

TEST(ImageZipNamesTest, NamesFromFileAddressOrTaskNumber) {
  testing_support::TempDir dir;
  const services::Directories dirs{.image_output = dir.str(), .project_root = dir.str()};
  WriteFile(dir / "img_3_20250101_120000.png", "x");
  struct Case {
    std::string image_url;
    std::string local_path;
    std::string want;
  };
  const Case cases[] = {
      {"https://x.example/a/b.webp?x=1", "img_3_20250101_120000.png", "img_3_20250101_120000.png"},
      {"  https://x.example/a/b.webp?x=1#y ", "", "b.webp"},
      {"https://x.example/a/render", "", "render.png"},
      {"https://x.example/", "", "x.example"},
      {"", "", "image_42.png"},
      {"/", "", "image_42.png"},
      {"https://x.example/..", "", "image_42.png"},
      {"data:image/jpeg;base64,AAAA/BBB", "", "image_42.png"},
      {"C:\\out\\pic.jpg", "", "pic.jpg"},
  };
  for (const auto& c : cases) {
    models::ImageTask task;
    task.ID = 42;
    task.ImageURL = c.image_url;
    task.LocalPath = c.local_path;
    EXPECT_EQ(services::imageZipEntryName(dirs, task), c.want) << c.image_url;
  }
}

}  // namespace
