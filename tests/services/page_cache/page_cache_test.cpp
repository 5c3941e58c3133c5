// The page cache's service: keys, the document format, writes that survive
// a crash, and the sources of kept pictures.
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/models/orm.h"
#include "backend/platform/base64.h"
#include "backend/services/page_cache/page_cache.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::ReadFile;
using testing_support::TempDir;

// The cases fix the rule for a key: letters are lowered, each run of characters other than
// letters, digits, underscore and dash becomes one dash, and dashes at the ends are stripped.
// Dashes already in the input are not merged, so "a-/b" gives "a--b" while "a\..\b" gives "a-b".
// The cut to 80 characters comes after the stripping: 79 k's plus "/x" become 81 characters, and
// the cut leaves a dash at the end. An input with nothing usable gives an empty key.
TEST(PageCacheKeyTest, Sanitizing) {
  const std::pair<std::string, std::string> cases[] = {
      {"/Image Studio/", "image-studio"},
      {"../../x", "x"},
      {"  image  ", "image"},
      {"电商图片", ""},
      {"//", ""},
      {"", ""},
      {"--a--", "a"},
      {"a_b-c", "a_b-c"},
      {"a-/b", "a--b"},
      {"Ecommerce-Image", "ecommerce-image"},
      {"页面 image", "image"},
      {"a\\..\\b", "a-b"},
      {std::string(100, 'k'), std::string(80, 'k')},
      {std::string(79, 'k') + "/x", std::string(79, 'k') + "-"},
  };
  for (const auto& [raw, want] : cases) {
    EXPECT_EQ(services::sanitizePageCacheKey(raw), want) << raw;
  }
}

// The written form has sorted keys, a two-space indent and numbers in their shortest form as
// doubles. That is why 1.0 is written as 1 and 12345678901234567890 comes back rounded. Plain
// digits are used for 1e20 and 0.000001, the exponent form for 1e21 and 1e-7. Keys sort by byte
// value, so "Z" comes before "_" and "_" before "a". Empty arrays and objects stay on one line.
TEST(PageCacheFormatTest, DocumentsAreWrittenInTheFixedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":1.0,"a":[1,2.5,-0.0,1e21,1e-7,0.000001,12345678901234567890],"c":{}})",
       "{\n  \"a\": [\n    1,\n    2.5,\n    -0,\n    1e+21,\n    1e-7,\n    0.000001,\n"
       "    12345678901234567000\n  ],\n  \"b\": 1,\n  \"c\": {}\n}"},
      {R"({"html":"<b>&amp;</b>","q":"say \"hi\"\n\u0001","zh":"你好","e":[]})",
       "{\n  \"e\": [],\n  \"html\": \"\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e\",\n"
       "  \"q\": \"say \\\"hi\\\"\\n\\u0001\",\n  \"zh\": \"你好\"\n}"},
      {"null", "null"},
      {"[true,false,null]", "[\n  true,\n  false,\n  null\n]"},
      {"0.1", "0.1"},
      {"100", "100"},
      {"1e20", "100000000000000000000"},
      {R"({"Z":1,"a":2,"_":3})", "{\n  \"Z\": 1,\n  \"_\": 3,\n  \"a\": 2\n}"},
  };
  for (const auto& [input, want] : cases) {
    auto value = services::DecodePageCacheJSON(input);
    ASSERT_TRUE(value.has_value()) << input;
    EXPECT_EQ(services::EncodePageCacheJSON(*value), want) << input;
  }
  // Passing false drops the indent and line breaks, but angle brackets are still escaped.
  EXPECT_EQ(services::EncodePageCacheJSON(nlohmann::json::parse(R"({"a":[1,"<"]})"), false),
            R"({"a":[1,"\u003c"]})");
}

// Refusal is an empty optional, here for a text that ends early, a number beyond the range of a
// double, and nesting 100000 levels deep.
TEST(PageCacheFormatTest, RefusesWhatItCannotKeep) {
  EXPECT_FALSE(services::DecodePageCacheJSON("{").has_value());
  EXPECT_FALSE(services::DecodePageCacheJSON("1e400").has_value());
  EXPECT_FALSE(services::DecodePageCacheJSON(std::string(100000, '[') + std::string(100000, ']'))
                   .has_value());
  // Brackets inside strings are not nesting.
  EXPECT_TRUE(services::DecodePageCacheJSON("\"" + std::string(5000, '[') + "\"").has_value());
}

