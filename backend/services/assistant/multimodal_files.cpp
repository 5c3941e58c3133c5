/*
 * Stores generated pictures as local files and opens the folder they lie in. Saving takes a data
 * URL or a web address, obtains the bytes, writes them atomically under a fresh name and returns a
 * local URL; a value that already has the local prefix passes through. Opening goes the other way:
 * it reduces such a URL to a file name and resolves it in the folder. Both directions must be
 * given the same configured folder, or the file is not found again.
 */
#include "backend/services/assistant/multimodal_files.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "backend/platform/atomic_file.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/limits.h"
#include "backend/platform/strings.h"
#include "backend/services/image/image_save.h"
#include "backend/services/upstream/http_client.h"

namespace services {
namespace {

using platform::TrimSpace;

constexpr auto kDefaultTimeout = std::chrono::seconds(600);
// A picture larger than this is not kept in memory; the upstream address is
// stored instead.
constexpr size_t kMaxDownloadBytes = size_t{256} << 20;

std::string errnoText(int err) { return std::strerror(err); }

// Creates the folder and its missing parents with mode 0755.
platform::Status makeFolder(const std::string& dir) {
  std::string built;
  // Runs one step past the last character so that the full path is handled like its parents. For
  // "/a/b" the empty prefix is skipped, then "/a" and "/a/b" are created.
  for (size_t at = 0; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    built = dir.substr(0, at);
    if (built.empty()) continue;
    // An entry that already exists is accepted whatever its type; the check after the loop catches
    // a plain file in the folder's place.
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
      return platform::Error{fmt::format("mkdir {}: {}", built, errnoText(errno))};
    }
  }
  if (!platform::IsDirectory(dir)) {
    return platform::Error{fmt::format("mkdir {}: {}", dir, errnoText(ENOTDIR))};
  }
  return platform::Ok();
}

// Nanoseconds since the epoch, strictly increasing within the process, so
// that two saves never pick the same name.
int64_t uniqueNanos() {
  static std::atomic<int64_t> last{0};
  int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t previous = last.load();
  int64_t next = 0;
  do {
    // With 1000 handed out last and a clock at 990 the result is 1001, so a clock set back cannot
    // repeat a name. If another thread stores a value first, the exchange fails, reloads
    // `previous`, and the choice is made again.
    next = now > previous ? now : previous + 1;
  } while (!last.compare_exchange_weak(previous, next));
  return next;
}

platform::Result<std::string> downloadImage(const models::User& user, std::string_view url) {
  auto timeout = user.Timeout > 0 ? platform::TimeoutFromSeconds(user.Timeout)
                                  : std::chrono::milliseconds(kDefaultTimeout);
  HTTPRequest request;
  request.url = std::string(url);
  request.read_limit = kMaxDownloadBytes;
  auto response = NewHTTPClient(timeout, user.ProxyURL).Do(request);
  if (!response.ok()) return response.error();
  if (response->status < 200 || response->status > 299) {
    return platform::Error{fmt::format("图片下载失败 HTTP {}", response->status)};
  }
  // A body that broke off or hit the limit is an error, so no partial picture is written;
  // localizeGeneratedImages then keeps the address. The shift by 20 turns the limit into 256 MiB
  // for the message.
  if (response->body_error) return *response->body_error;
  if (response->truncated) {
    return platform::Error{
        fmt::format("GET \"{}\": picture larger than {} MiB", url, kMaxDownloadBytes >> 20)};
  }
  return std::move(response->body);
}

}  // namespace

std::string MultimodalFolder(std::string_view configured) {
  if (!configured.empty()) return std::string(configured);
  // This default is a relative path, so the folder depends on the working directory of the
  // process.
  return platform::JoinPath("..", "outputs/multimodal");
}

std::vector<std::string> localizeGeneratedImages(std::string_view outputDir,
                                                 const models::User& user,
                                                 const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    // A failed save does not cost the other pictures: the original value takes its place and the
    // order is kept. An empty value adds no entry, so the result can be shorter than `values`.
    auto saved = saveMultimodalImage(outputDir, user, value);
    if (saved.ok() && !saved->empty()) {
      out.push_back(std::move(*saved));
    } else if (!value.empty()) {
      out.push_back(value);
    }
  }
  return out;
}

platform::Result<std::string> saveMultimodalImage(std::string_view outputDir,
                                                  const models::User& user,
                                                  std::string_view value) {
  if (TrimSpace(value).empty()) return std::string();
  const std::string folder = MultimodalFolder(outputDir);
  if (auto made = makeFolder(folder); !made) return made.error();

  std::string bytes;
  if (value.starts_with("data:image/")) {
    size_t comma = value.find(',');
    if (comma == std::string_view::npos) return platform::Error{"无效的图片数据"};
    auto decoded = DecodeStdBase64(value.substr(comma + 1));
    if (!decoded.ok()) return decoded.error();
    bytes = std::move(*decoded);
  } else if (value.starts_with("http://") || value.starts_with("https://")) {
    auto downloaded = downloadImage(user, value);
    if (!downloaded.ok()) return downloaded.error();
    bytes = std::move(*downloaded);
  } else if (value.starts_with(kMultimodalURLPrefix)) {
    // Already a local picture, so no second copy is written.
    return std::string(value);
  } else {
    return platform::Error{"不支持的图片地址"};
  }

  // User 7 at nanosecond 1001 gets "mm_1001_7.png". The suffix is fixed and not derived from the
  // bytes.
  const std::string name = fmt::format("mm_{}_{}.png", uniqueNanos(), user.ID);
  if (auto written = platform::WriteFileAtomically(platform::JoinPath(folder, name), bytes);
      !written) {
    return written.error();
  }
  return std::string(kMultimodalURLPrefix) + name;
}

OpenFolderOutcome OpenMultimodalFolder(std::string_view outputDir, std::string_view input,
                                       const platform::FileRevealer& revealer) {
  const std::string path = TrimSpace(input);
  if (!path.starts_with(kMultimodalURLPrefix)) {
    return {OpenFolderFailure::kOutsidePrefix, "只能打开多模态本地生成图片所在文件夹", ""};
  }
  // Only the last element of the given path is used, so folders named after the prefix have no
  // effect on where the file is looked up.
  const std::string name = platform::LastPathElement(path);
  if (name.empty() || name == "." || name == "\\") {
    return {OpenFolderFailure::kBadName, "图片路径无效", ""};
  }
  const std::string configured = MultimodalFolder(outputDir);
  auto target = platform::AbsolutePath(platform::JoinPath(configured, name));
  if (!target) return {OpenFolderFailure::kResolvePath, "解析路径失败", ""};
  auto folder = platform::AbsolutePath(configured);
  if (!folder) return {OpenFolderFailure::kResolveFolder, "解析目录失败", ""};
  // The file must lie directly in the folder. Both paths were made absolute first, so a folder
  // configured as a relative path can be compared too.
  if (platform::ParentDir(*target) != *folder) {
    return {OpenFolderFailure::kBadName, "图片路径无效", ""};
  }
  if (!platform::PathExists(*target)) {
    // From here on a failure also carries the resolved folder; the earlier ones leave it empty.
    return {OpenFolderFailure::kMissing, "本地图片不存在", *folder};
  }
  if (auto shown = revealer.ShowFolder(*folder); !shown) {
    return {OpenFolderFailure::kRevealFailed, "打开文件夹失败: " + shown.message(), *folder};
  }
  return {OpenFolderFailure::kNone, "", *folder};
}

}  // namespace services
