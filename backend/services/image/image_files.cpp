/*
 * Locates the picture behind an image task and delivers it as a single download, an opened folder
 * or an entry in a ZIP archive. A stored local file comes first; otherwise the task's address is
 * used, either as inline data or as a remote URL. For an archive, ImageTasksToDownload picks the
 * tasks, and WriteImageTasksZip then takes a name, a time and the bytes for each and streams them
 * straight to the output. Bytes pass through a sink whose error stops the current copy, so files
 * on disk are not held in memory whole.
 */
#include "backend/services/image/image_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "backend/platform/base64.h"
#include "backend/platform/file_paths.h"
#include "backend/platform/limits.h"
#include "backend/platform/local_time.h"
#include "backend/platform/strings.h"
#include "backend/services/archive/entry_names.h"
#include "backend/services/archive/zip_stream.h"
#include "backend/services/image/image_tasks.h"
#include "backend/services/library/task_files.h"

namespace services {
namespace {

// The limit is repeated in the error text of ImageTasksToDownload; change both together.
constexpr size_t kMaxDownloadIDs = 100;
// Bounds the memory a copy needs, however large the file.
constexpr size_t kCopyChunkBytes = 64 * 1024;
constexpr std::chrono::seconds kDefaultDownloadTimeout{120};

// A header value must stay on its line.
bool safeHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Feeds the file to the sink in chunks: 100 KiB arrives as 65536 and then 36864 bytes. An error
// from the sink ends the copy and is passed on.
platform::Status copyFile(const std::string& path, const ByteSink& entry) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return platform::Error{fmt::format("open {}: cannot read file", path)};
  std::vector<char> buffer(kCopyChunkBytes);
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last, short read sets the stream's fail state but still delivers bytes, so the count
    // decides and not the state.
    std::streamsize got = file.gcount();
    if (got <= 0) break;
    if (auto status = entry(std::string_view(buffer.data(), static_cast<size_t>(got)));
        !status.ok()) {
      return status;
    }
  }
  // End of file also ends the loop; only bad() marks a real read error.
  if (file.bad()) return platform::Error{fmt::format("read {}: read error", path)};
  return platform::Ok();
}

// Counts characters, not bytes: forty three-byte characters take 120 bytes.
constexpr size_t kMaxNameCharacters = 40;
// Enough for PictureExtension, whose longest test ends at byte 12.
constexpr size_t kSniffBytes = 16;

// The length of the valid UTF-8 sequence at the start of `text`, 0 when it
// does not start with one.
size_t utf8SequenceLength(std::string_view text) {
  // Reads the first byte unchecked, so the text must not be empty; promptWords calls this only
  // while some text is left.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for C3 A9 the lead gives 3, and 3 * 64 + 0x29 is 0xE9,
    // a valid two-byte character.
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Indexed by sequence length, the smallest code that needs that many bytes. It refuses overlong
  // forms: C0 AF decodes to 0x2F, below 0x80. Surrogates and codes above 0x10FFFF are no
  // characters either.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  // Characters that separate words or are not shown count as separators.
  if (code < 0xA0 || code == 0x3000 || (code >= 0x2000 && code <= 0x206F) ||
      (code >= 0x3001 && code <= 0x3003) || (code >= 0xFF00 && code <= 0xFF0F)) {
    return 0;
  }
  return length;
}

// Letters and digits of the prompt, every other run as one "-".
std::string promptWords(std::string_view prompt) {
  std::string words;
  size_t characters = 0;
  // Remembers a separator without writing it, so a run gives one dash and a trailing run none: "A
  // cat, 7!" becomes "A-cat-7".
  bool gap = false;
  while (!prompt.empty() && characters < kMaxNameCharacters) {
    const unsigned char c = static_cast<unsigned char>(prompt.front());
    size_t length = 0;
    if (c < 0x80) {
      length = std::isalnum(c) ? 1 : 0;
    } else {
      length = utf8SequenceLength(prompt);
    }
    if (length == 0) {
      // Separators before the first word leave no dash. Only one byte is dropped, so a refused
      // multi-byte character is passed byte by byte, which still counts as a single gap.
      gap = !words.empty();
      prompt.remove_prefix(1);
      continue;
    }
    if (gap) {
      words += '-';
      ++characters;
      gap = false;
    }
    words.append(prompt.substr(0, length));
    ++characters;
    prompt.remove_prefix(length);
  }
  while (words.ends_with('-')) words.pop_back();
  return words;
}

// The media type and bytes of a "data:<type>;base64,<data>" address; the
// type only when it is a plain image type, as it goes into a header.
std::optional<InlineImageData> inlineImage(std::string_view address) {
  const size_t comma = address.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // The address must start with "data:", which the caller checks; the 5 skips that prefix. In
  // "data:image/png;base64,..." the comma is at 21, so the head is "image/png;base64" and loses
  // its last 7 characters to leave "image/png".
  std::string_view head = address.substr(5, comma - 5);
  if (!head.ends_with(";base64")) return std::nullopt;
  head.remove_suffix(7);
  auto bytes = platform::Base64Decode(address.substr(comma + 1));
  if (!bytes) return std::nullopt;
  static const RE2 kImageType("image/[A-Za-z0-9.+-]+");
  std::string type = platform::ToLower(head);
  // A type such as "text/html", or one with extra parameters, is replaced while the bytes are
  // still delivered.
  if (!RE2::FullMatch(type, kImageType)) type = "application/octet-stream";
  return InlineImageData{std::move(type), std::move(*bytes)};
}

