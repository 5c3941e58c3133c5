// The reference library through the real server: routes, answers, messages
// and files, as the library page uses them.
#include <gtest/gtest.h>
#include <vips/vips8>

#include <filesystem>

#include "backend/models/image_task.h"
#include "backend/models/orm.h"
#include "backend/models/reference_image.h"
#include "backend/services/image/vips_ready.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::MultipartBody;
using testing_support::TestApp;

class RefImageRoutesTest : public ::testing::Test {
 protected:
  testing_support::HttpTestClient client() const { return app_.client(); }

  // Empty arguments are left out of the form, not sent as empty fields. An empty filename
  // therefore gives a form without a picture, and an empty name or category lets the server choose
  // its default. The part is labelled image/png whatever the filename says.
  testing_support::HttpReply Upload(const std::string& filename, const std::string& data,
                                    const std::string& name = "",
                                    const std::string& category = "") {
    MultipartBody body;
    if (!filename.empty()) body.File("image", filename, "image/png", data);
    if (!name.empty()) body.Field("name", name);
    if (!category.empty()) body.Field("category", category);
    // The content type carries the boundary that separates the parts, so it must come from the
    // same MultipartBody as the data.
    return client().Send(boost::beast::http::verb::post, "/api/ref-images/upload", body.Finish(),
                         {{"Content-Type", body.ContentType()}});
  }

  TestApp app_;
};

TEST_F(RefImageRoutesTest, UploadListServeUpdateDelete) {
  auto quota = client().Get("/api/ref-images/quota");
  ASSERT_EQ(quota.status, 200) << quota.body;
  // 157286400 is 150 * 1048576. The _mb members are strings, and comparing the whole body also
  // fixes the member order.
  EXPECT_EQ(quota.body, R"({"quota":157286400,"quota_mb":"150","used":0,"used_mb":"0.0"})");

  // With no name given, the picture is called after its file without the extension: cat.png
  // becomes cat.
  auto first = Upload("cat.png", "CATPIXELS", "", "场景");
  ASSERT_EQ(first.status, 200) << first.body;
  // The given name is trimmed, and the missing category falls back to 角色.
  auto second = Upload("dog.webp", "DOG", " 小狗 ");
  ASSERT_EQ(second.status, 200) << second.body;
  const auto cat = first.Json();
  EXPECT_EQ(cat["name"], "cat");
  EXPECT_EQ(cat["category"], "场景");
  EXPECT_EQ(cat["file_size"], 9);
  EXPECT_EQ(cat["DeletedAt"], nullptr);
  // Pictures are stored in a folder named after the user's ID, here 1.
  EXPECT_EQ(fs::path(cat["file_path"].get<std::string>()).parent_path(),
            fs::path(app_.paths().RefImages()) / "1");
  EXPECT_EQ(second.Json()["name"], "小狗");
  EXPECT_EQ(second.Json()["category"], "角色");

  auto all = client().Get("/api/ref-images").Json()["images"];
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["name"], "小狗");  // newest first
  // The query is the percent-encoded form of 场景, the category of the first upload.
  auto scenes = client().Get("/api/ref-images?category=%E5%9C%BA%E6%99%AF").Json()["images"];
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(scenes[0]["ID"], cat["ID"]);
  // CATPIXELS is 9 bytes and DOG is 3, so 12 are in use.
  EXPECT_EQ(client().Get("/api/ref-images/quota").Json()["used"], 12);

  const std::string id = std::to_string(cat["ID"].get<int64_t>());
  auto file = client().Get("/api/ref-images/" + id + "/file");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "CATPIXELS");
  EXPECT_EQ(file.Header("Content-Type"), "image/png");

  // Members are taken one by one: the new name is applied, while a category of the wrong type is
  // ignored without failing the request.
  auto renamed = client().PutJSON("/api/ref-images/" + id, R"({"name":"猫","category":7})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Json()["name"], "猫");
  EXPECT_EQ(renamed.Json()["category"], "场景");
  // A body that does not read, or is nested past what is read from outside,
  // changes nothing, however readable its first member.
  const std::string bodies[] = {
      "<xml/>",
      R"({"name":"狗","deep":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& body : bodies) {
    auto unread = client().Send(boost::beast::http::verb::put, "/api/ref-images/" + id, body);
    // An unreadable body still answers 200 with the unchanged record. Just the first 40 characters
    // are printed on failure, as the nested body is over 200000 long.
    EXPECT_EQ(unread.status, 200) << body.substr(0, 40);
    EXPECT_EQ(unread.Json()["name"], "猫") << body.substr(0, 40);
  }

  EXPECT_EQ(client().Delete("/api/ref-images/" + id).body, R"({"ok":true})");
  // Deleting takes the file from disk as well as the record, and gives its 9 of the 12 bytes back
  // to the quota.
  EXPECT_FALSE(fs::exists(cat["file_path"].get<std::string>()));
  EXPECT_EQ(client().Get("/api/ref-images/quota").Json()["used"], 3);
  // A deleted ID and one that is not a number get the same 404 and message.
  for (const std::string& gone :
       std::vector<std::string>{"/api/ref-images/" + id + "/file", "/api/ref-images/abc/file"}) {
    auto reply = client().Get(gone);
    EXPECT_EQ(reply.status, 404) << gone;
    EXPECT_EQ(reply.Json()["error"], "图片不存在");
  }
  EXPECT_EQ(client().Delete("/api/ref-images/" + id).status, 404);
  EXPECT_EQ(client().PutJSON("/api/ref-images/" + id, "{}").status, 404);
}

