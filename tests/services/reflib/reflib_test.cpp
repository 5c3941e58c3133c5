// The reference library's service: file names, the quota under concurrent
// additions, default categories, path repair and copies of task pictures.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "backend/models/db.h"
#include "backend/models/orm.h"
#include "backend/models/reference_image.h"
#include "backend/services/reflib/reflib.h"
#include "tests/support/fake_upstream.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using services::RefErrorKind;
using testing_support::FakeReply;
using testing_support::FakeUpstream;
using testing_support::TempDir;

// The extension goes first, then the name is cut to 20 bytes, and then each character other than
// an ASCII letter, digit, hyphen or underscore becomes one underscore. "我的 photo (1)" thus gives
// "___photo__1_": two characters and a space in front, a space and a bracket in the middle, a
// bracket at the end. A dot before a slash or backslash starts no extension, and ".hidden" is all
// extension, so nothing is left.
TEST(SanitizeFilenameTest, ByteRules) {
  // In the last row the \xFF literal is kept apart from "b.png", because b is a hexadecimal digit
  // and would be read as part of the escape.
  const std::pair<std::string, std::string> cases[] = {
      {"我的 photo (1).PNG", "___photo__1_"},
      // Seven three-byte characters: six whole ones, then the two bytes of
      // the seventh that the 20-byte cut leaves.
      {"一二三四五六七.png", "________"},
      {"plain-name_1.jpg", "plain-name_1"},
      {"archive.tar.gz", "archive_tar"},
      {"no extension", "no_extension"},
      {"dir.v2/file", "dir_v2_file"},
      {"dir.v2\\file", "dir_v2_file"},
      {"abcdefghijklmnopqrstuvwxyz.webp", "abcdefghijklmnopqrst"},
      {".hidden", ""},
      {"", ""},
      // An invalid byte counts as one character of its own.
      {std::string("a\xFF") + "b.png", "a_b"},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(services::sanitizeFilename(name), want) << name;
  }
}

// Every test gets an instance of its own, and with it an empty database and picture folder, so
// used bytes and row counts start from zero.
class RefLibraryTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the bodies can use db_ without
  // checking it.
  void SetUp() override {
    auto opened = models::OpenMainDatabase((dir_ / "database.db").string());
    ASSERT_TRUE(opened.ok()) << opened.message();
    db_ = std::move(opened).value();
    fs::create_directories(root());
  }

  std::string root() const { return (dir_ / "uploads/ref-images").string(); }
  // Builds a new object at each call. Threads in the tests below therefore share the database and
  // the folder but no RefLibrary, and whatever keeps their additions in order cannot live in that
  // object.
  services::RefLibrary library() { return services::RefLibrary{*db_, root()}; }

  // A picture row that uses `size` bytes of the quota, without a file.
  void Occupy(int64_t user, int64_t size) {
    // The quota is counted from the sizes in the rows, so one row with a large FileSize fills it
    // without writing megabytes to disk.
    models::ReferenceImage image;
    image.UserID = user;
    image.Name = "filler";
    image.FilePath = "/nowhere/filler.png";
    image.FileSize = size;
    ASSERT_TRUE(models::Create(*db_, models::ReferenceImageTable(), image).ok());
  }

  // An empty name stands for a form field left blank; the title then comes from the file name.
  services::RefResult<models::ReferenceImage> Upload(int64_t user, const std::string& filename,
                                                     const std::string& data,
                                                     const std::string& name = "") {
    return services::UploadRefImageToLibrary(library(), user,
                                             {.filename = filename, .data = data, .name = name});
  }

  std::vector<models::ReferenceImage> Stored(int64_t user) {
    return models::Find(*db_, models::ReferenceImageTable(),
                        models::Query{.where = "user_id = ? AND name <> 'filler'", .binds = {user}})
        .value_or({});
  }

  // Declared before db_ so that the database is closed before its directory is removed.
  TempDir dir_;
  std::unique_ptr<models::Database> db_;
};

