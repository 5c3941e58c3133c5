// The demo upstream over HTTP, and the real application using it as its
// upstream: the generation paths, the model list, the connection test and the
// profile's demo flag run exactly as against a remote service.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <vips/vips8>

#include "backend/handlers/demo/demo_routes.h"
#include "backend/main/startup.h"
#include "backend/platform/base64.h"
#include "backend/services/demo/demo_picture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_app.h"

namespace {

using namespace std::chrono_literals;
using handlers::demo::DemoServer;
using testing_support::HttpTestClient;
using testing_support::MultipartBody;
using testing_support::ScopedBuiltin;
using testing_support::TestApp;

// Starts the demo upstream on a local port and points a full application at it. Most tests go
// through the application's own routes, create a task, poll it until it ends and then fetch the
// saved file; a few speak to the upstream directly to see its raw answers. The fixture's member
// order matters: upstream first, then the address override, then the application, and the reverse
// on the way down.
std::unique_ptr<DemoServer> startDemo() {
  auto demo = DemoServer::Start({.latency = 0ms, .slow = 30s});
  // Called from a member initialiser, where ASSERT macros cannot be used; the exception makes the
  // test fail instead.
  if (!demo.ok()) throw std::runtime_error(demo.message());
  return std::move(demo).value();
}

// Each test gets its own upstream and application, so keys and tasks do not carry over from one to
// the next.
class DemoAppTest : public ::testing::Test {
 protected:
  std::unique_ptr<DemoServer> demo_ = startDemo();
  // The lambda reads demo_, which is declared above it and therefore already running. Generation
  // and upload addresses both lead to the same demo server.
  ScopedBuiltin builtin_{[&](auto& s) {
    s.upstream_base_url = demo_->BaseURL();
    s.upload_base_url = demo_->BaseURL();
  }};
  // Made after the addresses are in place and gone before they are put back.
  std::unique_ptr<TestApp> app_ = std::make_unique<TestApp>(
      TestApp::Options{.demo = true, .video_timings = app::DemoVideoTimings(0ms)});

  HttpTestClient client() const { return app_->client(); }
  // An ASSERT leaves only this helper, not the test that called it. Tests that generate images
  // need the key stored first.
  void SetKey() {
    ASSERT_EQ(client().PutJSON("/api/profile", R"({"api_key":"sk-demo"})").status, 200);
  }

  // Creates an image task and polls it every 50 milliseconds until it succeeds or fails. Callers
  // get the final record, or the last one seen when the limit runs out.
  nlohmann::json Run(const nlohmann::json& body, std::chrono::seconds limit = 60s) {
    auto created = client().PostJSON("/api/image/generate", body.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    // A reply without a task_id gives 0 here.
    const std::string id = std::to_string(created.Json().value("task_id", 0));
    auto deadline = std::chrono::steady_clock::now() + limit;
    nlohmann::json task;
    while (std::chrono::steady_clock::now() < deadline) {
      task = client().Get("/api/image/tasks/" + id).Json();
      // These two states are the only ends the loop accepts; anything else is polled again until
      // the deadline.
      if (task["status"] == "success" || task["status"] == "failed") return task;
      std::this_thread::sleep_for(50ms);
    }
    // ADD_FAILURE records the failure and lets the function return a value, which a fatal
    // assertion could not do.
    ADD_FAILURE() << "task " << id << " did not finish: " << task.dump();
    return task;
  }

  // Width and height of the task's saved picture; {0, 0} when none decodes.
  std::pair<int, int> SavedSize(const nlohmann::json& task) {
    auto file = client().Get("/api/image/file/" + std::to_string(task["ID"].get<int64_t>()));
    if (file.status != 200) return {0, 0};
    try {
      // Opening the bytes as a picture shows that the saved file is an image and not, for example,
      // an error page.
      auto image = vips::VImage::new_from_buffer(file.body.data(), file.body.size(), "");
      return {image.width(), image.height()};
    } catch (const vips::VError&) {
      // libvips keeps its error text in a global buffer, so it is cleared to stay out of later
      // messages.
      vips_error_clear();
      return {0, 0};
    }
  }
};

TEST_F(DemoAppTest, ProfileSaysDemoAfterItsOwnKeys) {
  auto reply = client().Get("/api/profile");
  ASSERT_EQ(reply.status, 200);
  // The flag must be the last thing in the body. The searched tail is 12 characters long, so in a
  // body of 200 bytes the position has to be 188; a missing flag gives npos and fails as well.
  EXPECT_EQ(reply.body.find("\"demo\":true"),
            reply.body.size() - std::string("\"demo\":true}").size())
      << reply.body;
  auto profile = reply.Json();
  // The profile shows the overridden upstream address, which proves that the override took effect
  // before the application started.
  EXPECT_EQ(profile["base_url"], demo_->BaseURL());
}

TEST(ProfileTest, NoDemoKeyOutsideDemoMode) {
  // A plain TestApp without the fixture, so neither the demo option nor the address override
  // applies.
  TestApp app;
  auto profile = app.client().Get("/api/profile").Json();
  EXPECT_FALSE(profile.contains("demo")) << profile.dump();
  // The keys keep the order they always had.
  std::vector<std::string> keys;
  for (auto it = profile.begin(); it != profile.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"api_key", "base_url", "email", "id", "proxy_url",
                                            "timeout", "username", "video_api_key"}));
}

