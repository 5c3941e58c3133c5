// Serving, folder opening and bulk download of image task files, through the
// real server, with remote pictures on the fake upstream.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips8>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "backend/handlers/image_files.h"
#include "backend/middleware/local_user.h"
#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/models/user.h"
#include "backend/platform/base64.h"
#include "backend/services/image/picture_limits.h"
#include "backend/services/image/vips_ready.h"
#include "backend/services/library/task_file_delivery.h"
#include "tests/support/delete_ways.h"
#include "tests/support/fake_file_revealer.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;
using testing_support::DeleteWay;
using testing_support::DeleteWays;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::TestApp;
using testing_support::WriteFile;

// Creates image tasks directly in the database, lays files beside them and checks what the file,
// thumbnail, folder, delete and download routes make of both. Helpers at the top read archives
// back, draw pictures and build a PNG with an oversized claim. The fixture joins a running
// application with a fake upstream for remote pictures, and tests depend on task numbers rising in
// the order of AddTask calls. The last test calls the naming functions without a server.
struct ZipEntry {
  std::string name;
  std::string data;
  bool utf8_flag = false;  // general purpose bit 11 of the local header
  int64_t mtime = 0;       // Unix seconds as an unpacker sets them
};

// Reads an archive with the archive library; fails the test unless the whole
// archive, central directory included, reads cleanly.
std::vector<ZipEntry> unzip(const std::string& bytes) {
  // Works in two passes: the library yields names, times and contents, then the raw bytes are
  // searched for the flag, and both are matched by position.
  std::vector<ZipEntry> entries;
  // The reader hands names over in the current locale; the server wrote
  // them in the C locale.
  std::string saved_locale = std::setlocale(LC_CTYPE, nullptr);
  // The old name was copied into a string first, because a later setlocale call may overwrite the
  // buffer it was returned in.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  struct archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  EXPECT_EQ(archive_read_open_memory(reader, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
    ZipEntry out;
    const char* name = archive_entry_pathname_utf8(entry);
    // A name that cannot be converted comes back as null and is kept as an empty string, so the
    // caller's comparison fails instead of the string constructor.
    out.name = name == nullptr ? "" : name;
    out.mtime = static_cast<int64_t>(archive_entry_mtime(entry));
    char buffer[65536];
    la_ssize_t n = 0;
    // A positive count is data, zero the end of the entry and a negative count an error, which is
    // why the check after the loop wants exactly zero.
    while ((n = archive_read_data(reader, buffer, sizeof buffer)) > 0) {
      out.data.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(n, 0) << archive_error_string(reader);
    entries.push_back(std::move(out));
  }
  // The loop also stops on a damaged header; only ARCHIVE_EOF means that the end was reached
  // properly.
  EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader);
  archive_read_free(reader);
  std::setlocale(LC_CTYPE, saved_locale.c_str());

  // The local headers, in order, for the UTF-8 name flag.
  size_t index = 0;
  // Steps from one local header signature to the next. Contents used in these tests must not hold
  // the signature themselves, or the flags would shift to the wrong entries.
  for (size_t at = bytes.find("PK\x03\x04"); at != std::string::npos && index < entries.size();
       at = bytes.find("PK\x03\x04", at + 4)) {
    // The flag bytes lie at offsets 6 and 7, so eight bytes have to be present from the signature
    // on.
    if (at + 8 > bytes.size()) break;
    // The field is little-endian: bytes 00 08 give 0x08 << 8 = 0x0800, which is bit 11.
    auto flags = static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 6])) |
                 static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 7])) << 8;
    entries[index++].utf8_flag = (flags & 0x800) != 0;
  }
  return entries;
}

std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& entry : entries) names.push_back(entry.name);
  return names;
}

// attachment; filename="images_YYYYMMDD_HHMMSS.zip"
bool isArchiveDisposition(const std::string& value) {
  const std::string head = "attachment; filename=\"images_";
  const std::string tail = ".zip\"";
  // The stamp has 8 digits, an underscore and 6 digits, 15 characters in all. Checking the total
  // length first means that the comparisons and the substr below cannot run short or overlap.
  if (value.size() != head.size() + 15 + tail.size()) return false;
  if (value.compare(0, head.size(), head) != 0) return false;
  if (value.compare(value.size() - tail.size(), tail.size(), tail) != 0) return false;
  std::string stamp = value.substr(head.size(), 15);
  for (size_t i = 0; i < stamp.size(); ++i) {
    bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    // Index 8 must be the underscore and the other positions digits. Only the shape is checked, so
    // a month of 99 would pass.
    if (i == 8 ? stamp[i] != '_' : !digit) return false;
  }
  return true;
}

// A picture with blobs of colour about 30 pixels wide: detail that survives
// shrinking, as an AI picture's does, so that small versions are not
// trivially small. The format follows the name's extension.
void WritePicture(const fs::path& path, int width, int height) {
  // A failed ASSERT returns from this helper only; the caller goes on without the file.
  ASSERT_TRUE(services::VipsReady());
  // One noise pixel per blob: 3840 x 2160 gives 128 x 72 cells. The lower bound of 1 covers
  // pictures narrower than 30 pixels.
  const int cells_w = std::max(1, width / 30);
  const int cells_h = std::max(1, height / 30);
  vips::VImage noise = vips::VImage::gaussnoise(
      cells_w, cells_h, vips::VImage::option()->set("sigma", 50.0)->set("mean", 128.0));
  // Mirrored copies of the same noise serve as the second and third band, so the bands differ and
  // the blobs have colour.
  vips::VImage colour = noise.bandjoin(noise.flip(VIPS_DIRECTION_HORIZONTAL))
                            .bandjoin(noise.flip(VIPS_DIRECTION_VERTICAL));
  // Blows the cells up to the full size, 3840 / 128 = 30 times here. The embed settles a size that
  // rounding left a pixel off, the cast brings the values to 8 bits, and copy_memory computes the
  // picture once before it is written.
  vips::VImage picture =
      colour
          .resize(static_cast<double>(width) / cells_w,
                  vips::VImage::option()
                      ->set("vscale", static_cast<double>(height) / cells_h)
                      ->set("kernel", VIPS_KERNEL_CUBIC))
          .embed(0, 0, width, height, vips::VImage::option()->set("extend", VIPS_EXTEND_COPY))
          .cast(VIPS_FORMAT_UCHAR)
          .copy_memory();
  // The file may be the first in its folder, so the folder is made before writing.
  fs::create_directories(path.parent_path());
  picture.write_to_file(path.c_str());
}

