/*
 * Runs whole image generations against a loopback HTTP server and compares what was sent, what
 * came back in the result and which progress steps were reported. A typical test queues replies
 * per path, calls Generate, then reads the recorded requests; replies are used up in queue order
 * and recordings pile up for the length of a test, so order and counts matter. The base model name
 * and the presence of references decide the endpoint and the body's shape. One test scripts a
 * command runner for the fallback, and the last calls the request helpers without a server.
 */
#include "backend/services/image/image.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "backend/platform/base64.h"
#include "backend/platform/builtin_settings.h"
#include "backend/platform/limits.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/image_requests.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::FakeProcessRunner;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::TempDir;

constexpr const char* kGenerations = "/v1/images/generations";
constexpr const char* kEdits = "/v1/images/edits";
constexpr const char* kUploads = "/v1/uploads";
// The two payloads differ so that a swapped order shows. A hex escape takes in every hex digit
// that follows it, so the text after the last escape in kJPEG has to begin with a letter beyond f.
const std::string kPNG = "\x89PNG\r\n\x1a\nfirst";
const std::string kJPEG = "\xFF\xD8\xFF\xE0second";

std::string dataURL(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + platform::Base64Encode(bytes);
}

// The innermost braces are a key and value pair, the next make an object of it, and the third wrap
// that in an array: {"data":[{"url":"..."}]}. With one pair fewer, data would be an object.
std::string imageAnswer(const std::string& url) { return json{{"data", {{{"url", url}}}}}.dump(); }

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back in network byte
  // order. The check is an EXPECT because an ASSERT macro returns from its function, which does
  // not compile in a constructor.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // Holding the socket keeps the port from being given to another process, so the object has to
  // outlive the requests made to BaseURL().
  ~RefusingPort() { ::close(fd_); }
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs generations against the fake upstream, recording the progress.
class GenerateImageTest : public ::testing::Test {
 protected:
  // Task id 7 comes back in the expected file names (img_7_) and in the file route
  // (/api/image/file/7). Output folder, aspect ratio and time-out are not set here; a test that
  // needs them changes the returned copy.
  services::ImageGenRequest Request(std::string baseModel) const {
    return testing_support::ImageRequest({.base_model = std::move(baseModel),
                                          .prompt = "a red fox in snow",
                                          .resolution = "2k",
                                          .api_key = "sk-test",
                                          .base_url = upstream_.BaseURL(),
                                          .task_id = 7});
  }

  services::ImageGenResult Generate(const services::ImageGenRequest& req,
                                    const services::ImageGenTools& tools = {}) {
    // Cleared per run, so progress_ describes just the latest generation, even when a test calls
    // this in a loop.
    progress_.clear();
    return services::GenerateImage(
        req,
        [this](const std::string& message, int percent) {
          progress_.emplace_back(message, percent);
        },
        tools);
  }

  static void ExpectImageHeaders(const testing_support::RecordedRequest& sent) {
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.Header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(sent.Header("Accept"), "application/json");
    EXPECT_EQ(sent.Header("User-Agent"), "Mozilla/5.0 Nivora-Workbench/1.0");
  }

  testing_support::NoProxyEnvironment no_proxy_;
  // Members are built in declaration order, and the lambda below reads upstream_, so the server
  // has to come before the setting that points uploads at it. Uploads and generations then land on
  // the same server.
  FakeUpstream upstream_;
  testing_support::ScopedBuiltin builtin_{
      [this](platform::BuiltinSettings& s) { s.upload_base_url = upstream_.BaseURL(); }};
  TempDir dir_;
  std::vector<std::pair<std::string, int>> progress_;
};