TEST_F(DemoAppTest, ImagePathsFinishWithThePictureSaved) {
  SetKey();
  // A tiny real PNG as the reference the page would send.
  auto reference = services::demo::RenderDemoPicture("ref", 20, 20);
  ASSERT_TRUE(reference.ok());
  const std::string ref = "data:image/png;base64," + platform::Base64Encode(*reference);
  // Each row takes a different request path and names the size the saved picture must have. For
  // 16:9 that is 1536 x 864, since 1536 / 16 * 9 = 864; 9:16 swaps the two, and the row without a
  // ratio gets a square.
  const struct {
    const char* name;
    nlohmann::json body;
    std::pair<int, int> size;
  } cases[] = {
      {"generations",
       {{"model", "image2"},
        {"prompt", "城市夜景"},
        {"aspect_ratio", "16:9"},
        {"resolution", "1k"}},
       {1536, 864}},
      {"edits",
       {{"model", "image2"}, {"prompt", "换成蓝色"}, {"ref_image_b64", ref}},
       {1024, 1024}},
      // Upload family: the reference goes to the upload service, the
      // picture comes back by address and is downloaded.
      {"upload and address",
       {{"model", "banana-standard"},
        {"prompt", "海边"},
        {"aspect_ratio", "1:1"},
        {"resolution", "1k"},
        {"ref_image_b64", ref}},
       {1024, 1024}},
      // The local GPT ladder: its first step, the responses request, answers.
      {"responses",
       {{"model", "GPT本地版"}, {"prompt", "森林"}, {"aspect_ratio", "9:16"}},
       {864, 1536}},
  };
  for (const auto& c : cases) {
    auto task = Run(c.body);
    // EXPECT lets the remaining paths run after one fails. The dump is cut to 400 characters to
    // keep the message readable.
    EXPECT_EQ(task["status"], "success") << c.name << ": " << task.dump().substr(0, 400);
    // A success status alone is not enough: SavedSize fetches the file, and its {0, 0} for a
    // missing or undecodable picture matches no row.
    EXPECT_EQ(SavedSize(task), c.size) << c.name;
  }
}

TEST_F(DemoAppTest, RefusalsReachTheTaskAsTheirErrors) {
  // No key: the page's own check refuses before anything is sent, so the
  // refusal is asked of the upstream directly.
  HttpTestClient upstream(demo_->Port());
  auto no_key =
      upstream.PostJSON("/v1/images/generations", R"({"model":"gpt-image-2","prompt":"x"})");
  // The request carries no Authorization header, which the upstream answers in its own error shape
  // with a code.
  EXPECT_EQ(no_key.status, 401);
  EXPECT_EQ(no_key.Json()["error"]["code"], "invalid_api_key");

  SetKey();
  auto failed = Run({{"model", "image2"}, {"prompt", "门 #fail"}});
  EXPECT_EQ(failed["status"], "failed");
  // The task's error joins the upstream's status and message, so both must survive the way through
  // the application.
  EXPECT_EQ(failed["error"], "API error (400): 演示：提示词含 #fail，上游拒绝了这个请求");
}

