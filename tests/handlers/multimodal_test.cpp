// The assistant through the real server: conversations, turns against the
// fake upstream, pictures saved and served, cancellation and open-folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

#include "backend/models/db.h"
#include "backend/models/multimodal.h"
#include "backend/platform/builtin_settings.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::TestApp;

// A valid 1x1 PNG.
constexpr const char* kPixelPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg"
    "==";

// The fake upstream queues, counts and records by path, so these constants select both the replies
// a test prepares and the requests it inspects afterwards. Replies queued on one path don't answer
// calls on another, which is how the tests tell a chat turn, its fallback and a picture turn
// apart.
constexpr const char* kChatPath = "/v1/chat/completions";
constexpr const char* kResponsesPath = "/v1/responses";
constexpr const char* kImagesPath = "/v1/images/generations";

// n counts units, not bytes: 25 times a three-byte Chinese character gives 75 bytes.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The extra pair of braces makes "choices" an array of one object, the shape of a chat completion.
// With one pair fewer it would be an object.
FakeReply ChatAnswer(const std::string& text) {
  return FakeReply::Json(200, json{{"choices", {{{"message", {{"content", text}}}}}}}.dump());
}

// Every answer carries the same pixel, so pictures saved from several answers can be told apart by
// their addresses only.
FakeReply PictureAnswer() {
  return FakeReply::Json(200, std::string(R"({"data":[{"b64_json":")") + kPixelPNG + "\"}]}");
}

// The text part of a chat-completions request the upstream received.
std::string SentPrompt(const testing_support::RecordedRequest& request) {
  // The text part comes last, behind any pictures, hence back(). The request must hold a message
  // whose content is a non-empty array.
  const auto& content = request.json["messages"][0]["content"];
  return content.back()["text"].get<std::string>();
}

// Fixture with a running app, a fake upstream and no API key saved. Tests talk to the app over
// HTTP and read the message table directly where the stored result matters. The order of the
// members is part of the setup: the override needs the upstream's address, and the app must start
// after the override and stop before either goes away.
class MultimodalTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the app starts with the upstream override already in
  // force.
  void SetUp() override { app_ = std::make_unique<TestApp>(); }

  // Asks app_ anew each time, so it also works after a test has replaced the app.
  testing_support::HttpTestClient client() const { return app_->client(); }
  void SetKeys(const std::string& profile = R"({"api_key":"sk-test"})") {
    ASSERT_EQ(client().PutJSON("/api/profile", profile).status, 200);
  }
  // Uses EXPECT because gtest's ASSERT macros need a void function. A reply without an ID yields
  // 0, which no test treats as a valid conversation.
  int64_t NewConversation() {
    auto reply = client().Send(boost::beast::http::verb::post, "/api/multimodal/conversations");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.Json().value("ID", int64_t{0});
  }
  std::string MessagesPath(int64_t id) const {
    return "/api/multimodal/conversations/" + std::to_string(id) + "/messages";
  }
  testing_support::HttpReply Send(int64_t id, const json& body) {
    return client().PostJSON(MessagesPath(id), body.dump());
  }
  // Reads the database instead of the messages route, so it shows what was really stored, even for
  // a deleted conversation. Ascending ids put the oldest message first and the latest reply at
  // back().
  std::vector<models::MultimodalMessage> StoredMessages(int64_t conversation) {
    models::Query query;
    query.where = "conversation_id = ?";
    query.binds = {conversation};
    query.order = "id ASC";
    return models::Find(app_->state().db, models::MultimodalMessageTable(), query).value();
  }

  testing_support::NoProxyEnvironment no_proxy_;
  FakeUpstream upstream_;
  // The lambda runs while this member is being built and reads upstream_, which therefore has to
  // be declared above it. Chat, picture and upload calls all go to the same fake server.
  testing_support::ScopedBuiltin builtin_{[this](platform::BuiltinSettings& s) {
    s.upstream_base_url = upstream_.BaseURL();
    s.upload_base_url = upstream_.BaseURL();
  }};
  std::unique_ptr<TestApp> app_;
};

