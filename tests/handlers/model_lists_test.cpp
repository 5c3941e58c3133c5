// Catalog lists, the upstream's model lists and the connection test, through
// the real server against the fake upstream.
#include <gtest/gtest.h>

#include <optional>

#include "backend/platform/builtin_settings.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_app.h"

namespace {

using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::TestApp;

// Fixture that runs the app's real routes with the built-in upstream address pointing at a fake
// server. A test calls Start first, since app_ is empty until then, then saves keys, queues
// upstream replies and requests a route. It checks both what the client got back and what the
// upstream recorded.
class ModelListsTest : public ::testing::Test {
 protected:
  // The upstream base URL is built in; point it at the fake upstream, with
  // an optional suffix, before the app pins the user to it.
  void Start(const std::string& suffix = "") {
    builtin_.emplace([&](platform::BuiltinSettings& s) { s.upstream_base_url = upstream_.BaseURL() + suffix; });
    app_ = std::make_unique<TestApp>();
  }
  void TearDown() override {
    // The app goes first, so it never runs with the built-in settings already restored.
    app_.reset();
    builtin_.reset();
  }
  // ASSERT_EQ returns only from this helper. A failed save marks the test failed, but the test
  // body carries on.
  void SetKeys(const std::string& json) {
    ASSERT_EQ(app_->client().PutJSON("/api/profile", json).status, 200);
  }

  // Members are destroyed in reverse order, so the upstream outlives both the override holding its
  // address and the app calling it.
  testing_support::NoProxyEnvironment no_proxy_;
  FakeUpstream upstream_;
  std::optional<testing_support::ScopedBuiltin> builtin_;
  std::unique_ptr<TestApp> app_;
};

TEST_F(ModelListsTest, CatalogFamiliesAreServedInKeyOrder) {
  Start();
  auto images = app_->client().Get("/api/models/image").Json();
  ASSERT_TRUE(images.is_object());
  // The first check ties the route to the catalog, the second pins the size of the catalog itself.
  // Adding or removing an image model means changing the 9 here.
  EXPECT_EQ(images.size(), services::ImageModelConfig().size());
  EXPECT_EQ(images.size(), 9u);
  EXPECT_TRUE(images.contains("tarvik-volcano-stable"));

  auto reply = app_->client().Get("/api/models/video");
  auto videos = reply.Json();
  EXPECT_EQ(videos.size(), services::VideoPluginUIModels().size());
  std::string previous;
  for (auto it = videos.begin(); it != videos.end(); ++it) {
    EXPECT_LT(previous, it.key());
    previous = it.key();
    EXPECT_EQ(it.value(), *services::FindVideoModelConfig(it.key()));
  }
}

TEST_F(ModelListsTest, RemoteListNeedsTheMatchingKey) {
  Start();
  auto image = app_->client().Get("/api/models/remote");
  EXPECT_EQ(image.status, 400);
  EXPECT_EQ(image.Json()["error"], "请先填写图片 API Key");
  // A key of blanks counts as no key, so the answer stays 400 after a successful save.
  SetKeys(R"({"api_key":"   "})");
  EXPECT_EQ(app_->client().Get("/api/models/remote").status, 400);
  auto video = app_->client().Get("/api/models/remote-video");
  EXPECT_EQ(video.status, 400);
  EXPECT_EQ(video.Json()["error"], "请先填写视频 API Key");
  // All three refusals come before any outbound call.
  EXPECT_EQ(upstream_.AllRequests().size(), 0u);
}

TEST_F(ModelListsTest, RemoteListKeepsGoodEntriesInUpstreamOrder) {
  // Trailing slashes are cut from the base. The list is still requested at /v1/models, and the
  // base_url in the reply ends without a slash.
  Start("//");
  // The blanks around the image key are stored input only; the header checked below carries
  // "Bearer sk-image".
  SetKeys(R"({"api_key":" sk-image ","video_api_key":"sk-video"})");
  // Of six entries two survive. A numeric id, a missing id, a bare string and an empty id are each
  // skipped without failing the list. b-model stays ahead of a-model, so nothing is sorted.
  upstream_.Enqueue("/v1/models", FakeReply::Json(200, R"({"data":[
      {"id":"b-model","object":"model","owned_by":"x"},
      {"id":42,"object":"model"},
      {"object":"model"},
      "not an object",
      {"id":"","object":"model"},
      {"id":"a-model","object":{"nested":true}}]})"));
  auto reply = app_->client().Get("/api/models/remote");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Compared as text, so the order of the fields counts too. The nested "object" value passes
  // through as it came, and the missing owned_by is written as null.
  EXPECT_EQ(reply.body, R"({"base_url":")" + upstream_.BaseURL() +
                            R"(","models":[{"id":"b-model","object":"model","owned_by":"x"},)"
                            R"({"id":"a-model","object":{"nested":true},"owned_by":null}]})");
  auto sent = upstream_.Requests("/v1/models");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-image");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  EXPECT_EQ(sent[0].Header("User-Agent"), "Mozilla/5.0 Nivora-Workbench/1.0");

  // A "data" that is no array gives an empty list with status 200, not an error.
  upstream_.Enqueue("/v1/models", FakeReply::Json(200, R"({"data":{"id":"not a list"}})"));
  auto video = app_->client().Get("/api/models/remote-video");
  EXPECT_EQ(video.status, 200);
  EXPECT_EQ(video.Json()["models"], nlohmann::json::array());
  // Index 1, because the recorded requests add up and the image list's call is index 0. The video
  // route sends the video key.
  EXPECT_EQ(upstream_.Requests("/v1/models")[1].Header("Authorization"), "Bearer sk-video");
}