TEST_F(RefLibraryTest, QuotaBoundariesAreExact) {
  // Leaves room for 10 bytes: 11 are refused here and exactly 10 are taken below. The message
  // still says 150.0MB used, because one decimal cannot show the 10 free bytes.
  Occupy(1, services::kRefQuotaBytes - 10);
  auto over = Upload(1, "big.png", std::string(11, 'x'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error.kind, RefErrorKind::kQuota);
  EXPECT_EQ(over.error.message, "存储空间不足，已用 150.0MB / 150MB");

  auto fits = Upload(1, "full.png", std::string(10, 'x'));
  ASSERT_TRUE(fits.ok()) << fits.error.message;
  // Use may equal the quota; only going over it is refused.
  EXPECT_EQ(services::userRefUsed(*db_, 1), services::kRefQuotaBytes);
  EXPECT_EQ(testing_support::ReadFile(fits.value->FilePath), std::string(10, 'x'));

  // Full to the byte: not one more, for this user only.
  EXPECT_FALSE(Upload(1, "one.png", "x").ok());
  EXPECT_TRUE(Upload(2, "one.png", "x").ok());

  // Deleting frees its size at once and removes its file.
  ASSERT_TRUE(services::DeleteRefImage(library(), 1, fits.value->ID));
  EXPECT_FALSE(fs::exists(fits.value->FilePath));
  EXPECT_EQ(services::userRefUsed(*db_, 1), services::kRefQuotaBytes - 10);
  // A megabyte is 1024 * 1024 bytes here: 1572864 / 1048576 = 1.5.
  EXPECT_EQ(services::RefQuotaMessage(1572864), "存储空间不足，已用 1.5MB / 150MB");
}

TEST_F(RefLibraryTest, ConcurrentAdditionsNeverPassTheQuota) {
  // Room for exactly five of the sixteen ten-byte pictures sent at once.
  Occupy(1, services::kRefQuotaBytes - 50);
  constexpr int kUploads = 16;
  std::atomic<int> ready{0};
  std::atomic<int> stored{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUploads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread reports in and then spins until all sixteen are there, so the additions
      // overlap. Without this gate the first could finish before the last one starts, and a race
      // between checking the room and storing would go unseen.
      ready.fetch_add(1);
      while (ready.load() < kUploads) std::this_thread::yield();
      // The number in the name keeps the sixteen stored files apart, since the time in a stored
      // name goes down to the second only.
      auto result = Upload(1, "pic" + std::to_string(i) + ".png", std::string(10, 'a' + i % 26));
      if (result.ok()) {
        stored.fetch_add(1);
      } else if (result.error.kind == RefErrorKind::kQuota) {
        // An error of another kind is counted nowhere, so the two totals below would no longer add
        // up to sixteen and the test would fail.
        refused.fetch_add(1);
      }
    });
  }
  // The counters, the rows and the folder are final only after all threads have ended.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stored.load(), 5);
  EXPECT_EQ(refused.load(), kUploads - 5);
  EXPECT_EQ(services::userRefUsed(*db_, 1), services::kRefQuotaBytes);
  // Refused pictures leave no file behind.
  size_t files = 0;
  // Each user's pictures lie in a folder named after the user's id, here "1".
  for (const auto& entry : fs::directory_iterator(fs::path(root()) / "1")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 5u);
}

TEST_F(RefLibraryTest, UploadNamesAndExtensions) {
  struct Case {
    std::string filename;
    std::string name_field;
    bool accepted;
    std::string name;
    std::string suffix;  // of the stored file
  };
  // The title and the stored name follow different rules. "notes.txt.png" keeps its inner dot in
  // the title but becomes "_notes_txt.png" on disk. "SHOUT.JPG" keeps its upper-case extension in
  // the title, while the file gets a lower-case one. A given name is trimmed and changes the title
  // only.
  const Case cases[] = {
      {"photo.webp", "", true, "photo", "_photo.webp"},
      {"photo.gif", "", false, "", ""},
      {"notes.txt.png", "", true, "notes.txt", "_notes_txt.png"},
      {"SHOUT.JPG", "", true, "SHOUT.JPG", "_SHOUT.jpg"},
      {"x.jpeg", "  given  ", true, "given", "_x.jpeg"},
      {"noext", "", false, "", ""},
  };
  for (const auto& c : cases) {
    // The data is plain text and is accepted all the same: the extension of the file name decides,
    // not the content.
    auto result = Upload(3, c.filename, "not really a picture", c.name_field);
    ASSERT_EQ(result.ok(), c.accepted) << c.filename;
    // A refused upload has no value to look at, so the checks after this block are for accepted
    // rows only.
    if (!c.accepted) {
      EXPECT_EQ(result.error.kind, RefErrorKind::kBadInput);
      EXPECT_EQ(result.error.message, "仅支持 JPG、PNG、WEBP 格式");
      continue;
    }
    EXPECT_EQ(result.value->Name, c.name) << c.filename;
    EXPECT_EQ(result.value->Category, "角色");
    // Only the ending is compared, because the name begins with the time of the upload.
    EXPECT_TRUE(result.value->FilePath.ends_with(c.suffix)) << result.value->FilePath;
    EXPECT_EQ(fs::path(result.value->FilePath).parent_path(), fs::path(root()) / "3");
  }
}