struct PictureSize {
  int width = 0;
  int height = 0;
};

// Bytes that are no picture make new_from_buffer throw, which fails the test that asked.
PictureSize DecodedSize(const std::string& bytes) {
  EXPECT_TRUE(services::VipsReady());
  vips::VImage image = vips::VImage::new_from_buffer(bytes.data(), bytes.size(), "");
  return {image.width(), image.height()};
}

// The CRC-32 that PNG chunks end with, computed bit by bit without a table. The usual check text
// "123456789" gives 0xcbf43926.
uint32_t Crc32(std::string_view bytes) {
  uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only for a set bit. From crc = 1 one step gives 0xedb88320.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// PNG stores its numbers with the highest byte first: 20000 is 0x4e20 and becomes 00 00 4e 20. The
// braces build the string from single characters, so zero bytes are kept.
std::string BigEndian32(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A few dozen bytes of PNG whose header claims `side` x `side` pixels.
std::string PNGClaiming(uint32_t side) {
  // A chunk's length counts the data alone, while its checksum covers type and data together;
  // mixing these up would make the file invalid before its size is looked at.
  auto chunk = [](std::string_view type, const std::string& data) {
    std::string body = std::string(type) + data;
    return BigEndian32(static_cast<uint32_t>(data.size())) + body + BigEndian32(Crc32(body));
  };
  // The explicit length of 5 is needed because the literal holds zero bytes, at which the plain
  // constructor would stop.
  const std::string header =
      BigEndian32(side) + BigEndian32(side) + std::string("\x08\x02\x00\x00\x00", 5);
  // One zlib-compressed empty block: valid framing, almost no data.
  const std::string data("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  // The whole file is 65 bytes: 8 of signature, 25 for the header chunk, 20 for the data and 12
  // for the end.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", data) +
         chunk("IEND", "");
}

// Gives each test a fresh application, its database and output folder, and two users: the one the
// routes act for and a stranger whose tasks must stay out of reach.
class ImageFilesTest : public ::testing::Test {
 protected:
  // The local user is fetched from the application's database, so tasks made with its ID are the
  // ones that the routes will find.
  void SetUp() override {
    auto user = middleware::getLocalUser(app_.db());
    ASSERT_TRUE(user.ok()) << user.message();
    user_ = *user;
    other_.Username = "other";
    other_.Email = "other@example.invalid";
    other_.PasswordHash = "x";
    ASSERT_TRUE(models::CreateUser(app_.db(), other_).ok());
  }

  // Without a name this is the output folder itself, otherwise a path inside it. It only builds
  // the text and creates nothing.
  std::string Out(const std::string& name = "") const {
    return name.empty() ? app_.paths().ImageOutput() : app_.paths().ImageOutput() + "/" + name;
  }

  // Writes the row directly, past the generation route, so tests can store addresses and paths
  // that no generation would produce. A user_id of 0 stands for the local user. The returned
  // number is higher for later calls, which the order checks rely on.
  int64_t AddTask(std::string image_url, std::string local_path = "",
                  std::string status = models::kStatusSuccess, int64_t user_id = 0) {
    models::ImageTask task;
    task.UserID = user_id == 0 ? user_.ID : user_id;
    task.Status = std::move(status);
    task.ImageURL = std::move(image_url);
    task.LocalPath = std::move(local_path);
    EXPECT_TRUE(models::Create(app_.db(), models::ImageTaskTable(), task).ok());
    return task.ID;
  }

  // Posts the numbers as given; the order of the archive's entries is the server's choice.
  testing_support::HttpReply Download(const std::vector<int64_t>& ids) {
    return app_.client().PostJSON("/api/image/batch-download", nlohmann::json{{"ids", ids}}.dump());
  }

  // Fatal failures inside end only this call, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void DeleteTasks(const DeleteWay& way, const std::vector<int64_t>& ids) {
    testing_support::DeleteTasks(app_.client(), "/api/image", way, ids);
  }

  // Member order is lifetime order: the environment is set before the upstream and the application
  // start, and the application ends before the upstream it fetches from.
  testing_support::NoProxyEnvironment no_proxy_;
  FakeUpstream upstream_;
  TestApp app_;
  models::User user_;
  models::User other_;
};

TEST_F(ImageFilesTest, ServesTheFileOrRedirectsToTheStoredAddress) {
  // The plain case: the stored path names an existing file, so the address beside it is not
  // needed.
  WriteFile(Out("img_1_20250101_120000.png"), "PNG-BYTES");
  int64_t local = AddTask("/api/image/file/1", "img_1_20250101_120000.png");
  int64_t stale = AddTask("", "img_9_gone.png");
  // The stored name leads nowhere, but a file carrying the task's number lies in the folder. It is
  // written after AddTask because its name needs that number.
  WriteFile(Out("img_" + std::to_string(stale) + "_20250101_120000.png"), "FOUND-BY-NUMBER");
  int64_t remote = AddTask("https://cdn.example/a.png?sig=1");
  // A stored data address is served from here: browsers refuse to follow
  // a redirect to one.
  int64_t data = AddTask("data:image/png;base64," + platform::Base64Encode("DATA-PNG"));
  // The content after the comma is not valid base64, so there is nothing to serve.
  int64_t broken_data = AddTask("data:image/png;base64,@@@");
  int64_t odd_type = AddTask("data:text/html;base64," + platform::Base64Encode("<b>"));
  // The task's own route while its file is gone would send the browser back here.
  int64_t own_route = AddTask("", "img_gone.png");
  // The address has to contain the task's own number, which exists only after the insert, hence
  // the update.
  ASSERT_TRUE(app_.db()
                  .Exec("UPDATE image_tasks SET image_url = ? WHERE id = ?",
                        {"/api/image/file/" + std::to_string(own_route), own_route})
                  .ok());
  // The same loop spelled with a host and a query; recognising only the relative form would
  // redirect the browser back here.
  int64_t own_absolute = AddTask("http://127.0.0.1:3101/api/image/file/0?t=1", "img_gone.png");
  ASSERT_TRUE(
      app_.db()
          .Exec("UPDATE image_tasks SET image_url = ? WHERE id = ?",
                {"http://127.0.0.1:3101/api/image/file/" + std::to_string(own_absolute) + "?t=1",
                 own_absolute})
          .ok());
  int64_t nothing = AddTask("");
  // A relative path may not reach the database beside the output folder.
  int64_t escaping = AddTask("", "../../database.db");
  // Another user's task must look exactly like one that does not exist.
  int64_t foreign = AddTask("https://cdn.example/b.png", "", models::kStatusSuccess, other_.ID);

  auto file = app_.client().Get("/api/image/file/" + std::to_string(local));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "PNG-BYTES");
  EXPECT_EQ(file.Header("Content-Type"), "image/png");
  EXPECT_EQ(app_.client().Get("/api/image/file/" + std::to_string(stale)).body, "FOUND-BY-NUMBER");
  // A declared picture type is passed on, but text/html is served as application/octet-stream, so
  // stored markup is not presented as a page.
  for (const auto& [id, type, body] : {std::tuple{data, "image/png", "DATA-PNG"},
                                       std::tuple{odd_type, "application/octet-stream", "<b>"}}) {
    auto inline_picture = app_.client().Get("/api/image/file/" + std::to_string(id));
    EXPECT_EQ(inline_picture.status, 200) << id;
    EXPECT_EQ(inline_picture.Header("Content-Type"), type) << id;
    EXPECT_EQ(inline_picture.body, body) << id;
  }

  // The last field depends on the status: the Location header for a 302, the error text otherwise.
  struct Case {
    std::string id;
    int status;
    std::string location_or_error;
  };
  const Case cases[] = {
      {std::to_string(remote), 302, "https://cdn.example/a.png?sig=1"},
      {std::to_string(broken_data), 404, "image URL not found"},
      {std::to_string(own_route), 404, "image URL not found"},
      {std::to_string(own_absolute), 404, "image URL not found"},
      {std::to_string(nothing), 404, "image URL not found"},
      {std::to_string(escaping), 404, "image URL not found"},
      {std::to_string(foreign), 404, "image task not found"},
      {"abc", 404, "image task not found"},
      {"999", 404, "image task not found"},
  };
  // The client reports a redirect instead of following it, so the 302 and its target can be
  // checked without a remote host.
  for (const auto& c : cases) {
    auto reply = app_.client().Get("/api/image/file/" + c.id);
    EXPECT_EQ(reply.status, c.status) << c.id;
    if (c.status == 302) {
      EXPECT_EQ(reply.Header("Location"), c.location_or_error) << c.id;
    } else {
      EXPECT_EQ(reply.Json()["error"], c.location_or_error) << c.id;
    }
  }
}

TEST_F(ImageFilesTest, ThumbnailsAreSmallKeptApartAndRevalidated) {
  // A 4K result as an upstream delivers it, and a portrait one.
  WritePicture(Out("img_1_20250101_120000.png"), 3840, 2160);
  // Kept to prove later that making small versions did not touch the file.
  const std::string original = testing_support::ReadFile(Out("img_1_20250101_120000.png"));
  const int64_t wide = AddTask("", "img_1_20250101_120000.png");
  // Stored by absolute path outside the output folder; thumbnails have to work for such files too.
  WritePicture(app_.base() / "portrait.jpg", 400, 800);
  const int64_t tall = AddTask("", (app_.base() / "portrait.jpg").string());
  WritePicture(app_.base() / "small.webp", 300, 200);
  const int64_t small = AddTask("", (app_.base() / "small.webp").string());
  const std::string route = "/api/image/file/" + std::to_string(wide);

  // w is the width in the query and bounds the longer side, whichever that is.
  struct Case {
    int64_t task;
    int w;
    PictureSize want;
  };
  // The ratio is kept: 3840 x 2160 at 256 shrinks 15 times to 256 x 144, and 400 x 800 at 256
  // becomes 128 x 256 because there the height is the longer side.
  const Case cases[] = {
      {wide, 128, {128, 72}},
      {wide, 256, {256, 144}},
      {wide, 512, {512, 288}},
      {tall, 256, {128, 256}},
      {tall, 512, {256, 512}},
      // Never enlarged.
      {small, 512, {300, 200}},
  };
  for (const auto& c : cases) {
    const std::string target =
        "/api/image/file/" + std::to_string(c.task) + "?w=" + std::to_string(c.w);
    auto reply = app_.client().Get(target);
    ASSERT_EQ(reply.status, 200) << target << " " << reply.body;
    // The small version is WebP for PNG, JPEG and WebP sources alike.
    EXPECT_EQ(reply.Header("Content-Type"), "image/webp") << target;
    EXPECT_FALSE(reply.Header("ETag").empty()) << target;
    const PictureSize got = DecodedSize(reply.body);
    EXPECT_EQ(got.width, c.want.width) << target;
    EXPECT_EQ(got.height, c.want.height) << target;
  }
  // Fifty of the list's size stay under a megabyte.
  auto listed = app_.client().Get(route + "?w=256");
  // Fifty pictures under 1048576 bytes means at most 20971 bytes for this one.
  EXPECT_LT(listed.body.size() * 50, 1024u * 1024u) << listed.body.size();

  // The original is untouched, the small versions live outside the output
  // folder and the task's file is still the one the list finds.
  EXPECT_TRUE(testing_support::ReadFile(Out("img_1_20250101_120000.png")) == original);
  // Small versions are grouped in one folder per task number; the three widths asked for have left
  // three files.
  const fs::path kept = app_.base() / "outputs/.thumbs/images" / std::to_string(wide);
  EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 3);
  for (const auto& entry : fs::directory_iterator(Out())) {
    EXPECT_EQ(entry.path().filename(), "img_1_20250101_120000.png");
  }
  // The list puts the newest task first, so the first of the three tasks is at index 2.
  auto list = app_.client().Get("/api/image/tasks").Json()["tasks"];
  EXPECT_EQ(list[2]["local_path"], Out("img_1_20250101_120000.png"));

  // Revalidation: the same source answers 304; a new file under the same
  // name gets a new validator and a new picture.
  const std::string etag = listed.Header("ETag");
  // The validator from the first answer comes back as a condition; a match gives an empty 304 that
  // repeats it.
  auto again = app_.client().Get(route + "?w=256", {{"If-None-Match", etag}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.Header("ETag"), etag);
  // The header may list several validators, and one marked weak with W/ counts as a match too.
  EXPECT_EQ(app_.client().Get(route + "?w=256", {{"If-None-Match", "\"other\", W/" + etag}}).status,
            304);
  EXPECT_EQ(app_.client().Get(route + "?w=128", {{"If-None-Match", etag}}).status, 200)
      << "a validator names its width";
  // Same name, other content and shape: a cache keyed on the name alone would now hand out the old
  // picture.
  WritePicture(Out("img_1_20250101_120000.png"), 1000, 1000);
  auto changed = app_.client().Get(route + "?w=256", {{"If-None-Match", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), etag);
  // The new source is square, so the height is 256 where the earlier version had 144.
  EXPECT_EQ(DecodedSize(changed.body).height, 256);
  // The version made from the earlier file is not kept beside the new one.
  EXPECT_EQ(std::distance(fs::directory_iterator(kept), fs::directory_iterator()), 3);
}

TEST_F(ImageFilesTest, ThumbnailRefusals) {
  WritePicture(Out("img_1_20250101_120000.jpg"), 1600, 1200);
  const std::string whole = testing_support::ReadFile(Out("img_1_20250101_120000.jpg"));
  const int64_t good = AddTask("", "img_1_20250101_120000.jpg");
  // Begins like a real JPEG but ends after 2000 bytes, so the missing part shows up while
  // decoding.
  WriteFile(Out("img_2_cut.jpg"), whole.substr(0, 2000));
  const int64_t cut = AddTask("", "img_2_cut.jpg");
  WriteFile(Out("img_3_text.png"), "not a picture at all");
  const int64_t text = AddTask("", "img_3_text.png");
  WriteFile(Out("img_4_bomb.png"), PNGClaiming(20000));
  // Both assertions guard the test's own premise: the file is tiny on disk, yet its claim of 400
  // million pixels exceeds the limit. The refusal must therefore come from the claimed size.
  ASSERT_LT(testing_support::ReadFile(Out("img_4_bomb.png")).size(), 100u);
  ASSERT_GT(20000ull * 20000ull, services::kMaxPicturePixels);
  const int64_t bomb = AddTask("", "img_4_bomb.png");
  const int64_t gone = AddTask("", "img_5_gone.png");
  const int64_t remote = AddTask("https://cdn.example/a.png");

  struct Case {
    std::string target;
    int status;
    std::string error_or_location;
  };
  const std::string id = std::to_string(good);
  // The width must be one of three exact texts, so "0256" is refused although its number would
  // fit. It is checked before the task is looked up: unknown task 999 gives 400 with w=64 and 404
  // with w=256.
  const Case cases[] = {
      {"/api/image/file/" + id + "?w=", 400, "w must be 128, 256 or 512"},
      {"/api/image/file/" + id + "?w=64", 400, "w must be 128, 256 or 512"},
      {"/api/image/file/" + id + "?w=1024", 400, "w must be 128, 256 or 512"},
      {"/api/image/file/" + id + "?w=0256", 400, "w must be 128, 256 or 512"},
      {"/api/image/file/" + id + "?w=256px", 400, "w must be 128, 256 or 512"},
      {"/api/image/file/" + id + "?w=-256", 400, "w must be 128, 256 or 512"},
      {"/api/image/file/999?w=64", 400, "w must be 128, 256 or 512"},
      {"/api/image/file/999?w=256", 404, "image task not found"},
      {"/api/image/file/" + std::to_string(cut) + "?w=256", 404, "image URL not found"},
      {"/api/image/file/" + std::to_string(text) + "?w=256", 404, "image URL not found"},
      {"/api/image/file/" + std::to_string(gone) + "?w=256", 404, "image URL not found"},
      {"/api/image/file/" + std::to_string(bomb) + "?w=128", 404, "图片过大，无法生成缩略图"},
      // A picture that only lives at an address keeps the file route's answer.
      {"/api/image/file/" + std::to_string(remote) + "?w=128", 302, "https://cdn.example/a.png"},
  };
  // Error replies and the one redirect share the loop; the status decides where the expected text
  // is looked for.
  for (const auto& c : cases) {
    auto reply = app_.client().Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << reply.body;
    if (c.status == 302) {
      EXPECT_EQ(reply.Header("Location"), c.error_or_location) << c.target;
    } else {
      EXPECT_EQ(reply.Json()["error"], c.error_or_location) << c.target;
    }
  }
  // Nothing was kept for the refused sources, and the good one still works.
  EXPECT_FALSE(fs::exists(app_.base() / "outputs/.thumbs/images" / std::to_string(cut)));
  EXPECT_FALSE(fs::exists(app_.base() / "outputs/.thumbs/images" / std::to_string(bomb)));
  EXPECT_EQ(app_.client().Get("/api/image/file/" + id + "?w=128").status, 200);
}

TEST_F(ImageFilesTest, DeletingATaskRemovesItsThumbnails) {
  // Repeated for each way of deleting, with c.status being the state a task needs for that way to
  // apply to it.
  for (const DeleteWay& c : DeleteWays()) {
    // Both found by their numbers in the output folder.
    const int64_t task = AddTask("", "", c.status);
    // The bystander has a thumbnail as well and must keep it, so a delete that cleared the whole
    // thumbnail folder would be noticed.
    const int64_t bystander = AddTask("", "", models::kStatusSuccess);
    const std::string name = "img_" + std::to_string(task) + "_20250101_120000.png";
    WritePicture(Out(name), 300, 200);
    WritePicture(Out("img_" + std::to_string(bystander) + "_20250101_120000.png"), 300, 200);
    // Asking for a small version is what creates the folder that the deletion has to remove.
    for (int64_t id : {task, bystander}) {
      ASSERT_EQ(app_.client().Get("/api/image/file/" + std::to_string(id) + "?w=128").status, 200)
          << c.how;
    }
    const fs::path kept = app_.base() / "outputs/.thumbs/images" / std::to_string(task);
    // Without this check the test could pass because the folder had never existed.
    ASSERT_TRUE(fs::exists(kept)) << c.how;
    // Carries a fatal failure inside the helper over to this test, which would otherwise go on
    // with undeleted tasks.
    ASSERT_NO_FATAL_FAILURE(DeleteTasks(c, {task}));
    EXPECT_FALSE(fs::exists(kept)) << c.how;
    EXPECT_TRUE(fs::exists(app_.base() / "outputs/.thumbs/images" / std::to_string(bystander)))
        << c.how;
  }
}

TEST_F(ImageFilesTest, DownloadsAreNamedAfterThePromptAndTheRealFormat) {
  // The expected name is split in two because the header carries a form for old clients in plain
  // ASCII and one in UTF-8.
  struct Case {
    std::string prompt;
    std::string bytes;
    std::string name;   // before "_<id>.<ext>"
    std::string ascii;  // likewise, for filename=
    std::string ext;
  };
  // The files are all stored as .png, so the extension must come from the first bytes;
  // unrecognised content keeps png. Names are cut at 40 characters, an empty prompt becomes
  // "image", and so does the ASCII form of a name with other characters. Separators, quotes and
  // line breaks turn into dashes, so a prompt cannot add a header or a folder.
  const Case cases[] = {
      {"一只猫 在屋顶上！", "\xff\xd8\xff\xe0JFIF", "一只猫-在屋顶上", "image", "jpg"},
      {"A red cat / on a \"mat\"?", "\x89PNG\r\n\x1a\nrest", "A-red-cat-on-a-mat",
       "A-red-cat-on-a-mat", "png"},
      {"", "GIF89a...", "image", "image", "gif"},
      {std::string(50, 'a'), std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), std::string(40, 'a'),
       std::string(40, 'a'), "webp"},
      {"../../etc/passwd\r\nX-Evil: 1", "plain text", "etc-passwd-X-Evil-1", "etc-passwd-X-Evil-1",
       "png"},
      {"\xff\xfe猫\xe7\x8c", "\xff\xd8\xff", "猫", "image", "jpg"},
  };
  for (const auto& c : cases) {
    models::ImageTask task;
    task.UserID = user_.ID;
    task.Status = models::kStatusSuccess;
    task.Prompt = c.prompt;
    ASSERT_TRUE(models::Create(app_.db(), models::ImageTaskTable(), task).ok());
    const std::string id = std::to_string(task.ID);
    WriteFile(Out("img_" + id + "_20250101_120000.png"), c.bytes);

    // The same route without download=1 shows the picture in the page and must not carry the
    // header.
    auto plain = app_.client().Get("/api/image/file/" + id);
    EXPECT_FALSE(plain.HasHeader("Content-Disposition")) << c.name;
    auto reply = app_.client().Get("/api/image/file/" + id + "?download=1");
    ASSERT_EQ(reply.status, 200) << c.name;
    EXPECT_EQ(reply.body, c.bytes) << c.name;
    // Bytes from 0x80 up are percent-encoded one by one, so 猫 becomes %E7%8C%AB. ASCII can stay as
    // it is, because the expected names hold only letters, digits, dashes, an underscore and a
    // dot.
    std::string encoded;
    for (unsigned char ch : c.name + "_" + id + "." + c.ext) {
      encoded += ch < 0x80 ? std::string(1, static_cast<char>(ch)) : fmt::format("%{:02X}", ch);
    }
    // Both forms end in the task number and the extension, so two tasks with the same prompt still
    // download under different names.
    EXPECT_EQ(reply.Header("Content-Disposition"), "attachment; filename=\"" + c.ascii + "_" + id +
                                                       "." + c.ext + "\"; filename*=UTF-8''" +
                                                       encoded)
        << c.name;
  }
}

TEST_F(ImageFilesTest, OpensTheFolderOfTheFileOrTheOutputDirectory) {
  WriteFile(Out("day1/img_1_20250101_120000.png"), "x");
  // A folder that already exists keeps its own mode.
  std::filesystem::permissions(Out("day1"), std::filesystem::perms::owner_all);
  int64_t with_file = AddTask("", Out("day1/img_1_20250101_120000.png"));
  int64_t without = AddTask("https://cdn.example/a.png");

  auto opened =
      app_.client().Send(boost::beast::http::verb::post,
                         "/api/image/tasks/" + std::to_string(with_file) + "/open-folder");
  EXPECT_EQ(opened.status, 200);
  // The body is compared as text; nlohmann::json sorts its keys, so folder stands before ok.
  EXPECT_EQ(opened.body, nlohmann::json({{"folder", Out("day1")}, {"ok", true}}).dump());
  EXPECT_EQ(std::filesystem::status(Out("day1")).permissions(), std::filesystem::perms::owner_all);

  // A task without a local file still opens something useful, the output folder itself.
  auto fallback =
      app_.client().Send(boost::beast::http::verb::post,
                         "/api/image/tasks/" + std::to_string(without) + "/open-folder");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.Json()["folder"], Out());
  // The revealer only records what it was asked to show, so no file manager opens. The order
  // confirms which request led to which folder.
  EXPECT_EQ(app_.revealer().Shown(), (std::vector<std::string>{Out("day1"), Out()}));

  // From here on the revealer refuses with this text, as on a machine without a desktop.
  app_.revealer().FailWith("exec: \"xdg-open\": executable file not found in $PATH");
  auto failed = app_.client().Send(boost::beast::http::verb::post,
                                   "/api/image/tasks/" + std::to_string(without) + "/open-folder");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.Json()["error"],
            "failed to open containing folder: exec: \"xdg-open\": executable file not found in "
            "$PATH");
  // The folder is named even on failure, so the user can still find it by hand.
  EXPECT_EQ(failed.Json()["folder"], Out());

  // An output folder that cannot be made, under a plain file.
  WriteFile(app_.base() / "blocker", "x");
  const std::string blocked = (app_.base() / "blocker/images").string();
  // A second state with the same database but another output folder, so the failure can be
  // provoked without disturbing the running application.
  services::AppState blocked_state{.db = app_.db(),
                                   .dirs = app_.state().dirs,
                                   .revealer = app_.revealer(),
                                   .builtin = app_.state().builtin};
  blocked_state.dirs.image_output = blocked;
  auto task = models::FindUserImageTask(app_.db(), user_.ID, without).value().value();
  auto unprepared = services::ShowTaskFolder(blocked_state, services::FileRecordOf(task));
  // rfind with position 0 looks only at the start, which makes this a prefix check; the system's
  // own error text follows it.
  EXPECT_EQ(unprepared.status.message().rfind("failed to prepare output folder: ", 0), 0u)
      << unprepared.status.message();
  EXPECT_EQ(unprepared.folder, blocked);

  auto missing =
      app_.client().Send(boost::beast::http::verb::post, "/api/image/tasks/x/open-folder");
  // A number that does not parse is answered like an unknown task, not as a bad request.
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json()["error"], "image task not found");
}

