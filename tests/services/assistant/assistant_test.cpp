// The assistant's pure parts: normalization, the prompt, the answer readers,
// and its picture files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/models/multimodal.h"
#include "backend/platform/base64.h"
#include "backend/services/assistant/answer_extract.h"
#include "backend/services/assistant/conversations.h"
#include "backend/services/assistant/model_calls.h"
#include "backend/services/assistant/multimodal_files.h"
#include "backend/services/assistant/multimodal_request.h"
#include "backend/services/assistant/turn.h"
#include "tests/support/fake_file_revealer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace services;
using nlohmann::json;

// Repeats whole units, so n counts characters even when one takes several bytes.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(MultimodalNormalizeTest, EachFieldFallsBackToItsDefault) {
  // Modes are trimmed but matched case-sensitively: "  chat " is accepted, while "Image" falls
  // back to "auto".
  EXPECT_EQ(normalizeMultimodalMode("Image"), "auto");
  EXPECT_EQ(normalizeMultimodalMode(""), "auto");
  EXPECT_EQ(normalizeMultimodalMode("  chat "), "chat");
  EXPECT_EQ(normalizeMultimodalMode("reverse"), "reverse");
  EXPECT_EQ(normalizeAspect("5:4"), "1:1");
  EXPECT_EQ(normalizeAspect(" 21:9 "), "21:9");
  EXPECT_EQ(normalizeResolution("8k"), "1k");
  // The capital K is not recognized, so this becomes the default 1k and not 2k.
  EXPECT_EQ(normalizeResolution("2K"), "1k");
  EXPECT_EQ(normalizeResolution("4k"), "4k");
  // Counts are clamped to 1 through 6, so zero and negative values still ask for one picture.
  EXPECT_EQ(normalizeImageCount(0), 1);
  EXPECT_EQ(normalizeImageCount(-3), 1);
  EXPECT_EQ(normalizeImageCount(9), 6);
  EXPECT_EQ(normalizeImageCount(4), 4);
  EXPECT_EQ(normalizeMultimodalModel("  Tarvik推理pro "), "Tarvik推理pro");
  EXPECT_EQ(normalizeMultimodalModel("deepseek-v4.1-flash"), "deepseek-v4.1-flash");
  EXPECT_EQ(normalizeMultimodalModel("gpt-4o"), "Tarvik推理");
}

TEST(MultimodalNormalizeTest, SizesComeFromTheTable) {
  struct Case {
    const char* size;
    const char* aspect;
    const char* tier;
    const char* want;
  };
  // A size from the table wins over ratio and tier. "1000x1000" is not in it, so 16:9 at 2k picks
  // 3072x1728. "auto" passes through unchanged. "2K" falls back to 1k and "9:9" to 1:1 before the
  // lookup.
  const Case cases[] = {
      {"1536x864", "1:1", "1k", "1536x864"},  // in the table, whatever the ratio
      {"1000x1000", "16:9", "2k", "3072x1728"}, {"", "21:9", "4k", "3840x1646"},
      {"auto", "16:9", "1k", "auto"},           {"", "4:5", "2K", "1024x1280"},
      {"", "9:9", "4k", "2880x2880"},
  };
  for (const auto& c : cases) {
    // The initializer is positional: ratio, size and tier come in that order after the first four
    // fields, so reordering the struct would break these calls.
    auto req = NormalizeMultimodalSendReq({"x", {}, "", "", c.aspect, c.size, c.tier, 0});
    EXPECT_EQ(req.Size, c.want) << c.size << " " << c.aspect << " " << c.tier;
  }
  size_t entries = 0;
  // Sums the sizes of each tier's row, so adding or removing a table entry changes the total.
  for (const auto& [tier, row] : officialMultimodalSizes()) entries += row.size();
  EXPECT_EQ(entries, 27u);
  EXPECT_TRUE(isAllowedMultimodalSize("3840x2160"));
  EXPECT_FALSE(isAllowedMultimodalSize("3840X2160"));
  EXPECT_EQ(officialImageSizeForAspect("3:2", "4k"), "3840x2560");
}