// The task's own file route, bare or on some host, with or without a query.
bool isOwnFileRoute(std::string_view address, int64_t id) {
  // The query or fragment is cut first, and for a full URL only what follows the host is compared,
  // so the route matches on whatever host it was stored with.
  const std::string route = ImageFileRoute(id);
  address = address.substr(0, address.find_first_of("?#"));
  if (address == route) return true;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!address.starts_with(scheme)) continue;
    std::string_view rest = address.substr(scheme.size());
    const size_t slash = rest.find('/');
    return slash != std::string_view::npos && rest.substr(slash) == route;
  }
  return false;
}

}  // namespace

// Follows the same choice as the entry's bytes: a stored file gives its own modification time,
// anything else the task's times.
std::optional<int64_t> imageZipEntryTime(const Directories& dirs, const models::ImageTask& task) {
  if (auto stored = safeImageLocalPath(dirs, task.LocalPath)) return FileModifiedTime(*stored);
  return TaskEntryTime(task.CompletedAt, task.UpdatedAt);
}

// Goes by the leading bytes, not by a file name. Each test checks the length first, so a short or
// empty head gives "". RIFF is a container for other formats too, so WebP also needs its mark at
// byte 8.
std::string PictureExtension(std::string_view head) {
  auto at = [&](size_t offset, std::string_view magic) {
    return head.size() >= offset + magic.size() && head.substr(offset, magic.size()) == magic;
  };
  if (at(0, "\x89PNG\r\n\x1a\n")) return "png";
  if (at(0, "\xff\xd8\xff")) return "jpg";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "webp";
  if (at(0, "BM")) return "bmp";
  return "";
}

// For the prompt "A red fox", ID 7 and a PNG file the result is "A-red-fox_7.png"; a prompt
// without usable characters gives "image_7.png". The content decides the extension, so a JPEG
// stored as "x.png" is offered as ".jpg".
std::string ImageDownloadName(const models::ImageTask& task, const std::string& path) {
  std::string head(kSniffBytes, '\0');
  std::ifstream file(path, std::ios::binary);
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file that cannot be opened gives a count of 0 and so an empty head, which leads to the
  // extension in its name.
  head.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  std::string extension = PictureExtension(head);
  if (extension.empty()) {
    // Not a picture format we know: the file's own extension, if it has one.
    const std::string name = platform::LastPathElement(path);
    const size_t dot = name.rfind('.');
    // A dot at the start marks a hidden file, not an extension. promptWords reduces the rest to
    // characters fit for a file name.
    if (dot != std::string::npos && dot > 0) extension = promptWords(name.substr(dot + 1));
  }
  std::string words = promptWords(task.Prompt);
  std::string name =
      words.empty() ? fmt::format("image_{}", task.ID) : fmt::format("{}_{}", words, task.ID);
  if (!extension.empty()) name += "." + extension;
  return name;
}

// Tries the local file, then inline data, then a remote address; std::monostate means there is
// nothing to deliver.
ImageFileSource LocateImageFile(const Directories& dirs, const models::ImageTask& task) {
  std::string path = resolveImageTaskLocalPath(dirs, task);
  if (!path.empty() && platform::PathExists(path)) return LocalImageFile{std::move(path)};
  const std::string address = platform::TrimSpace(task.ImageURL);
  if (address.starts_with("data:")) {
    if (auto inline_data = inlineImage(address)) return std::move(*inline_data);
    // Inline data that does not decode ends the search, so a "data:" text is not handed on as a
    // remote address.
    return std::monostate{};
  }
  // The local file was already missing above, so this address would only lead back to the same
  // route.
  if (isOwnFileRoute(address, task.ID)) return std::monostate{};
  // The untrimmed field is checked because that is the value handed on.
  if (!task.ImageURL.empty() && safeHeaderValue(task.ImageURL)) {
    return RemoteImageAddress{task.ImageURL};
  }
  return std::monostate{};
}

// The folder is returned with an error as well, so the caller can still show where it is. It is
// created when missing, as a task without a file may belong to a folder not made yet.
FolderShown OpenImageTaskFolder(const AppState& state, const models::ImageTask& task) {
  std::string file = resolveImageTaskLocalPath(state.dirs, task);
  std::string folder =
      file.empty() ? resolveImageTaskFolder(state.dirs, task) : platform::ParentDir(file);
  std::error_code ec;
  const bool created = std::filesystem::create_directories(folder, ec);
  if (ec) {
    return {folder, platform::Error{fmt::format("failed to prepare output folder: mkdir {}: {}",
                                                folder, ec.message())}};
  }
  // Only a folder made here gets its mode; an existing one keeps its own.
  if (created) ::chmod(folder.c_str(), 0755);
  if (auto revealed = revealFile(state.revealer, folder); !revealed.ok()) {
    return {folder, platform::Error{"failed to open containing folder: " + revealed.message()}};
  }
  return {folder, platform::Ok()};
}