TEST_F(ImageFilesTest, BadSelectionsGetTheirAnswers) {
  // Three tasks that exist but offer nothing to pack: one failed, one of another user and one
  // whose address is only blanks.
  int64_t failed = AddTask("https://cdn.example/a.png", "", models::kStatusFailed);
  int64_t foreign = AddTask("https://cdn.example/b.png", "", models::kStatusSuccess, other_.ID);
  int64_t blank = AddTask("  ");
  // The same number 101 times: entries are counted before duplicates are considered, so repeats
  // still exceed the limit of 100.
  std::vector<int64_t> many(101, 1);
  std::vector<int64_t> more(201, 1);

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Wrong types, negatives and fractions get the same answer as an empty selection. The last row
  // is well formed and so reaches the task lookup, which gives 404 instead of 400.
  const Case cases[] = {
      {"not json", 400, "请选择要下载的图片"},
      {"", 400, "请选择要下载的图片"},
      {"{}", 400, "请选择要下载的图片"},
      {R"({"ids":[]})", 400, "请选择要下载的图片"},
      {R"({"ids":"1"})", 400, "请选择要下载的图片"},
      {R"({"ids":[-1]})", 400, "请选择要下载的图片"},
      {R"({"ids":[1.5]})", 400, "请选择要下载的图片"},
      {nlohmann::json{{"ids", many}}.dump(), 400, "download up to 100 images at once"},
      {nlohmann::json{{"ids", more}}.dump(), 400, "download up to 100 images at once"},
      {nlohmann::json{{"ids", {failed, foreign, blank, 999}}}.dump(), 404,
       "no downloadable images in selected records"},
  };
  for (const auto& c : cases) {
    auto reply = app_.client().PostJSON("/api/image/batch-download", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.Json()["error"], c.error) << c.body;
  }
}