TEST(AssistantTextTest, CutsCountCodePointsNotBytes) {
  // Each 猫 takes three bytes in UTF-8, so the 25 characters are 75 bytes. The title keeps 24
  // characters and adds the dots; a text of exactly 24 stays whole.
  const std::string chinese25 = Repeat("猫", 25);
  EXPECT_EQ(ConversationTitle(chinese25), Repeat("猫", 24) + "...");
  EXPECT_EQ(ConversationTitle(Repeat("猫", 24)), Repeat("猫", 24));
  // Outer whitespace is trimmed before the cut, so it uses up none of the 800 characters.
  EXPECT_EQ(compactPromptText("  " + Repeat("a", 1000) + "\n", 800), Repeat("a", 800) + "...");
  // These 800 characters take 1600 bytes; a byte count would cut them in half.
  EXPECT_EQ(compactPromptText(Repeat("é", 800), 800), Repeat("é", 800));
}

TEST(AssistantTurnTest, AutoModeKeywords) {
  struct Case {
    const char* mode;
    const char* content;
    bool want;
  };
  // In auto mode the content decides, ignoring letter case for "IMAGE", and blank content never
  // asks for a picture. Mode "image" wants one even with no content.
  const Case cases[] = {
      {"auto", "帮我写一首诗", false},
      {"auto", "生成一张猫的海报", true},
      {"auto", "IMAGE of a cat", true},
      {"auto", "two styles please", true},  // keywords match inside words
      {"auto", "   ", false},
      {"image", "", true},
      {"auto", "画面改成 16:9", true},
  };
  for (const auto& c : cases) {
    MultimodalSendReq req;
    req.Mode = c.mode;
    req.Content = c.content;
    EXPECT_EQ(autoModeWantsImage(req), c.want) << c.content;
  }
}

TEST(AssistantTurnTest, PromptIsWrittenByteForByte) {
  // Two of the four messages should survive: the one with ID 0 and the blank one are dropped. A
  // failed call's text stays in the context, and contents are trimmed.
  std::vector<models::MultimodalMessage> history(4);
  history[0].ID = 3;
  history[0].Role = "user";
  history[0].Content = " 你好 ";
  history[1].ID = 0;  // never stored: left out
  history[1].Role = "user";
  history[1].Content = "ghost";
  history[2].ID = 4;
  history[2].Role = "assistant";
  history[2].Content = "调用失败: boom";
  history[3].ID = 5;
  history[3].Role = "user";
  history[3].Content = "  ";  // blank: left out

  // Empty content with a picture attached is replaced by a standard request, and the picture adds
  // the line about reference images. The empty size resolves from 16:9 at 1k to 1536x864.
  MultimodalSendReq req = NormalizeMultimodalSendReq(
      {"", {"data:image/png;base64,AAAA"}, "", "reverse", "16:9", "", "1k", 1});
  EXPECT_EQ(
      buildMultimodalPrompt(kMultimodalSystemText, history, req),
      "你是本地智能助手。用户可能是在聊天、生成图片、编辑图片或反推图片，请按当前输入自行判断。"
      "\n\n对话上下文：\n用户：你好\n助手：调用失败: boom\n"
      "\n当前用户输入：请根据我上传的图片继续处理。"
      "\n当前输入包含参考图片；如果用户选择的目标比例与原图不一致，请按目标比例重新构图、扩展或留白"
      "，不要因为参考图原始比例不同而拒绝编辑。"
      "\n输出设置：目标画面比例 16:9，OpenAI 官方画布尺寸 1536x864，目标分辨率档位 1k"
      "。接口只接受 OpenAI "
      "官方画布尺寸，请在该画布限制内尽量贴近目标分辨率档位和画面比例构图，不要默认生成 1:1 方图。"
      "\n模式：反推图片。请分析上传图片并输出可复用的中文提示词，不要生成新图片。");

  const std::pair<const char*, const char*> modes[] = {
      {"chat", "\n模式：对话。请只进行文字对话，不要生成图片。"},
      {"image", "\n模式：生图/编辑。请优先调用 image_generation 工具生成或编辑图片。"},
      {"auto",
       "\n模式：自动。只有当前输入包含生成、图片、尺寸、比例、分辨率、风格、修图、改图等生图关键词"
       "时才生成或编辑图片；未命中这些关键词时默认按普通对话回复。"},
  };
  // With no picture the reference line disappears, and with no history the context heading is
  // followed directly by the blank line. The empty ratio and tier show up as their defaults, 1:1
  // and 1k.
  for (const auto& [mode, line] : modes) {
    MultimodalSendReq plain = NormalizeMultimodalSendReq({"hi", {}, "", mode, "", "auto", "", 1});
    std::string prompt = buildMultimodalPrompt("S", {}, plain);
    EXPECT_EQ(prompt,
              std::string("S\n\n对话上下文：\n\n当前用户输入：hi\n输出设置：目标画面比例 1:1，"
                          "OpenAI 官方画布尺寸 auto，目标分辨率档位 1k") +
                  "。接口只接受 OpenAI "
                  "官方画布尺寸，请在该画布限制内尽量贴近目标分辨率档位和画面比例构图，不要默认生成"
                  " 1:1 方图。" +
                  line)
        << mode;
  }
}

