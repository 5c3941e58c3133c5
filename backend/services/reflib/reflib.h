#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/models/db.h"
#include "backend/models/reference_image.h"
#include "backend/services/core/app_state.h"
#include "backend/services/reflib/file_name.h"

namespace services {

// The reference library: the user's own pictures, grouped by a free-text
// category, stored under <library root>/<user id>/ and held to a quota.

// Bytes each user may keep in the library (150 MiB).
inline constexpr int64_t kRefQuotaBytes = 157286400;

// Category of a picture stored without one; also the first default.
inline constexpr const char* kDefaultRefCategory = "角色";

// Why a library operation failed; the handler picks the status.
enum class RefErrorKind {
  kBadInput,  // 400
  kNotFound,  // 404
  kQuota,     // 413
  kLocal,     // 500: a local file could not be read or written
  kDownload,  // 500: the task's remote picture could not be fetched
};

struct RefError {
  RefErrorKind kind;
  std::string message;  // the text the user sees
};

// A value or the reason it could not be made.
template <typename T>
struct RefResult {
  std::optional<T> value;
  RefError error{RefErrorKind::kLocal, ""};

  RefResult(T v) : value(std::move(v)) {}         // NOLINT
  RefResult(RefError e) : error(std::move(e)) {}  // NOLINT
  bool ok() const { return value.has_value(); }
};

// Where the library lives and what it may use: the root folder and the
// database. Built by the handlers from the shared state.
struct RefLibrary {
  models::Database& db;
  std::string root;  // <base>/uploads/ref-images
};

// The bytes the user's live pictures count against the quota; 0 when there
// are none or the sum cannot be read.
int64_t userRefUsed(models::Database& db, int64_t userID);

// "存储空间不足，已用 %.1fMB / 150MB" for the used bytes.
std::string RefQuotaMessage(int64_t used);

// Used bytes in MiB with one decimal ("%.1f").
std::string RefMegabytes(int64_t bytes);

// <root>/<userID>, created with its parents (mode 0755) on every call; a
// failure to create it is left for the write that follows to report.
std::string userRefDir(const std::string& root, int64_t userID);

// The picture's file, even after the installation folder moved: the stored
// path when it is a file, else the stored file name under the user's folder
// of the current root, whose path is then written back to the record and the
// row. Nothing when neither is a file.
std::optional<std::string> resolveRefImagePath(const RefLibrary& library,
                                               models::ReferenceImage* img);

// The user's categories, oldest first. A user with none gets the three
// defaults ("角色", "场景", "道具"), seeded once even when several first
// listings run at the same time.
std::vector<models::RefCategory> ListRefCategories(const RefLibrary& library, int64_t userID);

// A new category with the trimmed name; refused when empty or when the user
// already has one of that name (also when two creations race).
RefResult<models::RefCategory> CreateRefCategory(const RefLibrary& library, int64_t userID,
                                                 std::string_view name);

// The user's pictures, newest first, only those of `category` when it is not
// empty; stored paths that went stale are repaired on the way.
std::vector<models::ReferenceImage> ListRefImages(const RefLibrary& library, int64_t userID,
                                                  std::string_view category);

// One of the user's live pictures.
std::optional<models::ReferenceImage> FindRefImage(const RefLibrary& library, int64_t userID,
                                                   int64_t id);

// A picture sent from the user's disk.
struct RefUpload {
  std::string filename;  // as the browser named the file
  std::string data;
  std::string name;      // the form's "name" field, may be empty
  std::string category;  // the form's "category" field, may be empty
};

// Stores an upload as a new picture. The quota is tested and the row
// inserted in one statement, so additions running at the same time can never
// together pass it.
RefResult<models::ReferenceImage> UploadRefImageToLibrary(
    const RefLibrary& library, int64_t userID, const RefUpload& upload,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A finished image task's picture as the handler found it.
struct RefTaskPicture {
  int64_t task_id = 0;
  std::string status;
  std::string local_path;  // the task's resolved file; empty when none
  std::string image_url;   // the stored address
};

struct RefFromTask {
  std::string name;       // as sent; empty gives "生成图_<task>"
  std::string category;   // as sent; empty gives "角色"
  std::string proxy_url;  // the user's proxy, for a remote picture
};

// Copies a finished task's picture into the library (never a link to the
// task's file): the local file, else the stored address fetched.
RefResult<models::ReferenceImage> AddRefImageFromTask(
    const RefLibrary& library, int64_t userID, const RefTaskPicture& task,
    const RefFromTask& request,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The user's image task `taskID` copied into the library as above, its file
// found where the task list finds it; "任务不存在" when the user has no such
// task.
RefResult<models::ReferenceImage> AddRefImageFromUserTask(const RefLibrary& library,
                                                          const Directories& dirs, int64_t userID,
                                                          int64_t taskID,
                                                          const RefFromTask& request);

// Replaces the name and the category where the new ones are not empty and
// saves the whole record (refreshing updated_at); nothing when the user has
// no such picture.
std::optional<models::ReferenceImage> UpdateRefImage(const RefLibrary& library, int64_t userID,
                                                     int64_t id, const std::string& name,
                                                     const std::string& category);

// Removes the picture's file and hides its row; false when the user has no
// such picture.
bool DeleteRefImage(const RefLibrary& library, int64_t userID, int64_t id);

}  // namespace services