TEST_F(ImageFilesTest, ZipsLocalDataAndRemotePicturesUnderUniqueNames) {
  // Three addresses that differ in folder but end in the same file name, to force the numbering.
  upstream_.Enqueue("/a/result.png", FakeReply::Text(200, "AAA", "image/png"));
  upstream_.Enqueue("/b/result.png", FakeReply::Text(200, "BBB", "image/png"));
  upstream_.Enqueue("/c/result.png", FakeReply::Text(200, "CCC", "image/png"));
  int64_t first = AddTask(upstream_.URL("/a/result.png"));
  // The query, like the fragment in the next address, is no part of the entry name.
  int64_t second = AddTask(upstream_.URL("/b/result.png?sig=2"));
  int64_t third = AddTask(upstream_.URL("/c/result.png#top"));
  int64_t data = AddTask("data:image/png;base64," + platform::Base64Encode("DATA-URL-BYTES"));
  WriteFile(Out("猫_1.png"), "LOCAL-BYTES");
  // Has both a file and an address; the file must win, since nothing is set up to answer at that
  // address.
  int64_t local = AddTask("https://unused.example/x.png", "猫_1.png");
  // Shares its address with the first task, so a second request would show in the count at the
  // end.
  int64_t failed = AddTask(upstream_.URL("/a/result.png"), "", models::kStatusFailed);

  auto reply = Download({first, second, third, data, local, failed});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Header("Content-Type"), "application/zip");
  EXPECT_TRUE(isArchiveDisposition(reply.Header("Content-Disposition")))
      << reply.Header("Content-Disposition");

  auto entries = unzip(reply.body);
  // Highest id first; the same remote name is numbered from the second on.
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"猫_1.png", "image_" + std::to_string(data) + ".png",
                                      "result.png", "result_2.png", "result_3.png"}));
  ASSERT_EQ(entries.size(), 5u);
  // The contents tie each name to its task: the third remote task has the highest number of the
  // three, so it takes the plain result.png and the first one ends up as result_3.png.
  EXPECT_EQ(entries[0].data, "LOCAL-BYTES");
  // A name beyond ASCII needs the UTF-8 flag for unpackers to read it correctly; a plain ASCII
  // name goes without.
  EXPECT_TRUE(entries[0].utf8_flag);
  EXPECT_FALSE(entries[1].utf8_flag);
  EXPECT_EQ(entries[1].data, "DATA-URL-BYTES");
  EXPECT_EQ(entries[2].data, "CCC");
  EXPECT_EQ(entries[3].data, "BBB");
  EXPECT_EQ(entries[4].data, "AAA");
  EXPECT_EQ(upstream_.Count("/a/result.png"), 1u) << "the failed task is not fetched";
}