TEST(AssistantCallsTest, BaseURLRule) {
  // Trailing slashes are removed first and "/v1" is added only where it is not there already. An
  // address that is empty or just a slash counts as unset, so the default is used.
  EXPECT_EQ(AssistantBaseURL("https://u.example/v1///", "https://d.example"),
            "https://u.example/v1");
  EXPECT_EQ(AssistantBaseURL("https://u.example", "https://d.example"), "https://u.example/v1");
  EXPECT_EQ(AssistantBaseURL("", "https://d.example"), "https://d.example/v1");
  EXPECT_EQ(AssistantBaseURL("/", "https://d.example/"), "https://d.example/v1");
}

TEST(AssistantCallsTest, RequestBodiesSortKeysAndEscapeMarkup) {
  json body = {{"model", "m"}, {"input", "a <b> & c"}, {"stream", false}};
  EXPECT_EQ(EncodeOpenAIJSON(body),
            R"({"input":"a \u003cb\u003e \u0026 c","model":"m","stream":false})");
  // Blank pictures are dropped. If none remain the input is the bare prompt string; otherwise it
  // is a single user message with the pictures ahead of the text.
  EXPECT_EQ(buildResponsesInput("p", {" ", ""}), json("p"));
  EXPECT_EQ(buildResponsesInput("p", {"", "data:image/png;base64,AA"}),
            json::parse(R"([{"role":"user","content":[
              {"type":"input_image","image_url":"data:image/png;base64,AA"},
              {"type":"input_text","text":"p"}]}])"));
}

TEST(AssistantCallsTest, IsRequestCanceled) {
  platform::CancelToken live;
  platform::Error wrapped{"请求失败: POST \"http://x\": context canceled"};
  platform::Error other{"API 错误 (500): boom"};
  // With a live token the error text decides: the wrapped message still contains "context
  // canceled". A null error means not canceled.
  EXPECT_TRUE(isRequestCanceled(live, &wrapped));
  EXPECT_FALSE(isRequestCanceled(live, &other));
  EXPECT_FALSE(isRequestCanceled(live, nullptr));
  platform::CancelToken fired;
  fired.Cancel();
  // A fired token is enough, whatever the error says.
  EXPECT_TRUE(isRequestCanceled(fired, &other));
}