// Each test gets its own folder and a database file inside it. Members are destroyed in reverse
// order, so db_ goes before dir_, the folder its file lies in.
class PageCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = models::OpenMainDatabase((dir_ / "database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(opened).value();
  }

  // Builds a new cache on each call, so what one call leaves for the next lives on disk or in the
  // database. It dereferences db_, so SetUp must have opened the database. The lookup turns away
  // an empty stored name first, because joining it to the folder would name the images folder
  // itself, which can exist.
  services::PageCache Cache() {
    return services::PageCache{
        .db = *db_,
        .root = (dir_ / "outputs/page_cache").string(),
        .task_file = [this](const std::string& stored) -> std::optional<std::string> {
          fs::path path = dir_ / "outputs/images" / stored;
          if (stored.empty() || !fs::exists(path)) return std::nullopt;
          return path.string();
        },
        .before_rename = {}};
  }

  // The ID is read back from the same object that was handed to Create. The check is an EXPECT
  // because gtest's ASSERT macros only work in functions returning void.
  int64_t AddTask(const std::string& local_path, const std::string& image_url, int64_t user = 1) {
    models::ImageTask task;
    task.UserID = user;
    task.Status = "success";
    task.LocalPath = local_path;
    task.ImageURL = image_url;
    EXPECT_TRUE(models::Create(*db_, models::ImageTaskTable(), task).ok());
    return task.ID;
  }

  // Shared by the calls of a test, so its kind and message are compared only after a call that has
  // failed.
  services::PageCacheError error_;
  TempDir dir_;
  std::unique_ptr<models::Database> db_;
};

// The text sent is not yet in the stored form (3.0, 1e300, unsorted keys), so the first save
// rewrites it. Byte equality is required from then on: reading the document and saving it again
// must not change the file.
TEST_F(PageCacheTest, RoundTripsByteForByte) {
  const std::string sent =
      R"({"prompt":"a <cat> & \"dog\"","n":3.0,"ratio":0.5,"big":1e300,"tiny":-2.5e-8,"list":[]})";
  auto data = services::DecodePageCacheJSON(sent);
  ASSERT_TRUE(data.has_value());
  auto path = services::SavePageCache(Cache(), 1, "image", *data, &error_);
  ASSERT_TRUE(path.has_value()) << error_.message;
  EXPECT_EQ(*path, (dir_ / "outputs/page_cache/user_1/image.json").string());
  const std::string file = ReadFile(*path);
  EXPECT_EQ(file,
            "{\n  \"big\": 1e+300,\n  \"list\": [],\n  \"n\": 3,\n"
            "  \"prompt\": \"a \\u003ccat\\u003e \\u0026 \\\"dog\\\"\",\n  \"ratio\": 0.5,\n"
            "  \"tiny\": -2.5e-8\n}");

  auto read = services::GetPageCache(Cache(), 1, "image", &error_);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->path, *path);
  // Saving what was read writes the same bytes again.
  ASSERT_TRUE(services::SavePageCache(Cache(), 1, "image", read->data, &error_).has_value());
  EXPECT_EQ(ReadFile(*path), file);
  // Nothing but the document sits in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "outputs/page_cache/user_1"),
                          fs::directory_iterator()),
            1);
}

// A document that was never saved, one saved as null and one cut short all read as an empty
// object. Each read still counts as a success, so callers need no separate path for them.
TEST_F(PageCacheTest, MissingNullAndDamagedDocumentsReadAsEmpty) {
  auto never = services::GetPageCache(Cache(), 1, "video", &error_);
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(never->data, nlohmann::json::object());

  ASSERT_TRUE(services::SavePageCache(Cache(), 1, "video", nullptr, &error_).has_value());
  EXPECT_EQ(ReadFile(dir_ / "outputs/page_cache/user_1/video.json"), "{}");

  // Overwrites the document directly, past the service, with JSON that stops in the middle of an
  // array.
  testing_support::WriteFile(dir_ / "outputs/page_cache/user_1/video.json", "{\"half\": [1, 2");
  auto damaged = services::GetPageCache(Cache(), 1, "video", &error_);
  ASSERT_TRUE(damaged.has_value());
  EXPECT_EQ(damaged->data, nlohmann::json::object());
}

// The hook stands in for the crash: it runs once the new bytes are written and returns false,
// which makes the save stop before the rename and report a local error.
TEST_F(PageCacheTest, ACrashBeforeTheRenameKeepsThePreviousDocument) {
  ASSERT_TRUE(services::SavePageCache(Cache(), 1, "image", {{"prompt", "first"}}, &error_));
  const fs::path file = dir_ / "outputs/page_cache/user_1/image.json";
  const std::string before = ReadFile(file);

  auto crashing = Cache();
  // Proves that the save got as far as the hook; an earlier failure would also leave the old
  // document in place.
  bool reached = false;
  crashing.before_rename = [&] {
    reached = true;
    // The new bytes are complete on disk, beside the document.
    size_t others = 0;
    for (const auto& entry : fs::directory_iterator(file.parent_path())) {
      if (entry.path() != file) {
        ++others;
        EXPECT_NE(ReadFile(entry.path()).find("second"), std::string::npos);
      }
    }
    // Exactly one extra file, holding the new text, lies in the same folder as the document it
    // would replace.
    EXPECT_EQ(others, 1u);
    return false;
  };
  auto saved = services::SavePageCache(crashing, 1, "image", {{"prompt", "second"}}, &error_);
  EXPECT_TRUE(reached);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(error_.kind, services::PageCacheErrorKind::kLocal);
  EXPECT_TRUE(error_.message.starts_with("写入本地缓存失败: ")) << error_.message;
  EXPECT_EQ(ReadFile(file), before);
  EXPECT_EQ(services::GetPageCache(Cache(), 1, "image", &error_)->data["prompt"], "first");
}

