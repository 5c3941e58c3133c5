#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/models/db.h"
#include "backend/models/image_task.h"
#include "backend/platform/atomic_file.h"
#include "backend/platform/result.h"
#include "backend/services/page_cache/cache_key.h"

namespace services {

// Each page keeps its working state in one JSON document per page key and
// user under the page-cache root, and pictures it wants to keep beside it.

// Largest state document and largest picture the cache keeps.
inline constexpr size_t kPageCacheDocumentLimit = 10u << 20;
inline constexpr size_t kPageCacheAssetLimit = 25u << 20;

// The document file's form of a JSON value: two-space indent, keys sorted,
// numbers in their shortest double form, "<", ">" and "&" escaped, no line
// feed at the end. `indent` false gives the same on one line. Nothing for a
// value nested deeper than the cache keeps.
std::optional<std::string> EncodePageCacheJSON(const nlohmann::json& value, bool indent = true);

// Parses JSON text as the cache reads it: numbers as doubles, nesting
// bounded. Nothing for text that is not JSON within those bounds.
std::optional<nlohmann::json> DecodePageCacheJSON(std::string_view text);

// "image/jpeg" for .jpg and .jpeg, "image/webp" for .webp, else "image/png"
// (any letter case).
std::string mimeFromExt(std::string_view ext);

// Why a cache operation failed; the handler picks the status.
enum class PageCacheErrorKind {
  kBadInput,  // 400
  kLocal,     // 500
};

struct PageCacheError {
  PageCacheErrorKind kind;
  std::string message;
};

// Where the cache lives and what it may use.
struct PageCache {
  models::Database& db;
  std::string root;  // outputs/page_cache; empty means "outputs/page_cache"
  // The image task's file inside the image output folder, when it exists.
  std::function<std::optional<std::string>(const std::string& stored_path)> task_file;
  // Stands in for a crash between writing and renaming, in tests.
  std::function<bool()> before_rename;
};

struct PageCacheUser {
  int64_t id = 0;
  int64_t timeout = 0;  // seconds; 0 or less means 120 for downloads
  std::string proxy_url;
};

std::string pageCacheUserDir(const PageCache& cache, int64_t userID);
std::string pageCacheFile(const PageCache& cache, int64_t userID, const std::string& key);

struct PageDocument {
  nlohmann::json data;  // an empty object when none or unreadable
  std::string path;
};

// The stored document of a sanitized key.
std::optional<PageDocument> GetPageCache(const PageCache& cache, int64_t userID,
                                         const std::string& key, PageCacheError* error);

// Stores `data` (null or absent: an empty object) as the key's document,
// through a temporary file and a rename. Returns the document's path.
std::optional<std::string> SavePageCache(const PageCache& cache, int64_t userID,
                                         const std::string& key, const nlohmann::json& data,
                                         PageCacheError* error);

struct pageCacheAssetReq {
  std::string Page;
  std::string Name;
  std::string DataURL;
  std::string SourceURL;
  int64_t TaskID = 0;
};

struct PageAsset {
  std::string b64;  // data URL
  std::string path;
  std::string name;
};

// Stores a picture for a page: a task's file, a data URL, a local task link
// or a downloaded address, in that order of preference.
std::optional<PageAsset> SavePageCacheAsset(const PageCache& cache, const PageCacheUser& user,
                                            const pageCacheAssetReq& req, PageCacheError* error);

// The bytes and the extension of a picture.
struct AssetData {
  std::string bytes;
  std::string ext;
};

platform::Result<AssetData> readPageCacheAssetData(const PageCache& cache,
                                                   const PageCacheUser& user,
                                                   const pageCacheAssetReq& req);
platform::Result<AssetData> decodeDataURL(std::string_view value);
platform::Result<AssetData> downloadCacheAsset(const PageCacheUser& user, std::string_view address);
// The task number of the first "/api/image/file/<n>" in the address; 0 when none.
int64_t imageTaskIDFromURL(std::string_view address);

}  // namespace services