TEST(AnswerExtractTest, ChatText) {
  struct Case {
    const char* answer;
    const char* want;
  };
  // Parts are trimmed and joined by line breaks, so "a" and " b " give "a\nb". An empty choices
  // list falls through to output_text, and the choice 7, not being an object, is skipped. Contents
  // that are themselves a picture address give no text.
  const Case cases[] = {
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"a"},{"text":" b "}]}}]})",
       "a\nb"},
      {R"({"choices":[],"output_text":"from output"})", "from output"},
      {R"({"choices":[7,{"delta":{"content":"streamed"}}]})", "streamed"},
      {R"({"choices":[{"message":{"content":"data:image/png;base64,AAAA"}}]})", ""},
      {R"({"choices":[{"message":{"content":"https://cdn.example/a.png"}}]})", ""},
      // Nothing under the text-like members: every other member is read,
      // in the order of their keys.
      {R"({"choices":[{"message":{"role":"assistant","refusal":"no"}}]})", "no\nassistant"},
      // Text found first stops the fall-back to the other members.
      {R"({"choices":[{"message":{"content":"only","role":"assistant"}}]})", "only"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractChatText(json::parse(c.answer)), c.want) << c.answer;
  }
}

TEST(AnswerExtractTest, APIErrors) {
  EXPECT_EQ(extractAPIError(json::parse(R"({"error":{"message":"bad key"}})"), 401, "raw"),
            "API 错误 (401): bad key");
  // Without an error message in the body, the trimmed raw text is used instead.
  EXPECT_EQ(extractAPIError(json::object(), 500, "  upstream down \n"),
            "API 错误 (500): upstream down");
  // Status 0 drops the prefix with the code, leaving the bare message.
  EXPECT_EQ(extractAPIError(json::parse(R"({"error":{"message":"quota"}})"), 0, ""), "quota");
  // A blank message counts as none, and so does an "error" that is not an object; with no raw text
  // either, the result is empty.
  EXPECT_EQ(extractAPIError(json::parse(R"({"error":{"message":"  "}})"), 0, ""), "");
  EXPECT_EQ(extractAPIError(json::parse(R"({"error":"text"})"), 0, ""), "");
}

TEST(AnswerExtractTest, ImageValuesAndMedia) {
  const std::string base = "https://u.example/v1";
  // A path from the root is joined to the host of the base address, so "/v1" is not doubled.
  EXPECT_EQ(normalizeImageValue(" /v1/files/abc ", base), "https://u.example/v1/files/abc");
  // Bare base64 is taken for a PNG only above 80 characters: 81 pass and 80 do not. Line breaks
  // inside are removed, so 60 + 30 characters come out as one run of 90.
  EXPECT_EQ(normalizeImageValue(Repeat("A", 81), ""), "data:image/png;base64," + Repeat("A", 81));
  EXPECT_EQ(normalizeImageValue(Repeat("A", 80), ""), "");
  EXPECT_EQ(normalizeImageValue(Repeat("A", 60) + "\n" + Repeat("B", 30), ""),
            "data:image/png;base64," + Repeat("A", 60) + Repeat("B", 30));
  EXPECT_EQ(normalizeImageValue("ftp://x/y.png", base), "");
  // A Markdown picture is preferred to a bare link, even one that comes earlier in the text.
  EXPECT_EQ(
      extractImageURL("see https://a.example/bare.png and ![x](https://a.example/md.png)", base),
      "https://a.example/md.png");
  // The closing bracket ends the path and is not part of it.
  EXPECT_EQ(extractImageURL("at /v1/files/f1) done", base), "https://u.example/v1/files/f1");
  EXPECT_EQ(extractImageURL("no picture here", base), "");

  // Text and picture come from different output items. The 100-character result is long enough to
  // be read as base64.
  auto media = extractResponseMedia(
      json::parse(R"({"output":[{"content":[{"type":"output_text","text":"here"}]},
                                {"type":"image_generation_call","result":")" +
                  Repeat("Q", 100) + R"("}]})"),
      base);
  EXPECT_EQ(media.image, "data:image/png;base64," + Repeat("Q", 100));
  EXPECT_EQ(media.text, "here");

  auto textOnly = extractResponseMedia(
      json::parse(R"({"output":[{"content":[{"text":"one"},{"text":"one"},{"text":"two"}]}]})"),
      base);
  EXPECT_EQ(textOnly.image, "");
  EXPECT_EQ(textOnly.text, "one\ntwo");

  // Texts are trimmed before the comparison, so " a " repeats "a", and picture addresses are not
  // added as text.
  std::vector<std::string> texts{"a"};
  appendUniqueText(texts, " a ");
  appendUniqueText(texts, "https://x.example/p.png");
  appendUniqueText(texts, " b ");
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
}