TEST_F(PageCacheTest, DocumentsOverTenMegabytesAreRefused) {
  // The text alone fills the limit, so the encoded document is 16 bytes too long. The limit
  // applies to the encoded form, not to the text in it.
  nlohmann::json big = {{"text", std::string(services::kPageCacheDocumentLimit, 'x')}};
  EXPECT_FALSE(services::SavePageCache(Cache(), 1, "image", big, &error_).has_value());
  EXPECT_EQ(error_.kind, services::PageCacheErrorKind::kBadInput);
  EXPECT_NE(error_.message.find("10MB"), std::string::npos) << error_.message;
  EXPECT_FALSE(fs::exists(dir_ / "outputs/page_cache/user_1/image.json"));
  // Exactly at the bound is kept: the text and its 16 bytes of wrapping.
  nlohmann::json fits = {{"text", std::string(services::kPageCacheDocumentLimit - 16, 'x')}};
  // The wrapping is 13 bytes before the text (brace, newline, two spaces, the quoted key, colon,
  // space, opening quote) and 3 after it (closing quote, newline, brace).
  EXPECT_TRUE(services::SavePageCache(Cache(), 1, "image", fits, &error_).has_value())
      << error_.message;
}

TEST_F(PageCacheTest, AssetSources) {
  testing_support::WriteFile(dir_ / "outputs/images/img_7.jpeg", "JPEGBYTES");
  const int64_t local = AddTask("img_7.jpeg", "");
  // Belongs to user 2 while the requests are made as user 1, so it must be answered just like a
  // task that does not exist, even though its file is there.
  const int64_t other_user = AddTask("img_7.jpeg", "", 2);
  const int64_t empty = AddTask("", "");
  FakeUpstream remote;
  remote.SetDefault("/pic/photo", FakeReply::Text(200, "REMOTE", "image/png"));
  remote.SetDefault("/pic/a.jpeg", FakeReply::Text(200, "JPEG", "image/jpeg"));
  remote.SetDefault("/pic/gone.png", FakeReply::Text(404, "x", "image/png"));
  // A status of 201 is accepted as well as 200.
  remote.SetDefault("/pic/made.png", FakeReply::Text(201, "MADE", "image/png"));
  // No file has this stored name, so the lookup finds nothing and the picture is downloaded from
  // the task's image URL.
  const int64_t remote_task = AddTask("missing.png", remote.URL("/pic/a.jpeg"));
  const std::string webp = "data:image/webp;base64," + platform::Base64Encode("WEBP");

  struct Case {
    services::pageCacheAssetReq req;
    std::string bytes;  // empty: refused with `error`
    std::string ext;
    std::string error;
  };
  // A link to the app's own image route is answered from the task's file whatever its host, so the
  // port in that case needs no server. For remote pictures the extension ignores the query and
  // fragment, and a path without one still gives .png.
  const Case cases[] = {
      {{.TaskID = local}, "JPEGBYTES", ".jpeg", ""},
      {{.DataURL = webp, .TaskID = local}, "JPEGBYTES", ".jpeg", ""},  // the task wins
      {{.TaskID = other_user + 100}, "", "", "图片任务不存在"},
      {{.TaskID = other_user}, "", "", "图片任务不存在"},
      {{.TaskID = empty}, "", "", "图片任务没有可缓存的文件"},
      {{.TaskID = remote_task}, "JPEG", ".jpeg", ""},
      {{.DataURL = webp}, "WEBP", ".webp", ""},
      {{.DataURL = "data:image/jpeg;base64,@@"}, "", "", "图片 Base64 解码失败"},
      {{.DataURL = "data:text/plain;base64,QQ=="}, "", "", "图片数据格式无效"},
      {{.SourceURL = "http://127.0.0.1:1/api/image/file/" + std::to_string(local)},
       "JPEGBYTES",
       ".jpeg",
       ""},
      {{.SourceURL = "/api/image/file/x"}, "", "", "本地图片链接缺少任务编号"},
      {{.SourceURL = "file:///etc/passwd"}, "", "", "只支持缓存本地任务图、dataURL 或网络图片"},
      {{.SourceURL = remote.URL("/pic/photo")}, "REMOTE", ".png", ""},
      {{.SourceURL = remote.URL("/pic/a.jpeg?x=1#y")}, "JPEG", ".jpeg", ""},
      {{.SourceURL = remote.URL("/pic/gone.png")}, "", "", "下载图片失败 HTTP 404"},
      {{.SourceURL = remote.URL("/pic/made.png")}, "MADE", ".png", ""},
      {{}, "", "", "没有可缓存的图片"},
  };
  for (const auto& c : cases) {
    auto data = services::readPageCacheAssetData(Cache(), {.id = 1}, c.req);
    const std::string label = c.req.SourceURL + c.req.DataURL + std::to_string(c.req.TaskID);
    if (c.bytes.empty()) {
      ASSERT_FALSE(data.ok()) << label;
      EXPECT_EQ(data.message(), c.error) << label;
      continue;
    }
    ASSERT_TRUE(data.ok()) << label << ": " << data.message();
    EXPECT_EQ(data->bytes, c.bytes) << label;
    EXPECT_EQ(data->ext, c.ext) << label;
  }
  // Zero stands for no task: a link to another route gives it, and so does a link whose number is
  // 0.
  EXPECT_EQ(services::imageTaskIDFromURL("/api/image/file/12"), 12);
  EXPECT_EQ(services::imageTaskIDFromURL("http://localhost:3101/api/image/file/0"), 0);
  EXPECT_EQ(services::imageTaskIDFromURL("/api/video/file/3"), 0);
}