TEST_F(DemoAppTest, ModelListAndConnectionTestSeeAHealthyUpstream) {
  SetKey();
  auto models = client().Get("/api/models/remote");
  ASSERT_EQ(models.status, 200) << models.body;
  bool found = false;
  // The parsed reply is kept in a variable because the loop below walks a reference into it;
  // looping over a member of the temporary would leave that reference dangling.
  const auto list = models.Json();
  for (const auto& entry : list["models"]) found = found || entry["id"] == "gpt-image-2";
  EXPECT_TRUE(found) << models.body.substr(0, 300);

  auto probe = client().Send(boost::beast::http::verb::post, "/api/connection/test").Json();
  // The probe reports the model list and the image endpoint separately, each with its own ok and
  // status.
  EXPECT_EQ(probe["models"]["ok"], true);
  EXPECT_EQ(probe["models"]["status"], 200);
  // The probe's made-up model is refused as unknown, which still counts as reachable.
  EXPECT_EQ(probe["images"]["ok"], true);
  EXPECT_EQ(probe["images"]["status"], 400);
  // Looking for the code makes sure that the 400 came from the unknown model and not from some
  // other refusal.
  EXPECT_NE(probe["images"]["body"].get<std::string>().find("model_not_found"), std::string::npos);
}

TEST_F(DemoAppTest, StreamsChatAsServerSentEventsAndAnswersUnknownPathsInTheErrorShape) {
  HttpTestClient upstream(demo_->Port());
  auto reply = upstream.Send(
      boost::beast::http::verb::post, "/v1/chat/completions",
      R"({"model":"gpt-image-2","stream":true,"messages":[{"role":"user","content":"船"}]})",
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "text/event-stream");
  // The stream must open with a data event holding an object and close with the [DONE] event and
  // its blank line.
  EXPECT_TRUE(reply.body.starts_with("data: {")) << reply.body.substr(0, 100);
  EXPECT_TRUE(reply.body.ends_with("data: [DONE]\n\n"));
  auto link = reply.body.find("(" + demo_->BaseURL() + "/v1/files/");
  ASSERT_NE(link, std::string::npos);
  // Turns the link into a path on the same server. With base address B, "(B/v1/files/x)" loses the
  // bracket and B, leaving "/v1/files/x)" and what follows; the next line cuts at the closing
  // bracket.
  std::string path = reply.body.substr(link + 1 + demo_->BaseURL().size());
  path = path.substr(0, path.find(')'));
  // The link in the text has to lead to a real picture that needs no key.
  auto picture = upstream.Get(path);
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.Header("Content-Type"), "image/png");

  auto unknown = upstream.Get("/v1/nothing-here");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Json()["error"]["code"], "not_found");
}