TEST(AnswerExtractTest, HostileNestingStaysBoundedAndFast) {
  // A deep list, and objects nested under their text-like members, which a
  // naive walk would visit once per path (2^60 here: the test would hang).
  std::string deep = Repeat("[", 20000) + R"("deep text")" + Repeat("]", 20000);
  // No level holds any text: 1 is a number and the core is empty. Falling back from the text-like
  // members to all members would walk "text" a second time, doubling the work at each of the 60
  // levels.
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += R"({"content":{"x":1},"text":)";
  wide += "{}";
  for (int i = 0; i < 60; ++i) wide += "}";
  for (const std::string& text : {deep, wide}) {
    json answer = json::parse(text);
    // The deep list does contain text, but beyond the depth bound it is given up and the result is
    // empty.
    EXPECT_EQ(extractTextRecursive(answer), "") << text.substr(0, 40);
    EXPECT_EQ(extractResponseMedia(answer, "").image, "");
    EXPECT_EQ(extractChatText(answer), "");
  }
  // Within the depth bound the text is still found.
  json shallow = json::parse(Repeat("[", 50) + R"("found")" + Repeat("]", 50));
  EXPECT_EQ(extractTextRecursive(shallow), "found");
}

// GoogleTest builds a new fixture for each test, so no test sees files saved by another. The
// picture folder sits two levels below the temporary directory.
class MultimodalFilesTest : public ::testing::Test {
 protected:
  testing_support::TempDir dir_;
  // The ID ends up in the names of saved pictures, which is why they end in "_7.png".
  models::User user_ = [] {
    models::User user;
    user.ID = 7;
    return user;
  }();
  std::string Folder() const { return (dir_ / "outputs/multimodal").string(); }
};

TEST_F(MultimodalFilesTest, DataURLIsSavedUnchangedUnderAPNGName) {
  // Four marker bytes and the ten characters of "jpeg-bytes" make 14. The data is not a real
  // picture, and it is still stored as given.
  const std::string jpeg("\xFF\xD8\xFF\xE0jpeg-bytes", 14);
  // A narrow umask must not keep the picture from the file manager's readers.
  const mode_t umaskBefore = ::umask(077);
  auto saved = saveMultimodalImage(Folder(), user_,
                                   "data:image/jpeg;base64," + platform::Base64Encode(jpeg));
  ::umask(umaskBefore);
  ASSERT_TRUE(saved.ok()) << saved.message();
  ASSERT_TRUE(saved->starts_with("/generated/multimodal/mm_"));
  EXPECT_TRUE(saved->ends_with("_7.png"));
  // The prefix "/generated/multimodal/" is 22 characters long, so this leaves the bare file name.
  const fs::path file = fs::path(Folder()) / saved->substr(22);
  EXPECT_EQ(testing_support::ReadFile(file), jpeg);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Under the narrow umask a file created with 0644 would end up as 0600, so the mode has to be
  // set explicitly.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Nothing but the finished picture is left in the folder.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(Folder())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(MultimodalFilesTest, LocalizeKeepsWhatCannotBeSaved) {
  const std::string png = "data:image/png;base64," + platform::Base64Encode("png");
  // Seven values go in and six come out, because the empty one is dropped; from there on the
  // result is one index behind the input. Values that cannot be saved keep their place unchanged.
  auto local =
      localizeGeneratedImages(Folder(), user_,
                              {png, "", "/generated/multimodal/mm_1_7.png", "ftp://x.example/a.png",
                               "data:image/png;base64", "data:image/png;base64,@@@", png});
  ASSERT_EQ(local.size(), 6u);
  EXPECT_TRUE(local[0].starts_with("/generated/multimodal/mm_"));
  EXPECT_EQ(local[1], "/generated/multimodal/mm_1_7.png");
  EXPECT_EQ(local[2], "ftp://x.example/a.png");
  EXPECT_EQ(local[3], "data:image/png;base64");
  EXPECT_EQ(local[4], "data:image/png;base64,@@@");
  EXPECT_NE(local[5], local[0]);  // two saves never share a name
  // Saving a single picture reports the failures that the list version above passes over.
  EXPECT_EQ(saveMultimodalImage(Folder(), user_, "ftp://x.example/a.png").message(),
            "不支持的图片地址");
  EXPECT_EQ(saveMultimodalImage(Folder(), user_, "data:image/png;base64").message(),
            "无效的图片数据");
  // A blank address is no error; it gives an empty result.
  EXPECT_EQ(saveMultimodalImage(Folder(), user_, "  ").value(), "");
}