TEST_F(GenerateImageTest, ImagesAPISendsOneGenerationsRequest) {
  upstream_.Enqueue(kGenerations,
                    FakeReply::Json(200, imageAnswer("https://cdn.example.com/fox.png")));
  auto result = Generate(Request("image2"));

  EXPECT_EQ(result.Error, "");
  EXPECT_EQ(result.ImageURL, "https://cdn.example.com/fox.png");
  EXPECT_EQ(result.LocalPath, "");  // no output folder: nothing saved
  auto sent = upstream_.Requests(kGenerations);
  ASSERT_EQ(sent.size(), 1u);
  ExpectImageHeaders(sent[0]);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // Whole-object equality also rejects extra fields, while key order does not matter. The 2k
  // setting at 16x9 becomes 3072x1728, and 3072 / 1728 = 16 / 9.
  EXPECT_EQ(sent[0].json, (json{{"model", "gpt-image-2"},
                                {"prompt", "a red fox in snow"},
                                {"n", 1},
                                {"size", "3072x1728"},
                                {"aspect_ratio", "16x9"},
                                {"resolution", "2k"}}));
  // The save and done steps are reported even though no folder is set and no file is written.
  EXPECT_EQ(progress_, (std::vector<std::pair<std::string, int>>{
                           {"Generating", 10}, {"保存图片中", 90}, {"保存完成", 100}}));
}

TEST_F(GenerateImageTest, ImagesAPIWithReferencesSendsTheEditsForm) {
  // A length of 120 is a multiple of four, so this is valid base64 without padding and decodes to
  // 120 * 6 / 8 = 90 bytes.
  const std::string image = std::string(120, 'A');
  upstream_.Enqueue(kEdits, FakeReply::Json(200, json{{"data", {{{"b64_json", image}}}}}.dump()));
  auto req = Request("image2");
  // With the resolution blank, the ratio 3:2 gives the size 1536x1024, and the form has no
  // resolution field.
  req.Resolution = "";
  req.AspectRatio = "3:2";
  // A list with usable entries wins over the single field. The blank second entry is skipped
  // without using up a number, so the JPEG in third place is sent as reference_2.jpg.
  req.RefImageB64 = "ignored when the list has entries";
  req.RefImagesB64 = {dataURL("image/png", kPNG), "  ", dataURL("image/jpeg", kJPEG)};
  req.OutputDir = (dir_ / "outputs" / "images").string();
  auto result = Generate(req);

  ASSERT_EQ(result.Error, "");
  // Saved, the picture is the task's file, not a copy in the row.
  EXPECT_EQ(result.ImageURL, "/api/image/file/7");
  EXPECT_TRUE(RE2::FullMatch(result.LocalPath, R"(img_7_\d{8}_\d{6}\.png)")) << result.LocalPath;
  EXPECT_EQ(testing_support::ReadFile(fs::path(req.OutputDir) / result.LocalPath),
            *platform::Base64Decode(image));

  auto sent = upstream_.Requests(kEdits);
  ASSERT_EQ(sent.size(), 1u);
  ExpectImageHeaders(sent[0]);
  EXPECT_EQ(sent[0].Header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<const testing_support::RecordedPart*> files;
  for (const auto& part : sent[0].parts) {
    if (part.IsFile()) {
      files.push_back(&part);
    } else {
      fields.emplace_back(part.name, part.data);
    }
  }
  // Sorting frees the test from the order of the text fields. The files are left unsorted, since
  // their order is part of what is checked.
  std::sort(fields.begin(), fields.end());
  EXPECT_EQ(fields,
            (std::vector<std::pair<std::string, std::string>>{{"aspect_ratio", "3:2"},
                                                              {"model", "gpt-image-2"},
                                                              {"n", "1"},
                                                              {"prompt", "a red fox in snow"},
                                                              {"response_format", "b64_json"},
                                                              {"size", "1536x1024"}}));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]->name, "image");
  EXPECT_EQ(files[0]->filename, "reference_1.png");
  EXPECT_EQ(files[0]->content_type, "application/octet-stream");
  EXPECT_EQ(files[0]->data, kPNG);
  EXPECT_EQ(files[1]->name, "image");
  EXPECT_EQ(files[1]->filename, "reference_2.jpg");
  EXPECT_EQ(files[1]->data, kJPEG);
}