TEST_F(RefImageRoutesTest, SmallVersionsForTheLibraryGrid) {
  // The test makes and decodes pictures with vips itself, so the library has to be ready before
  // the first call.
  ASSERT_TRUE(services::VipsReady());
  // A one-band black image serves as the size template; new_from_image fills 600 x 300 pixels with
  // the three given band values.
  vips::VImage picture = vips::VImage::black(600, 300).new_from_image({200, 120, 40});
  void* buffer = nullptr;
  size_t size = 0;
  picture.write_to_buffer(".png", &buffer, &size);
  // vips allocated the buffer and the caller must release it with g_free, so the bytes are copied
  // into a string first.
  const std::string png(static_cast<const char*>(buffer), size);
  g_free(buffer);
  auto uploaded = Upload("wide.png", png);
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::string id = std::to_string(uploaded.Json()["ID"].get<int64_t>());
  const std::string route = "/api/ref-images/" + id + "/file";

  // Height follows the width in proportion: 600 x 300 at width 128 gives 300 * 128 / 600 = 64. The
  // small version is WebP although the upload was PNG.
  auto small = client().Get(route + "?w=128");
  ASSERT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(small.Header("Content-Type"), "image/webp");
  // vips reads from the given memory without copying it, so small.body must outlive the decoded
  // image.
  vips::VImage decoded = vips::VImage::new_from_buffer(small.body.data(), small.body.size(), "");
  EXPECT_EQ(decoded.width(), 128);
  EXPECT_EQ(decoded.height(), 64);
  // Sending the ETag back gets a 304, so a browser can keep its copy.
  EXPECT_EQ(client().Get(route + "?w=128", {{"If-None-Match", small.Header("ETag")}}).status, 304);
  // Not every width is served: 128 works, 100 is refused.
  EXPECT_EQ(client().Get(route + "?w=100").status, 400);
  EXPECT_EQ(client().Get(route).body, png) << "the picture itself is unchanged";

  const fs::path kept = app_.base() / "outputs/.thumbs/ref-images" / id;
  // The small versions must be there before the delete, or their absence afterwards would prove
  // nothing.
  ASSERT_TRUE(fs::exists(kept));
  ASSERT_EQ(client().Delete("/api/ref-images/" + id).status, 200);
  EXPECT_FALSE(fs::exists(kept));
}

TEST_F(RefImageRoutesTest, RefusalsCarryTheirMessages) {
  struct Case {
    std::string filename;
    int status;
    std::string error;
  };
  // The empty filename makes Upload send no picture. The GIF is refused although its part is
  // labelled image/png, so that label does not decide.
  const Case cases[] = {
      {"", 400, "请选择图片"},
      {"anim.gif", 400, "仅支持 JPG、PNG、WEBP 格式"},
  };
  for (const auto& c : cases) {
    auto reply = Upload(c.filename, "x");
    EXPECT_EQ(reply.status, c.status) << c.filename;
    EXPECT_EQ(reply.Json()["error"], c.error) << c.filename;
  }

  // A record without a file fills the quota up to exactly 1048576 free bytes, with no need to
  // upload 149 MB. The next upload is 1048577 bytes, one too many.
  models::ReferenceImage filler;
  filler.UserID = 1;
  filler.FileSize = 157286400 - 1048576;
  ASSERT_TRUE(models::Create(app_.state().db, models::ReferenceImageTable(), filler).ok());
  auto full = Upload("big.png", std::string(1048577, 'x'));
  EXPECT_EQ(full.status, 413);
  EXPECT_EQ(full.Json()["error"], "存储空间不足，已用 149.0MB / 150MB");
  // The refused upload must not count as used space.
  EXPECT_EQ(client().Get("/api/ref-images/quota").Json()["used_mb"], "149.0");

  // The record exists but its file does not, which has its own message, different from the one for
  // an unknown ID.
  auto missing_file = client().Get("/api/ref-images/" + std::to_string(filler.ID) + "/file");
  EXPECT_EQ(missing_file.status, 404);
  EXPECT_EQ(missing_file.Json()["error"], "图片文件不存在");
}

