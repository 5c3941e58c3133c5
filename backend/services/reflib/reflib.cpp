/*
 * Keeps users' reference pictures as files in one folder per user, with rows for pictures and
 * categories in the database and a quota on each user's total size. Uploads and finished task
 * pictures arrive by separate functions, which test the quota early and then meet in storePicture,
 * where file and row are added together. Stored paths can go stale, so listing and deleting pass
 * through resolveRefImagePath, which finds the file again and corrects the row. Looking up,
 * changing or deleting a picture by its number goes through FindRefImage, which also demands the
 * owner's.
 */
#include "backend/services/reflib/reflib.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "backend/models/image_task.h"
#include "backend/models/orm.h"
#include "backend/platform/atomic_file.h"
#include "backend/platform/local_time.h"
#include "backend/platform/strings.h"
#include "backend/services/library/task_files.h"
#include "backend/services/upstream/http_client.h"

namespace services {
namespace {

namespace fs = std::filesystem;

// Inserts the picture's row unless the user's live pictures and it together
// pass the quota, in one statement. True when inserted (its ID filled),
// false when the quota refused it; an error when the statement failed.
platform::Result<bool> insertWithinQuota(models::Database& db, models::ReferenceImage& image) {
  const models::Time now = models::Now();
  const std::string stamp = models::FormatDBTime(now);
  bool inserted = false;
  // When the WHERE fails, the SELECT yields no row, nothing is inserted and RETURNING does not
  // call the lambda, which is how a refusal is told from an insert. COALESCE matters for the first
  // picture: a sum over no rows is NULL, and the comparison would then refuse it. A picture that
  // exactly fills the quota is accepted. The binds follow the question marks: seven column values,
  // then user, size and limit.
  auto status = db.Query(
      "INSERT INTO reference_images (created_at, updated_at, deleted_at, user_id, name, category, "
      "file_path, file_size) SELECT ?, ?, NULL, ?, ?, ?, ?, ? WHERE (SELECT "
      "COALESCE(SUM(file_size), "
      "0) FROM reference_images WHERE user_id = ? AND deleted_at IS NULL) + ? <= ? RETURNING id",
      {stamp, stamp, image.UserID, image.Name, image.Category, image.FilePath, image.FileSize,
       image.UserID, image.FileSize, kRefQuotaBytes},
      [&](SQLite::Statement& row) {
        image.ID = row.getColumn(0).getInt64();
        inserted = true;
      });
  if (!status.ok()) return status.error();
  if (inserted) image.CreatedAt = image.UpdatedAt = now;
  return inserted;
}

// Remote task pictures are fetched with this time-out, whatever the user's.
constexpr std::chrono::seconds kTaskDownloadTimeout{120};

constexpr const char* kDefaultCategories[] = {"角色", "场景", "道具"};

// Anything that exists and is not a directory passes; an empty path or one that cannot be examined
// does not.
bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec) && !fs::is_directory(path, ec);
}

models::Query userQuery(int64_t userID) {
  return models::Query{.where = "user_id = ?", .binds = {userID}};
}

platform::Result<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Error{"open " + path};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return platform::Error{"read " + path};
  return bytes;
}