// The page is sanitized like a document key, so "/Image/" names both the folder and the start of
// the file name. The b64 field holds a whole data URL, not bare Base64.
TEST_F(PageCacheTest, AssetsAreStoredUnderTheirPageAndAnsweredAsDataURLs) {
  const std::string webp = "data:image/webp;base64," + platform::Base64Encode("WEBP");
  auto asset = services::SavePageCacheAsset(Cache(), {.id = 3},
                                            {.Page = "/Image/", .DataURL = webp}, &error_);
  ASSERT_TRUE(asset.has_value()) << error_.message;
  EXPECT_EQ(asset->b64, webp);
  EXPECT_TRUE(asset->name.starts_with("image_") && asset->name.ends_with(".webp")) << asset->name;
  EXPECT_EQ(fs::path(asset->path).parent_path(), dir_ / "outputs/page_cache/user_3/assets/image");
  EXPECT_EQ(ReadFile(asset->path), "WEBP");

  // No valid page: the common folder. An odd extension becomes .png.
  FakeUpstream remote;
  // The part after the dot is "b:c", which is not usable as an extension.
  remote.SetDefault("/a.b:c", FakeReply::Text(200, "PIC", "image/png"));
  auto common = services::SavePageCacheAsset(
      Cache(), {.id = 3}, {.Page = "电商", .SourceURL = remote.URL("/a.b:c")}, &error_);
  ASSERT_TRUE(common.has_value()) << error_.message;
  EXPECT_EQ(fs::path(common->path).parent_path(), dir_ / "outputs/page_cache/user_3/assets/common");
  EXPECT_TRUE(common->name.ends_with(".png")) << common->name;
  EXPECT_TRUE(common->b64.starts_with("data:image/png;base64,"));
}

TEST_F(PageCacheTest, AssetsOverTwentyFiveMegabytesAreRefused) {
  FakeUpstream remote;
  // A gigabyte, far more than the bound: the download must stop reading and
  // hang up soon after the bound instead of taking it all in.
  remote.SetDefault(
      "/huge.png",
      FakeReply::Chunks(200, {std::string(size_t{1} << 20, 'x')}, "image/png").Repeated(1024));
  // One byte over the limit once decoded; the Base64 text itself is about a third longer.
  const std::string big_data_url =
      "data:image/png;base64," +
      platform::Base64Encode(std::string(services::kPageCacheAssetLimit + 1, 'x'));
  const services::pageCacheAssetReq requests[] = {
      {.SourceURL = remote.URL("/huge.png")},
      {.DataURL = big_data_url},
  };
  for (const auto& req : requests) {
    auto asset = services::SavePageCacheAsset(Cache(), {.id = 1}, req, &error_);
    ASSERT_FALSE(asset.has_value());
    EXPECT_EQ(error_.kind, services::PageCacheErrorKind::kBadInput);
    EXPECT_NE(error_.message.find("25MB"), std::string::npos) << error_.message;
  }
  // The server must see the client close the connection, which shows that the download was cut off
  // and not read to its end.
  EXPECT_TRUE(remote.WaitForHangUps("/huge.png", 1));
  // Neither request names a page, so both would have been stored in the common folder; a refused
  // picture does not even create it.
  EXPECT_FALSE(fs::exists(dir_ / "outputs/page_cache/user_1/assets/common"));
}

}  // namespace