TEST_F(RefLibraryTest, StoredNameCarriesTheLocalTime) {
  std::tm moment{};
  // A tm counts years from 1900 and months from 0, so 11 is December and appears as "12" in the
  // expected name.
  moment.tm_year = 2026 - 1900;
  moment.tm_mon = 11;
  moment.tm_mday = 5;
  moment.tm_hour = 7;
  moment.tm_min = 8;
  moment.tm_sec = 9;
  // A negative value lets mktime find out whether daylight saving time applies; a wrong fixed
  // value could move the hour by one.
  moment.tm_isdst = -1;
  // mktime reads the fields as local time and the stored name is written in local time too, so the
  // expected name is the same in every time zone.
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&moment));
  auto result =
      services::UploadRefImageToLibrary(library(), 1, {.filename = "a b.png", .data = "x"}, when);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(fs::path(result.value->FilePath).filename(), "20261205_070809_a_b.png");
}

TEST_F(RefLibraryTest, ConcurrentFirstListingsSeedTheDefaultsOnce) {
  constexpr int kListings = 8;
  std::atomic<int> ready{0};
  std::vector<std::vector<models::RefCategory>> seen(kListings);
  std::vector<std::thread> threads;
  for (int i = 0; i < kListings; ++i) {
    threads.emplace_back([&, i] {
      // The same gate as in the quota test: all eight listings find user 7 without categories at
      // about the same moment.
      ready.fetch_add(1);
      while (ready.load() < kListings) std::this_thread::yield();
      // Each thread writes to its own element of a vector that already has its full size, so no
      // lock is needed. Appending from the threads would be a data race.
      seen[i] = services::ListRefCategories(library(), 7);
    });
  }
  for (auto& thread : threads) thread.join();
  auto rows = models::Find(*db_, models::RefCategoryTable(),
                           models::Query{.where = "user_id = 7", .order = "id"})
                  .value_or({});
  // Three rows in all. If each listing added the defaults for itself, there could be up to 8 * 3 =
  // 24.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Name, "角色");
  EXPECT_EQ(rows[1].Name, "场景");
  EXPECT_EQ(rows[2].Name, "道具");
  // Every listing must return the complete set with the stored ids, also those that came while
  // another one was adding the defaults.
  for (const auto& listing : seen) {
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing[0].ID, rows[0].ID);
    EXPECT_EQ(listing[2].Name, "道具");
  }
}

TEST_F(RefLibraryTest, CategoriesAreTrimmedAndUnique) {
  (void)services::ListRefCategories(library(), 1);
  // The listing above has already created the defaults. Without its space and tab the name equals
  // one of them, so it is refused as a duplicate.
  auto exists = services::CreateRefCategory(library(), 1, " 场景\t");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.error.message, "分类已存在");
  // U+3000 is the wide space of Chinese and Japanese text. It is trimmed like an ordinary one,
  // which leaves nothing.
  auto blank = services::CreateRefCategory(library(), 1, " \u3000 ");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error.message, "分类名称不能为空");
  auto added = services::CreateRefCategory(library(), 1, "  服装 ");
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added.value->Name, "服装");
  EXPECT_GT(added.value->ID, 0);
  // A new category is listed after the defaults.
  EXPECT_EQ(services::ListRefCategories(library(), 1).back().Name, "服装");
  // Another user's names do not count.
  EXPECT_TRUE(services::CreateRefCategory(library(), 2, "服装").ok());
}

TEST_F(RefLibraryTest, PathsAreRepairedAfterTheInstallationMoved) {
  // The file lies under the present root, while the rows below still name folders of an earlier
  // installation.
  testing_support::WriteFile(fs::path(root()) / "4" / "20260101_000000_cat.png", "meow");
  models::ReferenceImage image;
  image.UserID = 4;
  image.Name = "cat";
  // A Windows path on purpose: std::filesystem on a POSIX system does not treat backslashes as
  // separators, so the repair has to find the user's folder and file name by itself.
  image.FilePath = "C:\\old\\install\\uploads\\ref-images\\4\\20260101_000000_cat.png";
  image.FileSize = 4;
  ASSERT_TRUE(models::Create(*db_, models::ReferenceImageTable(), image).ok());
  models::ReferenceImage lost = image;
  // Create has filled in the id of the first row, and the copy took it over. Zero makes the second
  // Create give out a new one.
  lost.ID = 0;
  lost.FilePath = "/old/install/uploads/ref-images/4/gone.png";
  ASSERT_TRUE(models::Create(*db_, models::ReferenceImageTable(), lost).ok());

  const std::string want = root() + "/4/20260101_000000_cat.png";
  auto listed = services::ListRefImages(library(), 4, "");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].FilePath, lost.FilePath);  // newest first; not found stays as stored
  EXPECT_EQ(listed[1].FilePath, want);
  // Looking up a single picture repairs the path just as the listing does.
  EXPECT_EQ(services::FindRefImage(library(), 4, image.ID)->FilePath, want);

  // Deleting then uses the repaired path.
  ASSERT_TRUE(services::DeleteRefImage(library(), 4, image.ID));
  EXPECT_FALSE(fs::exists(want));
  EXPECT_FALSE(services::FindRefImage(library(), 4, image.ID).has_value());
}