// Writes the picture's bytes under its stored name and adds its row, the
// quota tested in the same statement as the insert. The bytes go to a
// temporary file first and take the stored name only once the row is in, so
// a refused or failed addition leaves no file behind.
RefResult<models::ReferenceImage> storePicture(const RefLibrary& library,
                                               models::ReferenceImage image,
                                               const std::string& stored_name,
                                               std::string_view bytes) {
  // Also creates the user's folder, so it has to run before the write.
  const std::string dir = userRefDir(library.root, image.UserID);
  image.FilePath = dir + "/" + stored_name;
  image.FileSize = static_cast<int64_t>(bytes.size());
  bool refused = false;
  bool inserted = false;
  platform::AtomicWriteOptions options;
  // Runs once the temporary file is written and before it takes its final name; returning false
  // gives the write up. The image is captured by reference, so the new ID reaches both the
  // returned value and the clean-up below.
  options.before_rename = [&] {
    auto added = insertWithinQuota(library.db, image);
    // A failed insert is not the user's concern: the picture is kept and
    // answered as stored.
    if (!added.ok()) return true;
    inserted = *added;
    refused = !*added;
    return inserted;
  };
  auto written = platform::WriteFileAtomically(image.FilePath, bytes, options);
  // Tested ahead of the write's own result, because a refusal also stops the write and would
  // otherwise be told to the user as a failed save. The usage is read again, as another addition
  // may have changed it since the caller looked.
  if (refused)
    return RefError{RefErrorKind::kQuota, RefQuotaMessage(userRefUsed(library.db, image.UserID))};
  if (!written.ok()) {
    // The row went in before the rename, so a failed rename leaves a row without a file.
    // Soft-deleting it also takes its size out of the quota sum.
    if (inserted) {
      (void)models::SoftDelete(library.db, models::ReferenceImageTable(),
                               models::Query{.where = "id = ?", .binds = {image.ID}});
    }
    return RefError{RefErrorKind::kLocal, "保存失败"};
  }
  return image;
}

}  // namespace

// A failed query counts as 0 used. The early tests then let the picture through, and the sum
// inside the insert decides.
int64_t userRefUsed(models::Database& db, int64_t userID) {
  return models::Sum(db, models::ReferenceImageTable(), "file_size", userQuery(userID)).value_or(0);
}

// One megabyte is 1048576 bytes here, so 1572864 gives "1.5".
std::string RefMegabytes(int64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
}

std::string RefQuotaMessage(int64_t used) {
  // The limit in this text is not derived from kRefQuotaBytes, so the two have to change together.
  return "存储空间不足，已用 " + RefMegabytes(used) + "MB / 150MB";
}

std::string userRefDir(const std::string& root, int64_t userID) {
  std::string dir = root + "/" + std::to_string(userID);
  std::error_code ignored;
  // True only when a folder was created, so the mode of an existing one is left as it is. A
  // failure is not reported here; the path is returned all the same, and the write into it fails.
  if (fs::create_directories(dir, ignored)) {
    fs::permissions(dir, fs::perms(0755), ignored);
  }
  return dir;
}

// Uses the stored path while it still names a file. Otherwise it takes the last element of that
// path and looks in the user's folder under the present root, so a library that was moved, even
// from Windows, still works: for user 7 and root "refs", "D:\old\7\a.jpg" leads to "refs/7/a.jpg".
// A hit is written to both `img` and its row; a miss changes neither.
std::optional<std::string> resolveRefImagePath(const RefLibrary& library,
                                               models::ReferenceImage* img) {
  if (img == nullptr) return std::nullopt;
  if (isRegularFile(img->FilePath)) return img->FilePath;

  // Paths stored on Windows separate with either slash.
  std::string stored = img->FilePath;
  for (char& c : stored) {
    if (c == '\\') c = '/';
  }
  // Normalizing keeps a trailing slash, which would make the file name empty; with it removed,
  // "x/a/" yields "a".
  std::string cleaned = fs::path(stored).lexically_normal().generic_string();
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  const std::string element = fs::path(cleaned).filename().string();
  // Just one plain name may be joined to the folder; "." and ".." would point at the folder itself
  // or its parent. An empty root would turn the candidate into a path from the file system's top.
  if (element.empty() || element == "." || element == ".." || library.root.empty()) {
    return std::nullopt;
  }
  const std::string candidate = library.root + "/" + std::to_string(img->UserID) + "/" + element;
  if (!isRegularFile(candidate)) return std::nullopt;
  if (candidate != img->FilePath) {
    img->FilePath = candidate;
    (void)models::Update(library.db, models::ReferenceImageTable(),
                         models::Query{.where = "id = ?", .binds = {img->ID}},
                         {{"file_path", candidate}});
  }
  return candidate;
}