TEST_F(ModelListsTest, RemoteListFailures) {
  Start();
  SetKeys(R"({"api_key":"sk"})");
  struct Case {
    FakeReply reply;
    std::string error;
  };
  // A non-empty error.message is passed on. An empty message, or an "error" that is a plain
  // string, falls back to a text with the upstream's status. A body that isn't a JSON object gives
  // the parse error whatever the status, 500 or 200. The client sees 502 in each case.
  const Case cases[] = {
      {FakeReply::Json(401, R"({"error":{"message":"invalid key"}})"), "invalid key"},
      {FakeReply::Json(403, R"({"error":{"message":""}})"), "模型接口返回错误 (403)"},
      {FakeReply::Json(503, R"({"error":"busy"})"), "模型接口返回错误 (503)"},
      {FakeReply::Text(500, "<html>oops</html>", "text/html"), "模型接口返回格式无法解析"},
      {FakeReply::Json(200, "[1,2]"), "模型接口返回格式无法解析"},
  };
  for (const auto& c : cases) {
    upstream_.Enqueue("/v1/models", c.reply);
    auto reply = app_->client().Get("/api/models/remote");
    EXPECT_EQ(reply.status, 502) << c.error;
    EXPECT_EQ(reply.Json()["error"], c.error);
  }
  upstream_.Enqueue("/v1/models", FakeReply::Drop());
  auto dropped = app_->client().Get("/api/models/remote");
  EXPECT_EQ(dropped.status, 502);
  // rfind with position 0 is a prefix test. The text after the prefix describes the transport
  // error and is left open.
  EXPECT_EQ(dropped.Json()["error"].get<std::string>().rfind("加载模型失败: ", 0), 0u);
}

TEST_F(ModelListsTest, BaseEndingInV1IsUsedUnchanged) {
  Start("/v1/");
  SetKeys(R"({"api_key":"sk"})");
  // The base loses its last slash and gets "/v1/models" appended like any other, so a base that
  // already ends in /v1 yields /v1/v1/models.
  upstream_.Enqueue("/v1/v1/models", FakeReply::Json(200, R"({"data":[]})"));
  auto reply = app_->client().Get("/api/models/remote");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Json()["base_url"], upstream_.BaseURL() + "/v1");
  EXPECT_EQ(upstream_.Count("/v1/v1/models"), 1u);
}

TEST_F(ModelListsTest, ConnectionTestReportsBothProbes) {
  Start();
  SetKeys(R"({"proxy_url":""})");
  std::string long_body(5000, 'x');
  // The three bytes take positions 4095 to 4097. A cut after 4096 bytes keeps only the first,
  // \xe4, which is not valid UTF-8 by itself.
  long_body.replace(4095, 3, "\xe4\xb8\xad");  // a character across the cut
  upstream_.Enqueue("/v1/models", FakeReply::Text(500, long_body));
  upstream_.Enqueue("/v1/images/generations",
                    FakeReply::Json(400, R"({"error":{"message":"unknown model"}})"));
  auto reply = app_->client().Send(boost::beast::http::verb::post, "/api/connection/test");
  ASSERT_EQ(reply.status, 200);
  auto result = reply.Json();
  // A lone \xe4 left in the body would make the whole reply unparsable, so this also guards the
  // replacement checked below.
  ASSERT_FALSE(result.is_discarded()) << reply.body;
  EXPECT_EQ(result["base_url"], upstream_.BaseURL());
  EXPECT_EQ(result["proxy"], "");
  EXPECT_EQ(result["models"]["ok"], false);
  EXPECT_EQ(result["models"]["status"], 500);
  // 4096 bytes, the last one half a character, written as a replacement.
  EXPECT_EQ(result["models"]["body"].get<std::string>(), std::string(4095, 'x') + "\xef\xbf\xbd");
  // The images probe counts a 400 as ok, while the models probe above reports its 500 as not ok.
  EXPECT_EQ(result["images"]["ok"], true);
  EXPECT_EQ(result["images"]["status"], 400);
  EXPECT_EQ(result["images"]["body"], R"({"error":{"message":"unknown model"}})");

  auto models = upstream_.Requests("/v1/models");
  auto images = upstream_.Requests("/v1/images/generations");
  ASSERT_EQ(models.size(), 1u);
  ASSERT_EQ(images.size(), 1u);
  // An empty key still sends the header ("Bearer "; the receiving parser
  // drops the trailing blank).
  EXPECT_EQ(models[0].Header("Authorization"), "Bearer");
  // The models probe is sent without a body, so it names no content type.
  EXPECT_FALSE(models[0].HasHeader("Content-Type"));
  EXPECT_EQ(images[0].method, "POST");
  EXPECT_EQ(images[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(images[0].body, R"({"model":"__connection_test__","n":1,"prompt":"connection test"})");
}

TEST_F(ModelListsTest, ConnectionTestCarriesTransportFailuresInside) {
  Start();
  upstream_.Enqueue("/v1/models", FakeReply::Drop());
  upstream_.Enqueue("/v1/images/generations", FakeReply::Json(200, "{}"));
  auto result = app_->client().Send(boost::beast::http::verb::post, "/api/connection/test").Json();
  EXPECT_EQ(result["models"]["ok"], false);
  // A dropped connection has no HTTP status, so the probe carries an error text in place of
  // "status". The other probe still runs and reports its own result.
  EXPECT_TRUE(result["models"]["error"].is_string());
  EXPECT_FALSE(result["models"].contains("status"));
  EXPECT_EQ(result["images"]["ok"], true);
  EXPECT_EQ(result["images"]["status"], 200);
}

}  // namespace