TEST_F(RefLibraryTest, UpdateChangesOnlyWhatIsGiven) {
  auto added = Upload(1, "a.png", "x", "first");
  ASSERT_TRUE(added.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // let the clock move on
  // An empty name or category means "leave it as it is", yet the time of the update still moves
  // on.
  auto same = services::UpdateRefImage(library(), 1, added.value->ID, "", "");
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->Name, "first");
  EXPECT_EQ(same->Category, "角色");
  EXPECT_GT(same->UpdatedAt, added.value->UpdatedAt);
  auto renamed = services::UpdateRefImage(library(), 1, added.value->ID, " new ", "场景");
  // The new name is kept with its spaces; the name given at an upload is trimmed.
  EXPECT_EQ(renamed->Name, " new ");
  EXPECT_EQ(renamed->Category, "场景");
  // The id exists but belongs to user 1, so for user 2 there is nothing to change.
  EXPECT_FALSE(services::UpdateRefImage(library(), 2, added.value->ID, "x", "").has_value());
}

TEST_F(RefLibraryTest, TaskPicturesAreCopied) {
  const fs::path task_file = dir_ / "outputs/images/img_9.png";
  testing_support::WriteFile(task_file, "PNGDATA");
  // The empty last argument gives neither name nor category, so the title is built from the task
  // id and the category is the default one.
  auto added = services::AddRefImageFromTask(
      library(), 1,
      {.task_id = 9, .status = "success", .local_path = task_file.string(), .image_url = ""}, {});
  ASSERT_TRUE(added.ok()) << added.error.message;
  EXPECT_EQ(added.value->Name, "生成图_9");
  EXPECT_EQ(added.value->Category, "角色");
  EXPECT_EQ(added.value->FileSize, 7);
  EXPECT_TRUE(added.value->FilePath.ends_with("_task9.jpg"));
  // A copy of its own: the task's file can go and the picture stays.
  EXPECT_EQ(fs::hard_link_count(added.value->FilePath), 1u);
  EXPECT_FALSE(fs::is_symlink(added.value->FilePath));
  fs::remove(task_file);
  EXPECT_EQ(testing_support::ReadFile(added.value->FilePath), "PNGDATA");

  // Both conditions are needed: the first task has an address but is not finished, the second is
  // finished but has neither a file nor an address.
  const services::RefTaskPicture unfinished[] = {
      {.task_id = 2, .status = "running", .local_path = "", .image_url = "https://x/y.png"},
      {.task_id = 3, .status = "success", .local_path = "", .image_url = ""},
  };
  for (const auto& task : unfinished) {
    auto refused = services::AddRefImageFromTask(library(), 1, task, {});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error.message, "任务未完成或无图片");
  }
}

TEST_F(RefLibraryTest, RemoteTaskPicturesAreDownloaded) {
  FakeUpstream remote;
  remote.Enqueue("/ok.png", FakeReply::Text(200, "REMOTE", "image/png"));
  remote.Enqueue("/created.png", FakeReply::Text(201, "REMOTE", "image/png"));
  remote.Enqueue("/big.png", FakeReply::Text(200, std::string(101, 'x'), "image/png"));
  // An empty local path makes the service fetch the picture from the address instead of copying a
  // file.
  auto from = [&](const std::string& url) {
    return services::AddRefImageFromTask(
        library(), 5, {.task_id = 4, .status = "success", .local_path = "", .image_url = url},
        {.name = "remote", .category = "道具", .proxy_url = ""});
  };

  auto added = from(remote.URL("/ok.png"));
  ASSERT_TRUE(added.ok()) << added.error.message;
  EXPECT_EQ(added.value->Name, "remote");
  EXPECT_EQ(added.value->Category, "道具");
  EXPECT_EQ(testing_support::ReadFile(added.value->FilePath), "REMOTE");

  // The body is the same as that of the good picture, so the status alone leads to the refusal:
  // 201 is not taken for success.
  auto created = from(remote.URL("/created.png"));
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error.kind, RefErrorKind::kDownload);
  EXPECT_EQ(created.error.message, "下载图片失败 HTTP 201");

  // Only the beginning of this message is checked, as the reason after it may be worded
  // differently. Names under .invalid never resolve, so no real host is involved.
  auto not_web = from("ftp://example.invalid/x.png");
  ASSERT_FALSE(not_web.ok());
  EXPECT_TRUE(not_web.error.message.starts_with("下载图片失败: ")) << not_web.error.message;

  // A picture larger than the room left is refused by the quota.
  Occupy(5, services::kRefQuotaBytes - 6 - 100);
  auto big = from(remote.URL("/big.png"));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error.kind, RefErrorKind::kQuota);
}

}  // namespace