// A user without categories gets the default ones on the first listing, and again if none are
// left.
std::vector<models::RefCategory> ListRefCategories(const RefLibrary& library, int64_t userID) {
  const models::Query query{.where = "user_id = ?", .binds = {userID}, .order = "id ASC"};
  auto found = models::Find(library.db, models::RefCategoryTable(), query);
  if (found.ok() && !found->empty()) return std::move(found).value();

  // One statement tests and seeds, so two first listings at once cannot
  // both add the defaults; the rows go in the order listed.
  const std::string now = models::FormatDBTime(models::Now());
  // The binds must follow the question marks: two times, the user, the names from the loop, then
  // the user again for the NOT EXISTS test.
  std::vector<models::Value> binds{now, now, userID};
  std::string values;
  for (const char* name : kDefaultCategories) {
    if (!values.empty()) values += ", ";
    // With three names this grows to "(?), (?), (?)", one row each; SQLite calls the single column
    // of such a list column1.
    values += "(?)";
    binds.emplace_back(std::string(name));
  }
  binds.emplace_back(userID);
  (void)library.db.Exec(
      "INSERT INTO ref_categories (created_at, updated_at, deleted_at, user_id, name) "
      "SELECT ?, ?, NULL, ?, column1 FROM (VALUES " +
          values +
          ") WHERE NOT EXISTS (SELECT 1 FROM ref_categories WHERE user_id = ? AND deleted_at IS "
          "NULL)",
      binds);
  // Read back instead of built here, which gives the new IDs and also covers rows that a
  // simultaneous listing added first. A failed read gives an empty list.
  return models::Find(library.db, models::RefCategoryTable(), query).value_or({});
}

// The name is compared after trimming and only with the user's live categories, so this test does
// not count a deleted category's name as taken.
RefResult<models::RefCategory> CreateRefCategory(const RefLibrary& library, int64_t userID,
                                                 std::string_view name) {
  models::RefCategory category;
  category.UserID = userID;
  category.Name = platform::TrimSpace(name);
  if (category.Name.empty()) return RefError{RefErrorKind::kBadInput, "分类名称不能为空"};

  // The test for an existing name and the insert are one statement, so two
  // creations of one name at the same time add it once.
  category.CreatedAt = category.UpdatedAt = models::Now();
  const std::string now = models::FormatDBTime(category.CreatedAt);
  bool added = false;
  auto status = library.db.Query(
      "INSERT INTO ref_categories (created_at, updated_at, deleted_at, user_id, name) "
      "SELECT ?, ?, NULL, ?, ? WHERE NOT EXISTS (SELECT 1 FROM ref_categories "
      "WHERE user_id = ? AND name = ? AND deleted_at IS NULL) RETURNING id",
      {now, now, userID, category.Name, userID, category.Name}, [&](SQLite::Statement& row) {
        category.ID = row.getColumn(0).getInt64();
        added = true;
      });
  // A statement that ran but returned no row means that NOT EXISTS found the name.
  if (status.ok() && !added) return RefError{RefErrorKind::kBadInput, "分类已存在"};
  return category;
}

// The highest ID comes first; an empty category lists them all.
std::vector<models::ReferenceImage> ListRefImages(const RefLibrary& library, int64_t userID,
                                                  std::string_view category) {
  models::Query query{.where = "user_id = ?", .binds = {userID}, .order = "id DESC"};
  if (!category.empty()) {
    // The condition and its bind are added together, so that the order of the binds keeps matching
    // the question marks.
    query.where += " AND category = ?";
    query.binds.emplace_back(std::string(category));
  }
  auto images = models::Find(library.db, models::ReferenceImageTable(), query)
                    .value_or(std::vector<models::ReferenceImage>{});
  // Called for its effect on `image`, whose path it corrects. A picture whose file is gone stays
  // in the list with its old path.
  for (auto& image : images) (void)resolveRefImagePath(library, &image);
  return images;
}