TEST_F(GenerateImageTest, ImagesAPIAnswersThatFail) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string error;  // exact, or a prefix when `prefix` is set
    bool prefix = false;
  };
  std::vector<Case> cases;
  // This route takes a 201 with a picture as a success, unlike the one in
  // GrokStyleJudgesOnlyStatus200.
  cases.push_back(
      {"201 is a success", FakeReply::Json(201, imageAnswer("https://cdn.example.com/a.png")), ""});
  cases.push_back({"error message", FakeReply::Json(400, R"({"error":{"message":"bad prompt"}})"),
                   "API error (400): bad prompt"});
  cases.push_back({"HTML error page", FakeReply::Text(502, "<html>Bad Gateway</html>", "text/html"),
                   "API error (502): <html>Bad Gateway</html>"});
  cases.push_back({"2xx without an image",
                   FakeReply::Json(200, R"({"data":[{"revised_prompt":"x"}]})"),
                   "no image data in response"});
  cases.push_back({"2xx garbage", FakeReply::Text(200, "<html>maintenance</html>", "text/html"),
                   "no image data in response"});
  cases.push_back({"empty body", FakeReply::Text(200, ""), "no image data in response"});
  // Too deep to walk safely: fails its task like an answer without an image.
  cases.push_back({"30,000 nested arrays",
                   FakeReply::Json(200, std::string(30000, '[') + "\"https://x/y.png\"" +
                                            std::string(30000, ']')),
                   "no image data in response"});
  cases.push_back({"dropped connection", FakeReply::Drop(), "request failed: ", true});
  // The reply comes after 5 s, the request's limit is 1 s and the bound below is 4 s, so the case
  // passes only if the limit itself ends the wait.
  cases.push_back({"time-out", FakeReply::Json(200, imageAnswer("https://x/y.png")).After(5s),
                   "request failed: ", true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream_.Enqueue(kGenerations, c.reply);
    auto req = Request("image2");
    req.Timeout = 1;
    auto start = std::chrono::steady_clock::now();
    auto result = Generate(req);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    if (c.prefix) {
      EXPECT_EQ(result.Error.rfind(c.error, 0), 0u) << result.Error;
      // The text after the prefix comes from the transport and is not pinned, but there must be
      // some.
      EXPECT_GT(result.Error.size(), c.error.size());
    } else {
      EXPECT_EQ(result.Error, c.error);
    }
    if (!result.Error.empty()) {
      EXPECT_EQ(result.ImageURL, "");
      EXPECT_EQ(result.LocalPath, "");
      // Failures stop before the save step.
      EXPECT_EQ(progress_.back(), (std::pair<std::string, int>{"Generating", 10}));
    }
  }
}

TEST_F(GenerateImageTest, ABadReferenceStopsTheEditsRequestBeforeSending) {
  auto req = Request("image2");
  // The first reference is valid, so the failure shows that the references are decoded before
  // anything is sent. Counted from the start of the payload after the comma, the bytes are n at 0,
  // o at 1, t at 2 and the star at 3, the position given in the message.
  req.RefImagesB64 = {dataURL("image/png", kPNG), "data:image/png;base64,not*base64"};
  auto result = Generate(req);
  EXPECT_EQ(result.Error, "request failed: illegal base64 data at input byte 3");
  EXPECT_EQ(upstream_.Count(kEdits), 0u);
}