TEST_F(ImageFilesTest, ZipEntriesCarryTheFileOrCompletionTime) {
  constexpr int64_t kFileTime = 1714564800;        // 2024-05-01 12:00:00 UTC
  constexpr int64_t kCompletionTime = 1677906367;  // 2023-03-04 05:06:07 UTC
  WriteFile(Out("img_1_20240501_120000.png"), "LOCAL");
  // Access and modification time are both set to a fixed moment, so the entry's time cannot be
  // confused with the time of the test run.
  const struct timespec times[2] = {{kFileTime, 0}, {kFileTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Out("img_1_20240501_120000.png").c_str(), times, 0), 0);
  const int64_t local = AddTask("https://unused.example/x.png", "img_1_20240501_120000.png");

  upstream_.Enqueue("/remote.png", FakeReply::Text(200, "REMOTE", "image/png"));
  models::ImageTask remote;
  remote.UserID = user_.ID;
  remote.Status = models::kStatusSuccess;
  remote.ImageURL = upstream_.URL("/remote.png");
  // Built by hand because AddTask sets no completion time.
  remote.CompletedAt = models::Time(std::chrono::seconds(kCompletionTime));
  ASSERT_TRUE(models::Create(app_.db(), models::ImageTaskTable(), remote).ok());
  // Without a completion time, the task's last update.
  const int64_t before = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  const int64_t data = AddTask("data:image/png;base64," + platform::Base64Encode("DATA"));

  auto reply = Download({local, remote.ID, data});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto entries = unzip(reply.body);
  ASSERT_EQ(entries.size(), 3u);
  // Entries come highest number first, so the last task added leads here.
  EXPECT_EQ(entries[0].data, "DATA");
  // The window runs from two seconds before the noted moment to a minute after it, which allows
  // for rounding in the stored time and for a slow run.
  EXPECT_GE(entries[0].mtime, before - 2);
  EXPECT_LE(entries[0].mtime, before + 60);
  EXPECT_EQ(entries[1].data, "REMOTE");
  EXPECT_EQ(entries[1].mtime, kCompletionTime);
  EXPECT_EQ(entries[2].data, "LOCAL");
  EXPECT_EQ(entries[2].mtime, kFileTime);
}