TEST_F(DemoAppTest, VideoTaskRunsToTheSavedClip) {
  // Demo mode polls as often as the demo answers, within sane bounds.
  EXPECT_EQ(app::DemoVideoTimings(0ms).poll_interval, 100ms);
  // 1500 milliseconds lies between the bounds and passes unchanged, while 600 seconds is cut to 5.
  EXPECT_EQ(app::DemoVideoTimings(1500ms).poll_interval, 1500ms);
  EXPECT_EQ(app::DemoVideoTimings(600s).poll_interval, 5000ms);
  // Video requests use a key of their own, so SetKey would not be enough here.
  ASSERT_EQ(client().PutJSON("/api/profile", R"({"video_api_key":"sk-demo"})").status, 200);
  // The sub-model starts from a first frame, which goes to the upload service.
  auto frame = services::demo::RenderDemoPicture("frame", 32, 18);
  ASSERT_TRUE(frame.ok());
  const std::string first = "data:image/png;base64," + platform::Base64Encode(*frame);

  // Prompts carry the markers that steer the demo upstream. The error column is the text that a
  // failed task must contain.
  const struct {
    const char* prompt;
    const char* status;
    const char* error;
  } cases[] = {
      {"小猫在草地上追蝴蝶", "success", ""},
      // Two refused status requests are retried without a word.
      {"港口 #busy", "success", ""},
      {"桥 #fail", "failed", "演示：提示词含 #fail，上游拒绝了这个请求"},
  };
  for (const auto& c : cases) {
    auto created =
        client().PostJSON("/api/video/generate", nlohmann::json{{"model", "happyhorse-video"},
                                                                {"prompt", c.prompt},
                                                                {"first_frame_b64", first}}
                                                     .dump());
    // A refused creation ends the test here, since there would be no task to poll.
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = std::to_string(created.Json().value("task_id", 0));
    nlohmann::json task;
    // Same polling as Run, on the video routes. On a timeout the loop simply ends, and the status
    // assertion after it reports the unfinished task.
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < deadline;) {
      task = client().Get("/api/video/tasks/" + id).Json();
      if (task["status"] == "success" || task["status"] == "failed") break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(task["status"], c.status) << c.prompt << ": " << task.dump();
    // The message is searched for, not compared, so text around the upstream's own words is
    // allowed.
    EXPECT_NE(task["error"].get<std::string>().find(c.error), std::string::npos)
        << c.prompt << ": " << task.dump();
    // Wrapped in a string_view to compare the text; two plain char pointers would compare
    // addresses. A failed task has no clip to fetch.
    if (std::string_view(c.status) != "success") continue;
    // The upstream's own task id is kept in the record beside the local number used in the routes.
    EXPECT_TRUE(task["upstream_task_id"].get<std::string>().starts_with("video_demo_"));
    auto file = client().Get("/api/video/file/" + id);
    ASSERT_EQ(file.status, 200) << c.prompt;
    // The clip must arrive byte for byte as the demo serves it, after download, storage and
    // delivery.
    EXPECT_EQ(file.body, services::demo::DemoClipMP4()) << c.prompt;
  }
}

TEST_F(DemoAppTest, AssistantHoldsAConversationInText) {
  SetKey();
  auto conversation = client().PostJSON("/api/multimodal/conversations", "");
  ASSERT_EQ(conversation.status, 200) << conversation.body;
  // The new conversation's number becomes part of the path, so both turns and the final listing
  // address the same conversation.
  const std::string path = "/api/multimodal/conversations/" +
                           std::to_string(conversation.Json()["ID"].get<int64_t>()) + "/messages";
  for (const char* question : {"帮我写一首关于秋天的诗", "再短一点"}) {
    auto turn =
        client().PostJSON(path, nlohmann::json{{"content", question}, {"mode", "chat"}}.dump());
    ASSERT_EQ(turn.status, 200) << turn.body;
    std::string answer = turn.Json()["assistant_message"]["content"];
    // The demo's answer quotes the question, so each turn proves that its own text reached the
    // upstream, not the one before it.
    EXPECT_NE(answer.find(std::string("“") + question + "”"), std::string::npos) << answer;
  }
  auto messages = client().Get(path).Json()["messages"];
  // Two turns store a question and an answer each, 2 * 2 = 4 messages.
  EXPECT_EQ(messages.size(), 4u) << messages.dump();
}

TEST_F(DemoAppTest, UploadFormsGetAPublicAddress) {
  HttpTestClient upstream(demo_->Port());
  MultipartBody form;
  // The content is no picture although it is declared as one; the upload is accepted without being
  // decoded.
  form.File("image", "reference.png", "image/png", "not really a png");
  auto reply = upstream.Send(boost::beast::http::verb::post, "/v1/uploads", form.Finish(),
                             {{"Content-Type", form.ContentType()}, {"Authorization", "Bearer k"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Only the form of the address is checked; nothing is fetched from it.
  EXPECT_TRUE(reply.Json()["url"].get<std::string>().starts_with("https://")) << reply.body;
}

}  // namespace
