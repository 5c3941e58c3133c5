// The prompt aid: its instruction texts, and the call through the real
// server against the fake upstream.
#include <gtest/gtest.h>

#include <chrono>

#include "backend/platform/builtin_settings.h"
#include "backend/services/prompt/prompt_infer.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_app.h"

namespace {

using nlohmann::json;
using testing_support::FakeReply;

// The texts are spelled out here instead of being taken from the service, so a changed wording
// there fails the test. An instruction is the opening, the page kind, the rules, the requirement,
// then the optional note and input lines.
constexpr const char* kOpening =
    "你是一个中文 NIVORA 提示词策划助手。请根据用户已有输入，直接输出可复制进页面的";
constexpr const char* kRules = "。不要解释，不要写标题，不要使用 Markdown。";
constexpr const char* kImageRequirement =
    "内容要包含主体、环境、构图、风格、光影、材质细节、画幅适配和避免事项。";
constexpr const char* kImageNote =
    "如果有参考图，请结合参考图特征，并强调保持主体结构、颜色和关键细节一致。";

TEST(PromptInstructionTest, TextsPerPageKind) {
  struct Case {
    const char* page;
    const char* text;
    const char* context;
    bool images;
    std::string want;
  };
  // Page names are case sensitive: "Video" gets the image text. An empty text or context drops its
  // whole line, and when both are present the page parameters come before the user's request. The
  // reference image note follows the requirement without a line break.
  const Case cases[] = {
      {"video", "海边", "", false,
       std::string(kOpening) + "视频生成提示词" + kRules +
           "内容要包含主体、场景、镜头运动、动作节奏、光影质感、画面比例适配和避免事项。" +
           "\n用户原始需求：海边"},
      {"Video", "海边", "", false,
       std::string(kOpening) + "图片生成提示词" + kRules + kImageRequirement +
           "\n用户原始需求：海边"},
      {"emergency-image", "", "比例 16:9", false,
       std::string(kOpening) + "应急图片生成提示词" + kRules + kImageRequirement +
           "\n页面参数：比例 16:9"},
      {"ecommerce-image", "", "", true,
       std::string(kOpening) + "电商主图和详情图生成需求文案" + kRules +
           "内容要包含商品卖点、目标人群、主图方向、详情图模块、视觉风格、禁忌和保真要求，方便后续"
           "批量生成电商图。" +
           kImageNote},
      {"image", "猫", "比例 1:1", true,
       std::string(kOpening) + "图片生成提示词" + kRules + kImageRequirement + kImageNote +
           "\n页面参数：比例 1:1\n用户原始需求：猫"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(services::buildPromptInferInstruction(c.page, c.text, c.context, c.images), c.want)
        << c.page;
  }
}

class PromptInferTest : public ::testing::Test {
 protected:
  // The app is built here, after all members exist, so the built-in settings already point at the
  // fake upstream when it starts.
  void SetUp() override { app_ = std::make_unique<testing_support::TestApp>(); }
  testing_support::HttpTestClient client() const { return app_->client(); }
  // The key is stored through the profile route. ASSERT_EQ needs a void function and leaves SetKey
  // alone on failure, not the calling test.
  void SetKey() {
    ASSERT_EQ(client().PutJSON("/api/profile", R"({"api_key":"sk-test"})").status, 200);
  }

  // The order of these members matters. builtin_ reads upstream_ while it is constructed, so
  // upstream_ must come first; app_ comes last and is therefore destroyed before the upstream and
  // the settings it uses.
  testing_support::NoProxyEnvironment no_proxy_;
  testing_support::FakeUpstream upstream_;
  testing_support::ScopedBuiltin builtin_{
      [this](platform::BuiltinSettings& s) { s.upstream_base_url = upstream_.BaseURL(); }};
  std::unique_ptr<testing_support::TestApp> app_;
};

TEST_F(PromptInferTest, AnswersAndRefusals) {
  // The text is fine here, so the refusal comes from the missing key alone. This has to run before
  // SetKey.
  auto noKey = client().PostJSON("/api/prompt/infer", R"({"text":"猫"})");
  EXPECT_EQ(noKey.status, 400);
  EXPECT_EQ(noKey.Json()["error"], "请先在设置中配置图片/API Key");
  SetKey();
  auto unbound = client().PostJSON("/api/prompt/infer", R"({"text":5})");
  EXPECT_EQ(unbound.status, 400);
  EXPECT_TRUE(unbound.Json()["error"].get<std::string>().starts_with("推理参数错误: "))
      << unbound.body;
  // Text and context made of spaces count as empty, and without a picture nothing is left to work
  // from.
  auto empty = client().PostJSON("/api/prompt/infer", R"({"text":"  ","context":" "})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.Json()["error"], "请先输入需求或上传参考图");

  // The reply must be queued before the call that consumes it. Its padded content shows that the
  // answer is trimmed.
  upstream_.Enqueue(
      "/v1/chat/completions",
      FakeReply::Json(200, R"({"choices":[{"message":{"content":"  一只橘猫  "}}]})"));
  // Context alone is enough to ask. The model named in the request is not used: the answer and the
  // upstream call both carry the built-in name.
  auto answer = client().PostJSON("/api/prompt/infer",
                                  R"({"page":"video","model":"gpt-4o","context":" 比例 16:9 "})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.Json(), json::parse(R"({"text":"一只橘猫","model":"Tarvik推理"})"));
  auto sent = upstream_.Requests("/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  // The last content part holds the instruction, built from the trimmed context, an empty text and
  // no pictures.
  EXPECT_EQ(sent[0].json["messages"][0]["content"].back()["text"],
            services::buildPromptInferInstruction("video", "", "比例 16:9", false));
  EXPECT_EQ(sent[0].json["model"], "Tarvik推理");

  // Chat completions first; the responses style when that fails.
  struct Fallback {
    const char* name;
    FakeReply chat;
    FakeReply responses;
    int status;
    json answer;
  };
  // A 503 from chat completions is hidden from the page when the responses style answers. When
  // both fail, the page gets a 502 whose message carries the upstream status and body.
  const Fallback fallbacks[] = {
      {"chat completions fail, responses answers", FakeReply::Text(503, "down"),
       FakeReply::Json(200,
                       R"({"output":[{"content":[{"type":"output_text","text":" 一只白猫 "}]}]})"),
       200, json::parse(R"({"text":"一只白猫","model":"Tarvik推理"})")},
      {"both fail", FakeReply::Text(503, "down"), FakeReply::Text(503, "down"), 502,
       json::parse(R"({"error":"推理失败: API 错误 (503): down"})")},
  };
  for (const auto& f : fallbacks) {
    // The count runs on across the cases, so it is taken before each call. Exactly one more
    // request shows that the second style was tried once and not repeated.
    const size_t responsesBefore = upstream_.Count("/v1/responses");
    upstream_.Enqueue("/v1/chat/completions", f.chat);
    upstream_.Enqueue("/v1/responses", f.responses);
    auto reply = client().PostJSON("/api/prompt/infer", R"({"text":"猫"})");
    EXPECT_EQ(reply.status, f.status) << f.name << ": " << reply.body;
    EXPECT_EQ(reply.Json(), f.answer) << f.name;
    EXPECT_EQ(upstream_.Count("/v1/responses"), responsesBefore + 1) << f.name;
  }
}

TEST_F(PromptInferTest, ClosingThePageAbortsTheCall) {
  SetKey();
  // The reply is held back for 60 seconds, so the call cannot end by itself during the test. A
  // hang-up seen within one second must come from the closed page.
  upstream_.Enqueue(
      "/v1/chat/completions",
      FakeReply::Json(200, R"({"output_text":"late"})").After(std::chrono::seconds(60)));
  auto held = client().PostJSONAndHold("/api/prompt/infer", R"({"text":"猫"})");
  // The page may close only after the upstream has the request; otherwise there might be no
  // running call to abort.
  ASSERT_TRUE(upstream_.WaitForRequests("/v1/chat/completions", 1));
  held.Close();
  EXPECT_TRUE(upstream_.WaitForHangUps("/v1/chat/completions", 1, std::chrono::seconds(1)));
  // The responses style is not tried for a page that went away.
  EXPECT_FALSE(upstream_.WaitForRequests("/v1/responses", 1, std::chrono::milliseconds(300)));
}

}  // namespace