// A stored absolute path that exists counts wherever it lies: it is served
// and packed, but deleting the task leaves a file outside our folders alone.
TEST_F(ImageFilesTest, AnAbsoluteStoredPathOutsideTheOutputFolderIsUsed) {
  // Lies beside the output folder, not in it.
  const std::string elsewhere = (app_.base() / "elsewhere/pic.png").string();
  WriteFile(elsewhere, "ELSEWHERE");
  int64_t task = AddTask("https://unused.example/x.png", elsewhere);

  // The file is preferred over the task's address: a redirect would have given 302 here.
  auto served = app_.client().Get("/api/image/file/" + std::to_string(task));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "ELSEWHERE");

  auto reply = Download({task});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto entries = unzip(reply.body);
  ASSERT_EQ(entries.size(), 1u);
  // Only the last part of the stored path becomes the entry name, so the folder does not show in
  // the archive.
  EXPECT_EQ(entries[0].name, "pic.png");
  EXPECT_EQ(entries[0].data, "ELSEWHERE");

  // The record goes while the file stays.
  EXPECT_EQ(app_.client().Delete("/api/image/tasks/" + std::to_string(task)).status, 200);
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
  EXPECT_EQ(app_.client().Get("/api/image/tasks/" + std::to_string(task)).status, 404);
}