TEST_F(RefImageRoutesTest, Categories) {
  auto first = client().Get("/api/ref-images/categories");
  ASSERT_EQ(first.status, 200);
  auto names = [](const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c["name"].get<std::string>());
    return out;
  };
  // The first read already lists the three default categories, in this order. The second read must
  // return the same body, so reading again adds no duplicates.
  EXPECT_EQ(names(first.Json()["categories"]), (std::vector<std::string>{"角色", "场景", "道具"}));
  EXPECT_EQ(client().Get("/api/ref-images/categories").body, first.body);

  // Names are trimmed before they are compared, so " 场景 " collides with the default. A body that
  // is not JSON is treated like one without a name.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"name":" 场景 "})", "分类已存在"},
      {R"({"name":"   "})", "分类名称不能为空"},
      {R"({})", "分类名称不能为空"},
      {"not json", "分类名称不能为空"},
  };
  for (const auto& [body, error] : refused) {
    auto reply = client().PostJSON("/api/ref-images/categories", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.Json()["error"], error) << body;
  }
  auto added = client().PostJSON("/api/ref-images/categories", R"({"name":" 服装 "})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(added.Json()["name"], "服装");
  // A new category goes to the end of the list, after the defaults.
  EXPECT_EQ(names(client().Get("/api/ref-images/categories").Json()["categories"]).back(), "服装");
}

TEST_F(RefImageRoutesTest, FromTask) {
  // LocalPath holds just a file name, which is looked up in the image output folder, so the file
  // has to be put there.
  testing_support::WriteFile(fs::path(app_.paths().ImageOutput()) / "img_1_done.png", "DONE");
  models::ImageTask done;
  done.UserID = 1;
  done.Status = "success";
  done.LocalPath = "img_1_done.png";
  ASSERT_TRUE(models::Create(app_.state().db, models::ImageTaskTable(), done).ok());
  models::ImageTask running;
  running.UserID = 1;
  running.Status = "running";
  ASSERT_TRUE(models::Create(app_.state().db, models::ImageTaskTable(), running).ok());

  // Zero, negative, quoted and missing IDs are bad parameters. 999 is well formed but has no task,
  // hence 404, and the running task exists but has no picture yet.
  const std::pair<std::string, std::pair<int, std::string>> refused[] = {
      {R"({})", {400, "参数错误"}},
      {R"({"task_id":0})", {400, "参数错误"}},
      {R"({"task_id":-3})", {400, "参数错误"}},
      {R"({"task_id":"1"})", {400, "参数错误"}},
      {R"({"task_id":999})", {404, "任务不存在"}},
      {R"({"task_id":)" + std::to_string(running.ID) + "}", {400, "任务未完成或无图片"}},
  };
  for (const auto& [body, want] : refused) {
    auto reply = client().PostJSON("/api/ref-images/from-task", body);
    EXPECT_EQ(reply.status, want.first) << body;
    EXPECT_EQ(reply.Json()["error"], want.second) << body;
  }

  auto added =
      client().PostJSON("/api/ref-images/from-task",
                        R"({"task_id":)" + std::to_string(done.ID) + R"(,"category":"道具"})");
  ASSERT_EQ(added.status, 200) << added.body;
  // Without a name in the request, the picture is called 生成图_ plus the task's ID.
  EXPECT_EQ(added.Json()["name"], "生成图_" + std::to_string(done.ID));
  EXPECT_EQ(added.Json()["category"], "道具");
  // The library entry's own file must hold the bytes of the task's output.
  EXPECT_EQ(testing_support::ReadFile(added.Json()["file_path"].get<std::string>()), "DONE");
}

}  // namespace
