// The page cache through the real server: keys, the stored documents, the
// literal asset route, and nothing written outside the cache.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/platform/base64.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TestApp;

// googletest builds a new fixture object for each test, so app_ starts anew every time.
// BadKeysAndBodies counts on that: it expects no image.json, though SaveAndRead writes one.
class PageCacheRoutesTest : public ::testing::Test {
 protected:
  testing_support::HttpTestClient client() const { return app_.client(); }
  // The path checks assume that requests are served as user 1, whose documents lie in user_1 below
  // the cache root.
  fs::path UserDir() const { return fs::path(app_.paths().PageCache()) / "user_1"; }

  TestApp app_;
};

TEST_F(PageCacheRoutesTest, SaveAndRead) {
  // A key that was never saved is not an error: the answer is 200 with an empty object and the
  // path the document would have.
  auto never = client().Get("/api/page-cache/image");
  ASSERT_EQ(never.status, 200) << never.body;
  EXPECT_EQ(never.Json()["data"], nlohmann::json::object());
  EXPECT_EQ(never.Json()["path"], (UserDir() / "image.json").string());

  // The key decodes to " Image Studio ". The outer spaces go, the letters are lowered and the
  // inner space becomes a hyphen, which gives image-studio.
  auto saved = client().PostJSON("/api/page-cache/%20Image%20Studio%20",
                                 R"({"data":{"n":1.0,"p":"<a&b>","z":[2.50]}})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.Json()["ok"], true);
  EXPECT_EQ(saved.Json()["path"], (UserDir() / "image-studio.json").string());
  EXPECT_EQ(testing_support::ReadFile(UserDir() / "image-studio.json"),
            "{\n  \"n\": 1,\n  \"p\": \"\\u003ca\\u0026b\\u003e\",\n  \"z\": [\n    2.5\n  ]\n}");
  auto read = client().Get("/api/page-cache/image-studio");
  // The raw body is compared because parsing it would hide the escapes, the compact form and the
  // member order.
  EXPECT_EQ(read.body, R"({"data":{"n":1,"p":"\u003ca\u0026b\u003e","z":[2.5]},"path":")" +
                           (UserDir() / "image-studio.json").string() + "\"}");

  // A null "data" and a body without "data" are both accepted and leave an empty object in the
  // file.
  ASSERT_EQ(client().PostJSON("/api/page-cache/image", R"({"data":null})").status, 200);
  EXPECT_EQ(testing_support::ReadFile(UserDir() / "image.json"), "{}");
  ASSERT_EQ(client().PostJSON("/api/page-cache/image", R"({"other":1})").status, 200);
  EXPECT_EQ(testing_support::ReadFile(UserDir() / "image.json"), "{}");
}

TEST_F(PageCacheRoutesTest, BadKeysAndBodies) {
  // The keys decode to two Chinese characters, a lone space and "..". None of them leaves a usable
  // name, so they are refused instead of falling back to some default file.
  const std::pair<std::string, std::string> cases[] = {
      {"/api/page-cache/%E7%94%B5%E5%95%86", "缓存页面名无效"},
      {"/api/page-cache/%20", "缓存页面名无效"},
      {"/api/page-cache/%2E%2E", "缓存页面名无效"},
  };
  for (const auto& [target, error] : cases) {
    // Reading and saving must refuse a bad key with the same status and message.
    for (auto verb : {boost::beast::http::verb::get, boost::beast::http::verb::post}) {
      auto reply =
          client().Send(verb, target, R"({"data":{}})", {{"Content-Type", "application/json"}});
      EXPECT_EQ(reply.status, 400) << target;
      EXPECT_EQ(reply.Json()["error"], error) << target;
    }
  }
  // An array is valid JSON but not the expected object. Just the fixed start of the message is
  // checked, so the detail after it may vary.
  auto not_object = client().PostJSON("/api/page-cache/image", "[1]");
  EXPECT_EQ(not_object.status, 400);
  EXPECT_TRUE(not_object.Json()["error"].get<std::string>().starts_with("缓存参数错误: "))
      << not_object.body;

  // The string alone is 10 << 20 = 10485760 bytes, and the JSON around it pushes the body past
  // that size. The answer has to be a 400 that names the limit.
  auto too_big = client().PostJSON("/api/page-cache/image",
                                   R"({"data":")" + std::string(10u << 20, 'x') + R"("})");
  EXPECT_EQ(too_big.status, 400);
  EXPECT_NE(too_big.Json()["error"].get<std::string>().find("10MB"), std::string::npos);
  // Neither the array nor the oversized body may have created the document.
  EXPECT_FALSE(fs::exists(UserDir() / "image.json"));

  // Separators and dots never leave the user's folder.
  auto climbing = client().PostJSON("/api/page-cache/..%5C..%5Cx", R"({"data":{"a":1}})");
  // %5C is a backslash, so the key is "..\..\x". Dots and backslashes are dropped and x remains,
  // which makes this a normal save and not a refusal.
  ASSERT_EQ(climbing.status, 200) << climbing.body;
  EXPECT_EQ(climbing.Json()["path"], (UserDir() / "x.json").string());
  EXPECT_FALSE(fs::exists(fs::path(app_.paths().PageCache()) / "x.json"));
  EXPECT_FALSE(fs::exists(fs::path(app_.paths().base) / "outputs/x.json"));
}

TEST_F(PageCacheRoutesTest, TheAssetRouteWinsOverThePageKey) {
  const std::string png = "data:image/png;base64," + platform::Base64Encode("PNG");
  // "assets" would also pass as a page key, so this POST fits two routes. The literal one has to
  // take it.
  auto asset = client().PostJSON("/api/page-cache/assets",
                                 R"({"page":"video","name":"x","data_url":")" + png + "\"}");
  ASSERT_EQ(asset.status, 200) << asset.body;
  const auto answer = asset.Json();
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["b64"], png);
  // The page name becomes a folder under the user's assets, and the answer's name must match the
  // file actually written.
  EXPECT_EQ(fs::path(answer["path"].get<std::string>()).parent_path(), UserDir() / "assets/video");
  EXPECT_EQ(fs::path(answer["path"].get<std::string>()).filename().string(),
            answer["name"].get<std::string>());
  // This file would exist if the page key route had taken the request.
  EXPECT_FALSE(fs::exists(UserDir() / "assets.json"));
  // The key "assets" can still be read.
  EXPECT_EQ(client().Get("/api/page-cache/assets").status, 200);

  // A negative or quoted task_id fails as a bad parameter, an empty object names no picture at
  // all, and 42 is well formed but matches no task.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"task_id":-1})", "图片缓存参数错误: "},
      {R"({"task_id":"7"})", "图片缓存参数错误: "},
      {R"({})", "没有可缓存的图片"},
      {R"({"task_id":42})", "图片任务不存在"},
  };
  for (const auto& [body, prefix] : refused) {
    auto reply = client().PostJSON("/api/page-cache/assets", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_TRUE(reply.Json()["error"].get<std::string>().starts_with(prefix)) << reply.body;
  }
}

}  // namespace