TEST_F(MultimodalFilesTest, OpenFolderChecksThePath) {
  testing_support::FakeFileRevealer revealer;
  fs::create_directories(Folder());
  testing_support::WriteFile(fs::path(Folder()) / "mm_1_7.png", "png");
  // This file exists one level above the picture folder, as the target for the "../" case below.
  testing_support::WriteFile(dir_ / "outputs/database.db", "db");
  struct Case {
    const char* path;
    OpenFolderFailure failure;
    const char* message;
  };
  // Only the last path element is kept and looked up inside the folder. "../database.db" therefore
  // becomes "database.db", which is missing there, and the bare prefix becomes "multimodal", also
  // missing.
  const Case cases[] = {
      {"/api/image/file/3", OpenFolderFailure::kOutsidePrefix,
       "只能打开多模态本地生成图片所在文件夹"},
      {"/generated/multimodal/..", OpenFolderFailure::kBadName, "图片路径无效"},
      {"/generated/multimodal/.", OpenFolderFailure::kBadName, "图片路径无效"},
      // Trailing separators are dropped before the last element is taken.
      {"/generated/multimodal/", OpenFolderFailure::kMissing, "本地图片不存在"},
      {"/generated/multimodal/../database.db", OpenFolderFailure::kMissing, "本地图片不存在"},
      {"/generated/multimodal/nope.png", OpenFolderFailure::kMissing, "本地图片不存在"},
  };
  for (const auto& c : cases) {
    auto outcome = OpenMultimodalFolder(Folder(), c.path, revealer);
    EXPECT_EQ(outcome.failure, c.failure) << c.path;
    EXPECT_EQ(outcome.message, c.message) << c.path;
  }
  // No refused path may have reached the file manager.
  EXPECT_TRUE(revealer.Shown().empty());

  // Outer spaces and the trailing backslash are dropped before the lookup. The folder is what gets
  // shown, not the picture.
  auto opened = OpenMultimodalFolder(Folder(), " /generated/multimodal/mm_1_7.png\\ ", revealer);
  EXPECT_EQ(opened.failure, OpenFolderFailure::kNone);
  EXPECT_EQ(opened.folder, Folder());
  EXPECT_EQ(revealer.Shown(), std::vector<std::string>{Folder()});

  revealer.FailWith("no file manager");
  auto failed = OpenMultimodalFolder(Folder(), "/generated/multimodal/mm_1_7.png", revealer);
  EXPECT_EQ(failed.failure, OpenFolderFailure::kRevealFailed);
  EXPECT_EQ(failed.message, "打开文件夹失败: no file manager");
  // The folder is still reported when showing it fails.
  EXPECT_EQ(failed.folder, Folder());
}

}  // namespace