std::string imageZipEntryName(const Directories& dirs, const models::ImageTask& task) {
  if (auto stored = safeImageLocalPath(dirs, task.LocalPath)) {
    return platform::LastPathElement(*stored);
  }
  std::string address = platform::TrimSpace(task.ImageURL);
  // Cut before the last element is taken, since a query may contain slashes of its own.
  address = address.substr(0, address.find_first_of("?#"));
  std::string element = platform::LastPathElement(address);
  // ".." is no name either: an archive entry must not step out of the folder
  // it is unpacked into.
  if (element == "." || element == "/" || element == ".." ||
      task.ImageURL.starts_with("data:image/")) {
    return fmt::format("image_{}.png", task.ID);
  }
  if (element.find('.') == std::string::npos) return element + ".png";
  return element;
}

// Checks the stored file before the address, as imageZipEntryName does; the two must keep the same
// order, or an entry would carry the name of one source and the bytes of another.
platform::Status writeImageTaskZipEntry(const Directories& dirs, const models::User& user,
                                        const models::ImageTask& task, const ByteSink& entry,
                                        platform::CancelToken cancel) {
  if (auto stored = safeImageLocalPath(dirs, task.LocalPath)) return copyFile(*stored, entry);
  std::string address = platform::TrimSpace(task.ImageURL);
  if (address.starts_with("data:image/")) {
    size_t comma = address.find(',');
    if (comma == std::string::npos) return platform::Error{"invalid image data"};
    auto bytes = platform::Base64Decode(std::string_view(address).substr(comma + 1));
    if (!bytes) return platform::Error{"illegal base64 data"};
    return entry(*bytes);
  }
  if (address.starts_with("http://") || address.starts_with("https://")) {
    // A user timeout of zero or less means the default of 120 seconds.
    std::chrono::milliseconds timeout =
        user.Timeout > 0 ? platform::TimeoutFromSeconds(user.Timeout) : kDefaultDownloadTimeout;
    return DownloadToSink(address, timeout, user.ProxyURL, entry, std::move(cancel));
  }
  return platform::Error{"不支持的图片地址"};
}

Outcome<std::vector<models::ImageTask>> ImageTasksToDownload(const AppState& state,
                                                             const models::User& user,
                                                             const std::vector<int64_t>& ids) {
  const bool negative = std::any_of(ids.begin(), ids.end(), [](int64_t id) { return id < 0; });
  // An ID of 0 passes this test, and repeated IDs count towards the limit below.
  if (ids.empty() || negative) return Failure{FailureKind::kBadInput, "请选择要下载的图片"};
  if (ids.size() > kMaxDownloadIDs) {
    return Failure{FailureKind::kBadInput, "download up to 100 images at once"};
  }
  auto found = models::FindUserSuccessImageTasks(state.db, user.ID, ids);
  std::vector<models::ImageTask> tasks;
  // A failed lookup leaves the list empty and so ends in the same kNotFound answer as a lookup
  // without matches.
  if (found.ok()) {
    for (auto& task : *found) {
      // Keeps tasks with one of the two sources the archive writer can read; a blank address with
      // no stored file would only give an empty entry.
      if (safeImageLocalPath(state.dirs, task.LocalPath) ||
          !platform::TrimSpace(task.ImageURL).empty()) {
        tasks.push_back(std::move(task));
      }
    }
  }
  if (tasks.empty())
    return Failure{FailureKind::kNotFound, "no downloadable images in selected records"};
  return tasks;
}

std::string ImageZipFileName() {
  return fmt::format(
      "images_{}.zip",
      platform::FormatLocalTime(std::time(nullptr), platform::LocalTimeFormat::kFileStamp));
}

// Writes tasks one after another, and a task that fails does not stop the others: its entry keeps
// the bytes written so far. The archive is finished only when the loop runs to its end.
void WriteImageTasksZip(const Directories& dirs, const models::User& user,
                        const std::vector<models::ImageTask>& tasks,
                        const std::function<bool(std::string_view)>& output,
                        platform::CancelToken cancel) {
  ZipStreamWriter zip(output);
  ArchiveEntryNames names;
  for (const auto& task : tasks) {
    // Once the client is gone nothing more is fetched.
    if (!zip.OutputAlive()) return;
    std::string name = imageZipEntryName(dirs, task);
    // Covers addresses that leave no usable last element, so each entry has a name before it is
    // opened.
    if (name.empty() || name == ".") name = fmt::format("image_{}.png", task.ID);
    if (!zip.OpenEntry(names.Take(name), imageZipEntryTime(dirs, task)).ok()) continue;
    (void)writeImageTaskZipEntry(
        dirs, user, task, [&zip](std::string_view data) { return zip.Write(data); }, cancel);
  }
  (void)zip.Finish();
}

}  // namespace services