TEST_F(GenerateImageTest, UploadFamiliesSendUploadedURLs) {
  // Two answer shapes are accepted: url at the top level, and url inside data. Replies go out in
  // queue order, so u1 belongs to the first upload and u2 to the second.
  upstream_.Enqueue(kUploads, FakeReply::Json(200, R"({"url":"https://cdn.example.com/u1.png"})"));
  upstream_.Enqueue(kUploads,
                    FakeReply::Json(200, R"({"data":{"url":"https://cdn.example.com/u2.jpg"}})"));
  upstream_.Enqueue(kGenerations,
                    FakeReply::Json(200, imageAnswer("https://cdn.example.com/out.png")));
  auto req = Request("banana-standard");
  // The web address in the middle needs no upload, hence two uploads for three references, and it
  // keeps its place between the uploaded ones in the body below.
  req.RefImagesB64 = {dataURL("image/png", kPNG), "https://files.example.com/public.png",
                      dataURL("image/jpeg", kJPEG)};
  auto three = Generate(req);
  ASSERT_EQ(three.Error, "");
  EXPECT_EQ(three.ImageURL, "https://cdn.example.com/out.png");
  EXPECT_EQ(upstream_.Count(kUploads), 2u);
  auto sent = upstream_.Requests(kGenerations);
  ASSERT_EQ(sent.size(), 1u);
  ExpectImageHeaders(sent[0]);
  EXPECT_EQ(sent[0].json,
            (json{{"model", "香蕉2（标准接口）"},
                  {"prompt", "a red fox in snow"},
                  {"sequential_image_generation", "disabled"},
                  {"response_format", "url"},
                  {"resolution", "2k"},
                  {"aspect_ratio", "16x9"},
                  {"stream", false},
                  {"watermark", false},
                  {"image",
                   {"https://cdn.example.com/u1.png", "https://files.example.com/public.png",
                    "https://cdn.example.com/u2.jpg"}}}));

  upstream_.Enqueue(kUploads, FakeReply::Json(200, R"({"url":"https://cdn.example.com/u3.png"})"));
  upstream_.Enqueue(kGenerations,
                    FakeReply::Json(200, imageAnswer("https://cdn.example.com/out2.png")));
  auto one_req = Request("tarvik-volcano-stable");
  one_req.RefImageB64 = dataURL("image/png", kPNG);
  auto one = Generate(one_req);
  ASSERT_EQ(one.Error, "");
  sent = upstream_.Requests(kGenerations);
  ASSERT_EQ(sent.size(), 2u);
  // The recording still holds the first generation, so the new request is at index 1. Its one
  // reference is a plain string, where three were sent as an array.
  EXPECT_EQ(sent[1].json["image"], "https://cdn.example.com/u3.png");
  EXPECT_FALSE(sent[1].json.contains("size"));
  EXPECT_FALSE(sent[1].json.contains("n"));

  // A failed upload is the task's error as it stands; nothing is generated.
  upstream_.Enqueue(kUploads, FakeReply::Json(401, R"({"error":{"message":"bad key"}})"));
  auto failed = Generate(one_req);
  EXPECT_EQ(failed.Error.rfind("参考素材上传失败: ", 0), 0u) << failed.Error;
  EXPECT_EQ(upstream_.Count(kGenerations), 2u);
}

TEST_F(GenerateImageTest, GrokStyleSendsOneJSONRequest) {
  upstream_.Enqueue(kGenerations,
                    FakeReply::Json(200, imageAnswer("https://cdn.example.com/g.png")));
  auto req = Request("image2-native-4k");
  // Here the single field wins over the list, the reverse of the edits form, and the text up to
  // the comma is stripped so that the body carries bare base64.
  req.RefImageB64 = "data:image/png;base64,QUJD";
  req.RefImagesB64 = {"data:image/png;base64,WFla"};
  auto result = Generate(req);
  ASSERT_EQ(result.Error, "");
  EXPECT_EQ(result.ImageURL, "https://cdn.example.com/g.png");
  auto sent = upstream_.Requests(kGenerations);
  ASSERT_EQ(sent.size(), 1u);
  ExpectImageHeaders(sent[0]);
  EXPECT_EQ(sent[0].json, (json{{"model", "gpt-image-2-4k"},
                                {"prompt", "a red fox in snow"},
                                {"n", 1},
                                {"size", "3072x1728"},
                                {"aspect_ratio", "16x9"},
                                {"resolution", "2k"},
                                {"image", "QUJD"}}));
}

TEST_F(GenerateImageTest, GrokStyleJudgesOnlyStatus200) {
  struct Case {
    FakeReply reply;
    std::string error;
  };
  // A picture under status 201 is refused here. A readable error message is used alone, without
  // the status; a blank one or a body that is not JSON gives the general text. Status 200 without
  // a picture has its own error.
  const Case cases[] = {
      {FakeReply::Json(201, imageAnswer("https://cdn.example.com/a.png")), "API 请求失败"},
      {FakeReply::Json(429, R"({"error":{"message":"rate limited"}})"), "rate limited"},
      {FakeReply::Json(500, R"({"error":{"message":"   "}})"), "API 请求失败"},
      {FakeReply::Text(502, "<html>oops</html>", "text/html"), "API 请求失败"},
      {FakeReply::Json(200, R"({"data":[]})"), "no image data in response"},
      {FakeReply::Text(200, "not json"), "no image data in response"},
  };
  for (const auto& c : cases) {
    upstream_.Enqueue(kGenerations, c.reply);
    EXPECT_EQ(Generate(Request("gpt-image-2应急通道A")).Error, c.error);
  }
}

TEST_F(GenerateImageTest, GrokFallsBackToTheCommandLineAfterARefusedConnection) {
  RefusingPort refused;
  FakeProcessRunner runner;
  runner.Install("curl");
  std::string payload_seen;
  runner.on_run = [&](const platform::ProcessOptions& options) {
    // The command gets its body as an @path argument, and substr(1) drops the @. The file is read
    // during the run because it need not exist afterwards. The bound i + 1 keeps the value's index
    // inside args, even when args is empty.
    for (size_t i = 0; i + 1 < options.args.size(); ++i) {
      if (options.args[i] == "--data-binary") {
        payload_seen = testing_support::ReadFile(options.args[i + 1].substr(1));
      }
    }
    // The output is the response body followed by a line with the HTTP status, which has to be
    // split off before the JSON is parsed.
    return platform::ProcessResult{
        .exit_code = 0,
        .output = imageAnswer("data:image/png;base64,UE5H") + "\n__HTTP_STATUS__:200"};
  };
  services::ImageGenTools tools;
  tools.commands.runner = &runner;

  auto req = Request("image2-native-4k");
  req.BaseURL = refused.BaseURL();
  req.OutputDir = (dir_ / "images").string();
  auto result = Generate(req, tools);
  ASSERT_EQ(result.Error, "");
  EXPECT_EQ(result.ImageURL, "/api/image/file/7");
  EXPECT_EQ(testing_support::ReadFile(fs::path(req.OutputDir) / result.LocalPath), "PNG");
  const auto runs = runner.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].program, "/fake/bin/curl");
  const auto& args = runs[0].args;
  // The command has to reach the same endpoint as the refused request, with the mapped model name
  // in its payload.
  EXPECT_NE(std::find(args.begin(), args.end(), refused.BaseURL() + "/v1/images/generations"),
            args.end());
  EXPECT_EQ(json::parse(payload_seen)["model"], "gpt-image-2-4k");

  // Neither way gets through: both errors are reported.
  FakeProcessRunner nothing;
  tools.commands.runner = &nothing;
  auto failed = Generate(req, tools);
  EXPECT_EQ(failed.Error.rfind("请求失败: Post \"" + refused.BaseURL(), 0), 0u) << failed.Error;
  EXPECT_NE(failed.Error.find("; curl fallback failed: exec: \"curl\": executable file not found"),
            std::string::npos)
      << failed.Error;
}

// A picture that was produced but not written fails its generation; only a
// web address stays, and a saved data address gives way to the file route.
TEST_F(GenerateImageTest, APictureThatCannotBeSavedIsAFailure) {
  // A plain file stands where a folder is needed, so mkdir below it fails whatever the user's
  // permissions are.
  testing_support::WriteFile(dir_ / "not-a-folder", "x");
  const std::string b64 = platform::Base64Encode(kPNG + std::string(100, 'p'));
  // Five replies for the five Generate calls below, in the same order: web address, inline data, a
  // missing download, web address, inline data. Adding or moving a call shifts which reply the
  // later ones get. Nothing is set up for /missing.png, and it answers 404.
  upstream_.Enqueue(kGenerations, FakeReply::Json(200, imageAnswer(upstream_.URL("/fine.png"))));
  upstream_.Enqueue(kGenerations,
                    FakeReply::Json(200, json{{"data", {{{"b64_json", b64}}}}}.dump()));
  upstream_.Enqueue(kGenerations, FakeReply::Json(200, imageAnswer(upstream_.URL("/missing.png"))));
  upstream_.Enqueue(kGenerations, FakeReply::Json(200, imageAnswer(upstream_.URL("/fine.png"))));
  upstream_.Enqueue(kGenerations,
                    FakeReply::Json(200, json{{"data", {{{"b64_json", b64}}}}}.dump()));
  upstream_.SetDefault("/fine.png", FakeReply::Text(200, "png", "image/png"));

  auto req = Request("image2");
  req.OutputDir = (dir_ / "not-a-folder" / "images").string();
  auto no_folder = Generate(req);
  EXPECT_EQ(no_folder.Error.rfind("图片已生成，保存失败: mkdir ", 0), 0u) << no_folder.Error;
  EXPECT_EQ(no_folder.LocalPath, "");
  EXPECT_EQ(no_folder.ImageURL, upstream_.URL("/fine.png"));

  auto no_folder_data = Generate(req);
  EXPECT_EQ(no_folder_data.Error.rfind("图片已生成，保存失败: ", 0), 0u) << no_folder_data.Error;
  EXPECT_EQ(no_folder_data.ImageURL, "") << "a data address never goes into the task";

  req.OutputDir = (dir_ / "a" / "b").string();
  auto gone = Generate(req);
  EXPECT_EQ(gone.Error, "图片已生成，保存失败: 图片下载失败 HTTP 404");
  EXPECT_EQ(gone.ImageURL, upstream_.URL("/missing.png"));

  auto saved = Generate(req);
  ASSERT_EQ(saved.Error, "");
  EXPECT_EQ(testing_support::ReadFile(dir_ / "a" / "b" / saved.LocalPath), "png");
  // A picture that came with a web address keeps it after saving, and LocalPath names the copy on
  // disk.
  EXPECT_EQ(saved.ImageURL, upstream_.URL("/fine.png"));
  EXPECT_EQ(upstream_.Requests("/fine.png")[0].Header("Authorization"), "Bearer sk-test");

  auto saved_data = Generate(req);
  ASSERT_EQ(saved_data.Error, "");
  EXPECT_EQ(saved_data.ImageURL, "/api/image/file/7");
  EXPECT_EQ(testing_support::ReadFile(dir_ / "a" / "b" / saved_data.LocalPath),
            kPNG + std::string(100, 'p'));
}

TEST(ImageRequestTest, TimeoutAndReferenceHelpers) {
  // This model name is capped at 90 s: 300 becomes 90, 60 stays 60, and 0, which sets no limit of
  // its own, becomes 90. For gpt-image-2 a 0 becomes 600 and 300 passes unchanged.
  EXPECT_EQ(services::ImageRequestTimeout(300, "firefly-gpt-image-1k-1:1"), 90s);
  EXPECT_EQ(services::ImageRequestTimeout(60, "firefly-gpt-image-1k-1:1"), 60s);
  EXPECT_EQ(services::ImageRequestTimeout(0, "firefly-gpt-image-1k-1:1"), 90s);
  EXPECT_EQ(services::ImageRequestTimeout(0, "gpt-image-2"), 600s);
  EXPECT_EQ(services::ImageRequestTimeout(300, "gpt-image-2"), 300s);
  // A time-out past what the clocks can add to still waits, for the longest.
  EXPECT_EQ(services::ImageRequestTimeout(2066035336255469781, "gpt-image-2"),
            platform::kLongestTimeout);

  EXPECT_EQ(services::ImageRequestHeaders("")["Authorization"], "Bearer ");

  // The type is trimmed and compared without regard to case, image/jpg gives .jpg, and image/bmp
  // shows the fallback to .png.
  EXPECT_EQ(services::imageExtensionByMime(" IMAGE/JPG "), ".jpg");
  EXPECT_EQ(services::imageExtensionByMime("image/gif"), ".gif");
  EXPECT_EQ(services::imageExtensionByMime("image/webp"), ".webp");
  EXPECT_EQ(services::imageExtensionByMime("image/bmp"), ".png");

  // The index counts from zero and the file name from one, so index 2 gives reference_3. Blanks
  // around the address are ignored.
  auto gif = services::decodeReferenceImage(" data:image/gif;base64,R0lG ", 2);
  ASSERT_TRUE(gif.ok());
  EXPECT_EQ(gif->name, "reference_3.gif");
  EXPECT_EQ(gif->bytes, "GIF");
  auto bare = services::decodeReferenceImage("R0lG", 0);
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->name, "reference_1.png");
  // Without the ;base64 marker the stated type is not used, so the name ends in .png and not .gif.
  auto no_base64_marker = services::decodeReferenceImage("data:image/gif,R0lG", 0);
  ASSERT_TRUE(no_base64_marker.ok());
  EXPECT_EQ(no_base64_marker->name, "reference_1.png");
  auto empty = services::decodeReferenceImage("   ", 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.message(), "empty reference image");

  services::ImageGenRequest req;
  req.RefImageB64 = " single ";
  EXPECT_EQ(services::imageReferenceList(req), std::vector<std::string>{"single"});
  // RefImageB64 is still set, yet the list now replaces it; entries are trimmed and empty ones
  // dropped.
  req.RefImagesB64 = {" a ", "", "b"};
  EXPECT_EQ(services::imageReferenceList(req), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