// The user is part of the condition, so another user's picture looks the same as a missing one; a
// failed query gives nothing too.
std::optional<models::ReferenceImage> FindRefImage(const RefLibrary& library, int64_t userID,
                                                   int64_t id) {
  auto found =
      models::First(library.db, models::ReferenceImageTable(),
                    models::Query{.where = "id = ? AND user_id = ?", .binds = {id, userID}});
  if (!found.ok()) return std::nullopt;
  return *found;
}

RefResult<models::ReferenceImage> UploadRefImageToLibrary(
    const RefLibrary& library, int64_t userID, const RefUpload& upload,
    std::chrono::system_clock::time_point now) {
  // In lower case, so "A.PNG" passes the test below and is stored with ".png".
  const std::string ext = platform::ToLower(FileNameExtension(upload.filename));
  if (ext != ".jpg" && ext != ".jpeg" && ext != ".png" && ext != ".webp") {
    return RefError{RefErrorKind::kBadInput, "仅支持 JPG、PNG、WEBP 格式"};
  }
  // An early test that spares the write. It does not settle the matter, as two uploads at once can
  // both pass here; insertWithinQuota has the last word.
  const int64_t used = userRefUsed(library.db, userID);
  if (used + static_cast<int64_t>(upload.data.size()) > kRefQuotaBytes) {
    return RefError{RefErrorKind::kQuota, RefQuotaMessage(used)};
  }

  models::ReferenceImage image;
  image.UserID = userID;
  image.Name = platform::TrimSpace(upload.name);
  if (image.Name.empty()) {
    image.Name = upload.filename;
    if (image.Name.ends_with(ext)) image.Name.resize(image.Name.size() - ext.size());
  }
  image.Category = platform::TrimSpace(upload.category);
  if (image.Category.empty()) image.Category = kDefaultRefCategory;
  // The stored name is built from the time, the cleaned stem and the checked extension: "my
  // cat.PNG" ends in "_my_cat.png". The name shown to the user is kept apart in image.Name.
  const std::string stored = platform::FormatLocalTime(std::chrono::system_clock::to_time_t(now),
                                                       platform::LocalTimeFormat::kFileStamp) +
                             "_" + sanitizeFilename(upload.filename) + ext;
  return storePicture(library, std::move(image), stored, upload.data);
}

// Prefers the task's local file and fetches the address only when there is no local path; a local
// file that cannot be read is an error, not a reason to download.
RefResult<models::ReferenceImage> AddRefImageFromTask(const RefLibrary& library, int64_t userID,
                                                      const RefTaskPicture& task,
                                                      const RefFromTask& request,
                                                      std::chrono::system_clock::time_point now) {
  if (task.status != "success" || (task.local_path.empty() && task.image_url.empty())) {
    return RefError{RefErrorKind::kBadInput, "任务未完成或无图片"};
  }
  models::ReferenceImage image;
  image.UserID = userID;
  image.Name = request.name.empty() ? fmt::format("生成图_{}", task.task_id) : request.name;
  image.Category = request.category.empty() ? kDefaultRefCategory : request.category;

  // Nothing larger than the room left is read or fetched: such a picture is
  // refused by the quota whatever its bytes.
  const int64_t used = userRefUsed(library.db, userID);
  // Held at 0 or more, because a negative room would turn into a huge read limit when cast to
  // size_t below.
  const int64_t room = std::max<int64_t>(kRefQuotaBytes - used, 0);
  std::string bytes;
  if (!task.local_path.empty()) {
    std::error_code ec;
    const auto size = fs::file_size(task.local_path, ec);
    // A size that cannot be read is not an error yet; the read that follows reports the missing
    // file.
    if (!ec && static_cast<int64_t>(size) > room) {
      return RefError{RefErrorKind::kQuota, RefQuotaMessage(used)};
    }
    auto read = readWholeFile(task.local_path);
    if (!read.ok()) return RefError{RefErrorKind::kLocal, "读取图片失败"};
    bytes = std::move(read).value();
  } else {
    HTTPClient client = NewHTTPClient(kTaskDownloadTimeout, request.proxy_url);
    HTTPRequest get;
    get.url = task.image_url;
    // One byte more than fits, so that a picture that exactly fills the room can be told from a
    // larger one. With 1000 bytes left the limit is 1001: a body of 1000 comes through whole, and
    // one of 5000 is cut and refused as over quota.
    get.read_limit = static_cast<size_t>(room) + 1;
    auto answer = client.Do(get);
    if (!answer.ok()) return RefError{RefErrorKind::kDownload, "下载图片失败: " + answer.message()};
    if (answer->status != 200) {
      return RefError{RefErrorKind::kDownload, fmt::format("下载图片失败 HTTP {}", answer->status)};
    }
    if (answer->body_error) return RefError{RefErrorKind::kLocal, "读取图片失败"};
    if (answer->truncated) return RefError{RefErrorKind::kQuota, RefQuotaMessage(used)};
    bytes = std::move(answer->body);
  }
  // Catches what the tests above let pass: a body of exactly one byte too many, or a file that
  // grew between the size test and the read.
  if (used + static_cast<int64_t>(bytes.size()) > kRefQuotaBytes) {
    return RefError{RefErrorKind::kQuota, RefQuotaMessage(used)};
  }
  const std::string stored =
      fmt::format("{}_task{}.jpg",
                  platform::FormatLocalTime(std::chrono::system_clock::to_time_t(now),
                                            platform::LocalTimeFormat::kFileStamp),
                  task.task_id);
  return storePicture(library, std::move(image), stored, bytes);
}