TEST_F(MultimodalTest, ConversationsMessagesAndTitles) {
  auto model = client().Get("/api/multimodal/model").Json();
  EXPECT_EQ(model, json::parse(R"({"model":"Tarvik推理","display_name":"本地智能助手"})"));

  const int64_t id = NewConversation();
  ASSERT_GT(id, 0);
  // The conversation exists and the text is fine, so the missing key is the only reason for this
  // refusal.
  auto noKey = Send(id, {{"content", "hi"}});
  EXPECT_EQ(noKey.status, 400);
  EXPECT_EQ(noKey.Json()["error"], "请先在设置中配置 API Key");
  SetKeys();

  struct Refusal {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<std::string> seven(7, "data:image/png;base64,AAAA");
  // One byte over 8 MiB once decoded ("AAAA" is three zero bytes).
  const std::string oversize = "data:image/png;base64," + Repeat("AAAA", ((8u << 20) + 3) / 3);
  // Seven pictures are one over the limit of six. The size case has 8388611 / 3 = 2796203 units of
  // three bytes, which is 8388609 bytes against a limit of 8388608. Picture numbers in the errors
  // start at 1: the web address in front of the oversized picture is accepted, so the error names
  // picture 2.
  const Refusal refusals[] = {
      {"/api/multimodal/conversations/abc/messages", R"({"content":"hi"})", 404, "对话不存在"},
      {"/api/multimodal/conversations/999/messages", R"({"content":"hi"})", 404, "对话不存在"},
      {MessagesPath(id), json{{"content", "hi"}, {"images", seven}}.dump(), 400,
       "一次最多上传 6 张图片"},
      {MessagesPath(id), R"({"content":"  ","images":[]})", 400, "请输入文字或上传图片"},
      {MessagesPath(id), R"({"content":"hi","images":["data:text/plain;base64,QQ=="]})", 400,
       "第 1 张图片不是有效的图片数据"},
      {MessagesPath(id), R"({"content":"hi","images":["data:image/png;base64,not base64"]})", 400,
       "第 1 张图片不是有效的图片数据"},
      {MessagesPath(id), R"({"content":"hi","images":["C:\\cat.png"]})", 400,
       "第 1 张图片不是有效的图片数据"},
      {MessagesPath(id),
       json{{"content", "hi"}, {"images", {"https://cdn.example/a.png", oversize}}}.dump(), 400,
       "第 2 张图片超过 8 MB"},
  };
  for (const auto& r : refusals) {
    auto reply = client().PostJSON(r.path, r.body);
    EXPECT_EQ(reply.status, r.status) << r.body;
    EXPECT_EQ(reply.Json()["error"], r.error) << r.body;
  }
  // A count of the wrong type is refused while the body is read. Only the prefix is fixed, as the
  // rest describes the mismatch.
  auto unbound = client().PostJSON(MessagesPath(id), R"({"content":"hi","count":"two"})");
  EXPECT_EQ(unbound.status, 400);
  EXPECT_TRUE(unbound.Json()["error"].get<std::string>().starts_with("参数错误: ")) << unbound.body;
  // None of the refused sends left a user message behind.
  EXPECT_TRUE(StoredMessages(id).empty());

  // A first message of 25 Chinese characters names the conversation.
  upstream_.Enqueue(kChatPath, ChatAnswer("好的"));
  auto first = Send(id, {{"content", Repeat("猫", 25)}, {"mode", "chat"}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.Json()["user_message"]["content"], Repeat("猫", 25));
  // A string holding the word null, not a JSON null: a message without pictures stores its absent
  // list this way. A turn with a single generated picture stores "[]" and a cancelled one an empty
  // string, as later tests show.
  EXPECT_EQ(first.Json()["user_message"]["images_json"], "null");
  EXPECT_EQ(first.Json()["assistant_message"]["content"], "好的");
  EXPECT_EQ(first.Json()["assistant_message"]["images_json"], "null");
  EXPECT_EQ(first.Json()["assistant_message"]["image_url"], "");
  // A second turn, to show that only the first message sets the title.
  upstream_.Enqueue(kChatPath, ChatAnswer("再见"));
  ASSERT_EQ(Send(id, {{"content", "later"}, {"mode", "chat"}}).status, 200);

  auto listed = client().Get(MessagesPath(id)).Json();
  // The title is cut by characters, not bytes: 24 of the 25 are kept, which is 72 bytes, and then
  // the dots follow.
  EXPECT_EQ(listed["conversation"]["title"], Repeat("猫", 24) + "...");
  // The messages are listed beside the conversation, not repeated inside it.
  EXPECT_FALSE(listed["conversation"].contains("messages"));
  ASSERT_EQ(listed["messages"].size(), 4u);
  std::vector<std::string> roles;
  for (const auto& message : listed["messages"])
    roles.push_back(message["role"].get<std::string>());
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant"}));

  // Pictures alone leave a fresh conversation's title alone.
  const int64_t second = NewConversation();
  upstream_.Enqueue("/v1/uploads",
                    FakeReply::Json(200, R"({"url":"https://cdn.example/ref.png"})"));
  upstream_.Enqueue(kChatPath, ChatAnswer("一只猫"));
  const std::string picture = std::string("data:image/png;base64,") + kPixelPNG;
  auto imagesOnly = Send(second, {{"images", {picture}}});
  ASSERT_EQ(imagesOnly.status, 200) << imagesOnly.body;
  EXPECT_EQ(imagesOnly.Json()["user_message"]["content"], "");
  // The stored message keeps the data URL the client sent, not the address the upstream gave for
  // the upload.
  EXPECT_EQ(imagesOnly.Json()["user_message"]["images_json"], json::array({picture}).dump());

  auto conversations = client().Get("/api/multimodal/conversations").Json()["conversations"];
  ASSERT_EQ(conversations.size(), 2u);
  // The first conversation was renamed by its message, so the default title at index 0 belongs to
  // the second one: the newer comes first. The model is listed under its display name.
  EXPECT_EQ(conversations[0]["title"], "新对话");
  EXPECT_EQ(conversations[0]["model"], "本地智能助手");

  auto removed = client().Delete("/api/multimodal/conversations/" + std::to_string(id));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.Json(), json::parse(R"({"ok":true})"));
  // Deleting takes the messages along. The conversation is then unknown to the list route and to a
  // second delete alike, while the other conversation stays.
  EXPECT_EQ(client().Get(MessagesPath(id)).status, 404);
  EXPECT_EQ(client().Delete("/api/multimodal/conversations/" + std::to_string(id)).status, 404);
  EXPECT_TRUE(StoredMessages(id).empty());
  EXPECT_EQ(client().Get("/api/multimodal/conversations").Json()["conversations"].size(), 1u);
}

TEST_F(MultimodalTest, PromptCarriesTheHistoryByteForByte) {
  SetKeys();
  const int64_t id = NewConversation();
  upstream_.Enqueue(kChatPath, ChatAnswer("在的"));
  ASSERT_EQ(Send(id, {{"content", "你好"}, {"mode", "chat"}}).status, 200);
  upstream_.Enqueue(kChatPath, ChatAnswer("好"));
  // The blanks around the text are there to be trimmed: the prompt below has the message without
  // them.
  auto reply = Send(id, {{"content", " 再说一次 "},
                         {"mode", "chat"},
                         {"model", "deepseek-v4.1-flash"},
                         {"aspect", "16:9"},
                         {"resolution", "2K"}});
  ASSERT_EQ(reply.status, 200) << reply.body;

  auto sent = upstream_.Requests(kChatPath);
  ASSERT_EQ(sent.size(), 2u);
  // The history holds the earlier turn only. The current message appears once, in its own section,
  // and must not be repeated as history. The size and the mode instruction follow it in that
  // order; 1536x864 is exactly 16:9.
  EXPECT_EQ(
      SentPrompt(sent[1]),
      "你是本地智能助手。用户可能是在聊天、生成图片、编辑图片或反推图片，请按当前输入自行判断。"
      "\n\n对话上下文：\n用户：你好\n助手：在的\n"
      "\n当前用户输入：再说一次"
      "\n输出设置：目标画面比例 16:9，OpenAI 官方画布尺寸 1536x864，目标分辨率档位 1k"
      "。接口只接受 OpenAI "
      "官方画布尺寸，请在该画布限制内尽量贴近目标分辨率档位和画面比例构图，不要默认生成 1:1 方图。"
      "\n模式：对话。请只进行文字对话，不要生成图片。");
  EXPECT_EQ(sent[1].json["model"], "deepseek-v4.1-flash");
  EXPECT_EQ(sent[1].json["stream"], false);
  EXPECT_EQ(sent[1].json["messages"][0]["role"], "user");
  EXPECT_EQ(sent[1].Header("Authorization"), "Bearer sk-test");
  // Checks the raw bytes, because the parsed form can't show key order. Keys are written
  // alphabetically: "messages" before "model", "content" before "role", "text" before "type".
  EXPECT_TRUE(sent[1].body.starts_with(R"({"messages":[{"content":[{"text":)")) << sent[1].body;
}

TEST_F(MultimodalTest, TextCallsFallBackToResponses) {
  SetKeys();
  const int64_t id = NewConversation();
  // "QUJD" is base64 for "ABC", so this is 120 characters that decode to 90 bytes. It is valid
  // base64 but no real picture.
  const std::string longBase64 = Repeat("QUJD", 30);
  struct Case {
    std::string name;
    FakeReply chat;
    FakeReply responses;
    int status;
    std::string reply;  // the stored assistant text
  };
  // The chat call comes first, and the responses call is made when it fails or brings no text. If
  // both fail, the error of the chat call is reported, trimmed. An error object counts as a
  // failure even with status 200, and a blank output_text is no answer. A picture in place of text
  // still succeeds, but the user gets a hint about keywords instead of the picture.
  const Case cases[] = {
      {"responses answers", FakeReply::Text(500, "boom"),
       FakeReply::Json(
           200, R"({"output":[{"content":[{"type":"output_text","text":"来自 responses"}]}]})"),
       200, "来自 responses"},
      {"both fail", FakeReply::Text(500, " boom \n"),
       FakeReply::Json(500, R"({"error":{"message":"x"}})"), 502, "调用失败: API 错误 (500): boom"},
      {"picture instead of text",
       FakeReply::Json(200, R"({"choices":[{"message":{"content":""}}]})"),
       FakeReply::Json(
           200, R"({"output":[{"type":"image_generation_call","result":")" + longBase64 + "\"}]}"),
       200,
       "模型返回了图片链接，但当前自动模式未命中生图关键词。如需生图，请在消息里加入“生成、图片、风"
       "格、尺寸、比例”等关键词。"},
      {"error inside a success", FakeReply::Json(200, R"({"error":{"message":"quota used up"}})"),
       FakeReply::Json(200, R"({"output_text":"  "})"), 502, "调用失败: quota used up"},
  };
  // Every case has to use up both queued replies. One left over would answer the next case and
  // shift all that follow.
  for (const auto& c : cases) {
    upstream_.Enqueue(kChatPath, c.chat);
    upstream_.Enqueue(kResponsesPath, c.responses);
    auto reply = Send(id, {{"content", c.name}, {"mode", "chat"}});
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    // A failed turn returns its assistant message as well, next to the 502, and stores the same
    // text, so the failure stays visible in the conversation.
    EXPECT_EQ(reply.Json()["assistant_message"]["content"], c.reply) << c.name;
    auto stored = StoredMessages(id);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.back().Content, c.reply) << c.name;
  }
  auto responses = upstream_.Requests(kResponsesPath);
  ASSERT_FALSE(responses.empty());
  // These sends name no model, so this is the default one. Unlike the chat call, the input goes
  // out as one plain string.
  EXPECT_EQ(responses[0].json["model"], "Tarvik推理");
  EXPECT_TRUE(responses[0].json["input"].is_string());
}

TEST_F(MultimodalTest, AutoModeTakesTheImagePathOnlyForItsKeywords) {
  SetKeys();
  const int64_t id = NewConversation();
  // Default replies answer any number of calls on both paths, so a wrong choice of path would also
  // succeed. The counts below are what tells them apart.
  upstream_.SetDefault(kChatPath, ChatAnswer("一首诗"));
  upstream_.SetDefault(kImagesPath, PictureAnswer());
  ASSERT_EQ(Send(id, {{"content", "帮我写一首诗"}}).status, 200);
  EXPECT_EQ(upstream_.Count(kChatPath), 1u);
  EXPECT_EQ(upstream_.Count(kImagesPath), 0u);

  // No mode is given here either. The word 生成 in the text is one of the keywords that lead to the
  // image path, and the chat count must stay at 1.
  auto picture =
      Send(id, {{"content", "生成一张猫的海报"}, {"aspect", "16:9"}, {"resolution", "2k"}});
  ASSERT_EQ(picture.status, 200) << picture.body;
  EXPECT_EQ(upstream_.Count(kChatPath), 1u);
  auto sent = upstream_.Requests(kImagesPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json["model"], "gpt-image-2");
  // The 2k tier at 16:9: 3072 / 16 = 192 and 192 * 9 = 1728. The ratio travels in the size alone,
  // so no aspect_ratio field is sent.
  EXPECT_EQ(sent[0].json["size"], "3072x1728");
  EXPECT_EQ(sent[0].json["response_format"], "b64_json");
  EXPECT_EQ(sent[0].json["n"], 1);
  EXPECT_FALSE(sent[0].json.contains("aspect_ratio"));
  EXPECT_FALSE(sent[0].HasHeader("User-Agent"));
  EXPECT_EQ(picture.Json()["assistant_message"]["content"], "已生成 1 张图片。");
  // The first picture has its own field, image_url, and this list holds the extra ones only. With
  // one picture it is therefore empty.
  EXPECT_EQ(picture.Json()["assistant_message"]["images_json"], "[]");
}

TEST_F(MultimodalTest, CountOfFourWithOneFailingExtraPicture) {
  SetKeys();
  const int64_t id = NewConversation();
  upstream_.Enqueue(kImagesPath, PictureAnswer());
  upstream_.Enqueue(kImagesPath, PictureAnswer());
  // The third call to arrive gets the failure. The first picture is asked for before the extras,
  // so the failure always hits one of the extras, and it doesn't matter which.
  upstream_.Enqueue(kImagesPath, FakeReply::Json(500, R"({"error":{"message":"busy"}})"));
  upstream_.Enqueue(kImagesPath, PictureAnswer());
  auto reply = Send(id, {{"content", "cat"}, {"mode", "image"}, {"count", 4}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(upstream_.Count(kImagesPath), 4u);
  const json answer = reply.Json()["assistant_message"];
  EXPECT_EQ(answer["content"], "已生成 3 张图片。部分图片生成失败，可重试补充。");
  const std::string first = answer["image_url"];
  // images_json is a string that contains JSON, so it needs a second parse. Three of four pictures
  // arrived: one in image_url and two here.
  auto rest = json::parse(answer["images_json"].get<std::string>());
  ASSERT_EQ(rest.size(), 2u);
  std::vector<std::string> all{first, rest[0].get<std::string>(), rest[1].get<std::string>()};
  for (const auto& address : all) {
    ASSERT_TRUE(address.starts_with("/generated/multimodal/mm_")) << address;
    auto served = client().Get(address);
    EXPECT_EQ(served.status, 200) << address;
    // A PNG starts with a non-text byte, followed by the letters PNG, hence the offset of 1.
    EXPECT_EQ(served.body.substr(1, 3), "PNG");
  }
  // The pictures have identical bytes, so their names can't come from the content alone.
  EXPECT_NE(all[0], all[1]);
  EXPECT_NE(all[1], all[2]);

  // When the first picture fails, the turn fails whatever the count.
  upstream_.Enqueue(kImagesPath, FakeReply::Json(400, R"({"error":{"message":"bad prompt"}})"));
  auto failed = Send(id, {{"content", "cat again"}, {"mode", "image"}, {"count", 3}});
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.Json()["error"], "API error (400): bad prompt");
  EXPECT_EQ(failed.Json()["assistant_message"]["content"], "调用失败: API error (400): bad prompt");
  // Four calls from the first turn and one from this one: the two extras were not requested after
  // the first picture failed.
  EXPECT_EQ(upstream_.Count(kImagesPath), 5u);
}

TEST_F(MultimodalTest, ExtraPicturesWithoutAThreadFailButTheTurnAnswers) {
  // The system grants one more thread, then refuses, as a process limit does.
  auto started = std::make_shared<std::atomic<int>>(0);
  // Stops the app from SetUp before its replacement starts, so the two don't run side by side.
  app_.reset();
  app_ = std::make_unique<TestApp>(
      TestApp::Options{.task_threads = [started](std::function<void()> body) {
        // fetch_add returns the old value: the first call sees 0 and gets its thread, and any
        // later call sees 1 or more and throws. std::thread throws this same error when the system
        // has no thread to give.
        if (started->fetch_add(1) >= 1) {
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        return std::thread(std::move(body));
      }});
  SetKeys();
  const int64_t id = NewConversation();
  upstream_.SetDefault(kImagesPath, PictureAnswer());
  auto reply = Send(id, {{"content", "cat"}, {"mode", "image"}, {"count", 4}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Json()["assistant_message"]["content"],
            "已生成 2 张图片。部分图片生成失败，可重试补充。");
  EXPECT_EQ(upstream_.Count(kImagesPath), 2u);
  // One thread granted and one refused. Four pictures need three extras, yet there is no third
  // attempt after the refusal. The first picture doesn't use this hook, so it and the one granted
  // extra make two pictures.
  EXPECT_EQ(started->load(), 2);
  // The refused thread must not take the server down with it.
  EXPECT_EQ(client().Get("/api/multimodal/model").status, 200);
}

TEST_F(MultimodalTest, ReasoningModelsUploadPicturesWithTheVideoKey) {
  // Two different keys, so the header on the upload shows which one was used.
  SetKeys(R"({"api_key":"sk-test","video_api_key":"vk-1"})");
  const int64_t id = NewConversation();
  const std::string picture = std::string("data:image/png;base64,") + kPixelPNG;
  upstream_.Enqueue("/v1/uploads",
                    FakeReply::Json(200, R"({"url":"https://cdn.example/ref.png"})"));
  upstream_.SetDefault(kChatPath, ChatAnswer("看到了"));
  ASSERT_EQ(Send(id, {{"content", "看图"},
                      {"mode", "reverse"},
                      {"model", "Tarvik推理mini"},
                      {"images", {picture}}})
                .status,
            200);
  auto uploads = upstream_.Requests("/v1/uploads");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Header("Authorization"), "Bearer vk-1");
  auto chats = upstream_.Requests(kChatPath);
  ASSERT_EQ(chats.size(), 1u);
  // The picture part comes ahead of the text and carries the address returned by the upload, not
  // the data URL.
  EXPECT_EQ(
      chats[0].json["messages"][0]["content"][0],
      json::parse(R"({"type":"image_url","image_url":{"url":"https://cdn.example/ref.png"}})"));
  EXPECT_EQ(chats[0].json["model"], "Tarvik推理mini");

  // Other models get the pictures as they came, without an upload.
  ASSERT_EQ(Send(id, {{"content", "再看"},
                      {"mode", "chat"},
                      {"model", "deepseek-v4.1-flash"},
                      {"images", {picture}}})
                .status,
            200);
  // Still the one upload from the first turn. The second chat call has the data URL itself in its
  // picture part.
  EXPECT_EQ(upstream_.Count("/v1/uploads"), 1u);
  EXPECT_EQ(upstream_.Requests(kChatPath)[1].json["messages"][0]["content"][0]["image_url"]["url"],
            picture);
}

TEST_F(MultimodalTest, ClosingThePageCancelsTheTurn) {
  SetKeys();
  const int64_t id = NewConversation();
  // The delay is far longer than any wait in this test, so the turn can't end by receiving its
  // answer.
  upstream_.Enqueue(kChatPath, ChatAnswer("too late").After(std::chrono::seconds(60)));
  auto held = client().PostJSONAndHold(MessagesPath(id), R"({"content":"slow one","mode":"chat"})");
  // Closing earlier could end the turn before its outbound call exists, and there would be no
  // hang-up to observe.
  ASSERT_TRUE(upstream_.WaitForRequests(kChatPath, 1));
  held.Close();
  // The outbound call is aborted at once, not left to its time-out.
  EXPECT_TRUE(upstream_.WaitForHangUps(kChatPath, 1, std::chrono::seconds(1)));

  std::vector<models::MultimodalMessage> stored;
  // The client is gone, so no reply tells when the turn has finished. The test polls the table
  // until the assistant message appears, for at most ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    stored = StoredMessages(id);
    if (stored.size() >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Content, "slow one");
  EXPECT_EQ(stored[1].Role, "assistant");
  EXPECT_EQ(stored[1].Content, "已手动取消。");
  EXPECT_EQ(stored[1].ImagesJSON, "");
  // A cancelled chat call is not a failed one: it must not start the fallback to the responses
  // path.
  EXPECT_EQ(upstream_.Count(kResponsesPath), 0u);
}

TEST_F(MultimodalTest, ClosingThePageStopsEveryPictureOfTheTurn) {
  SetKeys();
  const int64_t id = NewConversation();
  // The first picture is answered at once and the two extras are held, so the page closes with one
  // picture done and two under way.
  upstream_.Enqueue(kImagesPath, PictureAnswer());
  upstream_.SetDefault(kImagesPath, PictureAnswer().After(std::chrono::seconds(60)));
  auto held =
      client().PostJSONAndHold(MessagesPath(id), R"({"content":"cats","mode":"image","count":3})");
  ASSERT_TRUE(upstream_.WaitForRequests(kImagesPath, 3));
  held.Close();
  // Two hang-ups, not three, because the first call has already been answered.
  EXPECT_TRUE(upstream_.WaitForHangUps(kImagesPath, 2, std::chrono::seconds(2)));
  std::vector<models::MultimodalMessage> stored;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline && stored.size() < 2) {
    stored = StoredMessages(id);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].Content, "已手动取消。");
  // The picture that did arrive is not attached to the cancelled message.
  EXPECT_EQ(stored[1].ImageURL, "");
}

TEST_F(MultimodalTest, OpenFolderOfASavedPicture) {
  // Written straight into the output folder, so the route has a file to find without a picture
  // turn.
  testing_support::WriteFile(fs::path(app_->paths().MultimodalOutput()) / "mm_5_1.png", "png");
  auto opened = client().PostJSON("/api/multimodal/open-folder",
                                  R"({"path":"/generated/multimodal/mm_5_1.png"})");
  EXPECT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.Json()["ok"], true);
  EXPECT_EQ(opened.Json()["folder"], app_->paths().MultimodalOutput());
  // The revealer records the folders it is asked to show, which lets the test see the request. It
  // is given the folder, not the picture.
  EXPECT_EQ(app_->revealer().Shown(), std::vector<std::string>{app_->paths().MultimodalOutput()});

  struct Case {
    const char* body;
    int status;
  };
  // A path outside the pictures' prefix, a bare ".." and a value that is no string are all refused
  // with 400. The path that climbs to the database answers 404, as for a picture that isn't there.
  const Case cases[] = {
      {R"({"path":"/api/image/file/1"})", 400},
      {R"({"path":"/generated/multimodal/.."})", 400},
      {R"({"path":"/generated/multimodal/../database.db"})", 404},
      {R"({"path":7})", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client().PostJSON("/api/multimodal/open-folder", c.body).status, c.status) << c.body;
  }
  // Still the one entry from the successful call: no refused path got as far as the revealer.
  EXPECT_EQ(app_->revealer().Shown().size(), 1u);
}

}  // namespace
