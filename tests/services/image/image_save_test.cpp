// Saving a generated picture: data addresses decoded, downloads that carry
// the key only to the API's host, and no file left by a failure.
#include "backend/services/image/image_save.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "backend/platform/base64.h"
#include "backend/services/image/image.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::TempDir;

const std::string kBase = "https://api.example.com/v1";

// A folder that cannot be opened gives an empty list, since the error code overload yields an end
// iterator. Directory order is unspecified, so the tests compare against one name at most.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

class SaveImageTest : public ::testing::Test {
 protected:
  services::ImageHeaders Headers() const { return services::ImageRequestHeaders("sk-secret"); }

  testing_support::NoProxyEnvironment no_proxy_;
  TempDir dir_;
};

TEST_F(SaveImageTest, WritesADataURLUnderTheTaskName) {
  // The carriage return and line feeds make any newline translation on the way to disk show up in
  // the comparison below.
  const std::string bytes = "\x89PNG\r\n\x1a\nimage-bytes";
  auto saved = services::saveImage("data:image/png;base64," + platform::Base64Encode(bytes),
                                   dir_.str(), 42, Headers(), kBase);
  ASSERT_TRUE(saved.ok()) << saved.message();
  // The task number 42 is fixed and the digits after it are left open, so the name is matched by
  // shape: img_42_, eight digits, six digits, .png.
  EXPECT_TRUE(RE2::FullMatch(*saved, R"(img_42_\d{8}_\d{6}\.png)")) << *saved;
  EXPECT_EQ(testing_support::ReadFile(dir_ / *saved), bytes);
  // Only the final file: the temporary one was renamed into place.
  EXPECT_EQ(listDir(dir_.path()), std::vector<std::string>{*saved});
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / *saved).c_str(), &info), 0);
  // Group and others must have no write bit: 0644 & 0022 is 0, while 0664 & 0022 would leave 0020.
  // Read bits are not checked.
  EXPECT_EQ(info.st_mode & 0022, 0u);
}

TEST_F(SaveImageTest, BadDataURLsLeaveNoFile) {
  auto no_comma = services::saveImage("data:image/png;base64", dir_.str(), 1, Headers(), kBase);
  ASSERT_FALSE(no_comma.ok());
  EXPECT_EQ(no_comma.message(), "无效的 base64 图片数据");

  // The comma is present here, so the text gets as far as the decoder, which rejects '@' as
  // outside the base64 alphabet. The one folder check below covers both calls.
  auto not_base64 =
      services::saveImage("data:image/png;base64,@@@@", dir_.str(), 1, Headers(), kBase);
  ASSERT_FALSE(not_base64.ok());
  EXPECT_NE(not_base64.message().find("illegal base64 data"), std::string::npos);
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

TEST_F(SaveImageTest, DownloadSendsTheKeyOnlyToTheAPIHost) {
  FakeUpstream upstream;
  upstream.SetDefault("/files/a.png", FakeReply::Text(200, "png-bytes", "image/png"));
  const std::string apiBase = upstream.BaseURL() + "/v1";

  auto same_host =
      services::saveImage(upstream.URL("/files/a.png"), dir_.str(), 5, Headers(), apiBase);
  ASSERT_TRUE(same_host.ok()) << same_host.message();
  EXPECT_EQ(testing_support::ReadFile(dir_ / *same_host), "png-bytes");

  // Same server and port under another host name. The key must be withheld because the host text
  // differs from the one in apiBase, even though the same listener answers.
  const std::string other_host = "http://localhost:" + std::to_string(upstream.Port());
  auto other = services::saveImage(other_host + "/files/a.png", dir_.str(), 6, Headers(), apiBase);
  ASSERT_TRUE(other.ok()) << other.message();

  // Both downloads use the same path, so they are recorded together in the order sent: index 0
  // went to the API's host, index 1 to the other name, without the key but with the remaining
  // headers.
  auto sent = upstream.Requests("/files/a.png");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(sent[0].Header("User-Agent"), "Mozilla/5.0 Nivora-Workbench/1.0");
  EXPECT_FALSE(sent[1].HasHeader("Authorization"));
  EXPECT_EQ(sent[1].Header("Accept"), "application/json");
  EXPECT_EQ(sent[1].Header("User-Agent"), "Mozilla/5.0 Nivora-Workbench/1.0");
}

TEST_F(SaveImageTest, FailedDownloadsLeaveNoFile) {
  FakeUpstream upstream;
  upstream.Enqueue("/missing.png", FakeReply::Json(404, R"({"error":"gone"})"));
  // The reply starts with status 200, so a check of the status alone would accept it; the failure
  // has to be noticed while the body is read.
  upstream.Enqueue("/broken.png",
                   FakeReply::BreakOff(200, {std::string(100000, 'x'), std::string(1000, 'y')}));
  const std::string apiBase = upstream.BaseURL() + "/v1";

  auto missing =
      services::saveImage(upstream.URL("/missing.png"), dir_.str(), 9, Headers(), apiBase);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "图片下载失败 HTTP 404");

  auto broken = services::saveImage(upstream.URL("/broken.png"), dir_.str(), 9, Headers(), apiBase);
  EXPECT_FALSE(broken.ok());
  // Neither the final name nor a partial temporary file stays behind.
  EXPECT_TRUE(listDir(dir_.path()).empty());
}

}  // namespace