// Finds the task among the user's own and works out its local path before handing over to
// AddRefImageFromTask.
RefResult<models::ReferenceImage> AddRefImageFromUserTask(const RefLibrary& library,
                                                          const Directories& dirs, int64_t userID,
                                                          int64_t taskID,
                                                          const RefFromTask& request) {
  auto task = models::FindUserImageTask(library.db, userID, taskID);
  // The lookup has two layers, a result and an optional inside it; a failed query and an absent
  // task get the same answer.
  if (!task.ok() || !task->has_value()) return RefError{RefErrorKind::kNotFound, "任务不存在"};
  const models::ImageTask& found = **task;
  const RefTaskPicture picture{.task_id = found.ID,
                               .status = found.Status,
                               .local_path = resolveImageTaskLocalPath(dirs, found),
                               .image_url = found.ImageURL};
  return AddRefImageFromTask(library, userID, picture, request);
}

// An empty name or category means "leave as it is", so neither can be cleared this way.
std::optional<models::ReferenceImage> UpdateRefImage(const RefLibrary& library, int64_t userID,
                                                     int64_t id, const std::string& name,
                                                     const std::string& category) {
  auto image = FindRefImage(library, userID, id);
  if (!image) return std::nullopt;
  if (!name.empty()) image->Name = name;
  if (!category.empty()) image->Category = category;
  (void)models::Update(library.db, models::ReferenceImageTable(),
                       models::Query{.where = "id = ?", .binds = {image->ID}},
                       {{"user_id", image->UserID},
                        {"name", image->Name},
                        {"category", image->Category},
                        {"file_path", image->FilePath},
                        {"file_size", image->FileSize}});
  // The row as saved, with its refreshed update time.
  if (auto saved = FindRefImage(library, userID, id)) return saved;
  // Reached when the row cannot be read back; the caller then gets the edited copy, with its
  // earlier update time.
  return image;
}

// False means that the user has no such picture. The path is resolved first so that the file is
// found even when the stored path is stale; a file already gone does not keep the row from being
// soft-deleted.
bool DeleteRefImage(const RefLibrary& library, int64_t userID, int64_t id) {
  auto image = FindRefImage(library, userID, id);
  if (!image) return false;
  if (auto path = resolveRefImagePath(library, &*image)) {
    std::error_code ignored;
    fs::remove(*path, ignored);
  }
  (void)models::SoftDelete(library.db, models::ReferenceImageTable(),
                           models::Query{.where = "id = ?", .binds = {image->ID}});
  return true;
}

}  // namespace services