// Deleting, in each of its three ways, removes only files whose real path
// lies inside the output folders: links are not followed out of them.
TEST_F(ImageFilesTest, DeletingNeverReachesOutsideTheOutputFolders) {
  const fs::path outside = app_.base() / "user-pictures";
  // These three files are shared by the rounds below, so a deletion in one round would also be
  // seen in the next.
  WriteFile(outside / "linked.png", "LINKED");
  WriteFile(outside / "day/through-folder.png", "THROUGH");
  WriteFile(outside / "absolute.png", "ABSOLUTE");
  fs::create_directories(Out());

  for (const DeleteWay& c : DeleteWays()) {
    // A link in the output folder to a file outside, a path through a linked
    // folder, a plain absolute path outside, and a file of our own.
    const std::string tag = c.how;
    // The tag makes the names differ from round to round; creating a link that still exists from
    // an earlier round would throw.
    fs::create_symlink(outside / "linked.png", Out("img_link_" + tag + ".png"));
    fs::create_directory_symlink(outside / "day", Out("day_" + tag));
    WriteFile(Out("own_" + tag + ".png"), "OWN");
    // Stored as absolute paths. The first two start with the output folder's own path, so
    // comparing the text alone would take them for files inside it.
    const std::vector<int64_t> tasks = {
        AddTask("", Out("img_link_" + tag + ".png"), c.status),
        AddTask("", Out("day_" + tag + "/through-folder.png"), c.status),
        AddTask("", (outside / "absolute.png").string(), c.status),
        AddTask("", Out("own_" + tag + ".png"), c.status),
    };
    ASSERT_NO_FATAL_FAILURE(DeleteTasks(c, tasks));
    // The contents are compared, which catches a file that was emptied as well as one that was
    // removed.
    EXPECT_EQ(testing_support::ReadFile(outside / "linked.png"), "LINKED") << c.how;
    EXPECT_EQ(testing_support::ReadFile(outside / "day/through-folder.png"), "THROUGH") << c.how;
    EXPECT_EQ(testing_support::ReadFile(outside / "absolute.png"), "ABSOLUTE") << c.how;
    // Our own file must go, or the checks above would also pass for a delete that removes nothing.
    EXPECT_FALSE(fs::exists(Out("own_" + tag + ".png"))) << c.how;
    for (int64_t id : tasks) {
      // The records disappear in each case, including those whose file was left alone.
      EXPECT_EQ(app_.client().Get("/api/image/tasks/" + std::to_string(id)).status, 404) << c.how;
    }
  }
}

TEST_F(ImageFilesTest, FailingEntriesLeaveAValidArchive) {
  // A large remote picture last, after entries that fail in different ways.
  std::vector<std::string> chunks;
  std::string big;
  // Makes 48 chunks of 65536 letters plus their number, 3145814 bytes together. The number tells
  // apart chunks with the same letter, such as 0 and 26, so a lost or swapped chunk shows.
  for (int i = 0; i < 48; ++i) {
    std::string chunk(64 * 1024, static_cast<char>('a' + i % 26));
    chunk += std::to_string(i);
    big += chunk;
    chunks.push_back(std::move(chunk));
  }
  // One reply for each way a fetch can end: complete, broken off after some bytes, an error status
  // and a dropped connection.
  upstream_.Enqueue("/big.png", FakeReply::Chunks(200, chunks, "image/png"));
  upstream_.Enqueue("/cut.png", FakeReply::BreakOff(200, {"PARTIAL"}));
  upstream_.Enqueue("/error.png", FakeReply::Text(500, "server error page"));
  upstream_.Enqueue("/dropped.png", FakeReply::Drop());
  // Added first, so it has the lowest number and is packed last, after the failures.
  int64_t good = AddTask(upstream_.URL("/big.png"));
  int64_t cut = AddTask(upstream_.URL("/cut.png"));
  int64_t error = AddTask(upstream_.URL("/error.png"));
  int64_t dropped = AddTask(upstream_.URL("/dropped.png"));
  // These two fail without a request: a data address with no comma and content, and a scheme that
  // is not fetched.
  int64_t bad_data = AddTask("data:image/png;base64");
  int64_t unsupported = AddTask("ftp://files.example/pic");

  auto reply = Download({good, cut, error, dropped, bad_data, unsupported});
  ASSERT_EQ(reply.status, 200);
  auto entries = unzip(reply.body);
  EXPECT_EQ(Names(entries),
            (std::vector<std::string>{"pic.png", "image_" + std::to_string(bad_data) + ".png",
                                      "dropped.png", "error.png", "cut.png", "big.png"}));
  ASSERT_EQ(entries.size(), 6u);
  // A failed fetch leaves an empty entry under its expected name. In particular, the text of the
  // 500 page must not be stored as if it were the picture.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(entries[i].data, "") << entries[i].name;
  // Bytes that had already arrived before the break stay in the entry, and the archive remains
  // readable after it.
  EXPECT_EQ(entries[4].data, "PARTIAL");
  EXPECT_EQ(entries[5].data.size(), big.size());
  EXPECT_TRUE(entries[5].data == big) << "the large entry arrives whole";
}

TEST(TaskZipNamesTest, NamesFromFileAddressOrTaskNumber) {
  testing_support::TempDir dir;
  // Image and video output are the same temporary folder, so one file can serve the rows of both
  // kinds.
  const services::Directories dirs{
      .image_output = dir.str(), .video_output = dir.str(), .project_root = dir.str()};
  WriteFile(dir / "img_3_20250101_120000.png", "x");
  using services::TaskKind;
  struct Case {
    TaskKind kind;
    std::string address;
    std::string local_path;
    std::string want;
  };
  // The name comes from an existing stored file first, then from the last part of the address
  // without query or fragment, and at last from kind and number. A part without an extension gets
  // .png or .mp4: "render" becomes "render.png", while "x.example" already has a dot and stays.
  const Case cases[] = {
      {TaskKind::kImage, "https://x.example/a/b.webp?x=1", "img_3_20250101_120000.png",
       "img_3_20250101_120000.png"},
      {TaskKind::kImage, "  https://x.example/a/b.webp?x=1#y ", "", "b.webp"},
      {TaskKind::kImage, "https://x.example/a/render", "", "render.png"},
      {TaskKind::kImage, "https://x.example/", "", "x.example"},
      {TaskKind::kImage, "", "", "image_42.png"},
      {TaskKind::kImage, "/", "", "image_42.png"},
      {TaskKind::kImage, "https://x.example/..", "", "image_42.png"},
      {TaskKind::kImage, "data:image/jpeg;base64,AAAA/BBB", "", "image_42.png"},
      {TaskKind::kImage, "C:\\out\\pic.jpg", "", "pic.jpg"},
      // The archive would cut a name at its NUL; a stored path with one
      // names no file (the system would read a folder that exists).
      {TaskKind::kImage, std::string("https://x.example/a\0b.png", 25), "", "image_42.png"},
      {TaskKind::kImage, "https://x.example/a/b.webp", std::string("\0x", 2), "b.webp"},
      // A stored path that names the root is no file name.
      {TaskKind::kImage, "https://x.example/a/b.webp", "/", "image_42.png"},
      {TaskKind::kVideo, "https://x.example/a/b.webp?x=1", "img_3_20250101_120000.png",
       "img_3_20250101_120000.png"},
      {TaskKind::kVideo, "https://x.example/v1/videos/t5/content", "", "content.mp4"},
      {TaskKind::kVideo, "", "", "video_42.mp4"},
      {TaskKind::kVideo, "https://x.example/..", "", "video_42.mp4"},
      // A video's data address is an address like any other.
      {TaskKind::kVideo, "data:image/jpeg;base64,AAAA/BBB", "", "BBB.mp4"},
  };
  for (const auto& c : cases) {
    // The number is always 42, so a fallback name is easy to tell from one taken from the address.
    const services::TaskFileRecord task{
        .kind = c.kind, .id = 42, .address = c.address, .local_path = c.local_path};
    EXPECT_EQ(services::TaskZipEntryName(dirs, task), c.want) << c.address;
  }
  // The wrappers for the two task models must fill in kind and number themselves; with no address
  // or path, the fallback name shows both.
  models::ImageTask image;
  image.ID = 7;
  EXPECT_EQ(services::imageZipEntryName(dirs, image), "image_7.png");
  models::VideoTask video;
  video.ID = 7;
  EXPECT_EQ(services::videoZipEntryName(dirs, video), "video_7.mp4");
}

}  // namespace
