/*
 * Finds the picture in an API's JSON answer, stores pictures on disk and turns reference pictures
 * into JPEG data URLs. The search walks the answer object by object and reduces what it finds to a
 * data URL or an http(s) address, the two forms that saveImage then decodes or downloads. Both
 * ways of saving write through PendingFile, so the final name appears only after the last byte is
 * written. Conversions run in libvips and share a limited number of slots across the process; a
 * cancel token ends both the wait for a slot and the conversion itself.
 */
#include "backend/services/image/image_result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <random>
#include <semaphore>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>
#include <vips/vips8>

#include "backend/platform/base64.h"
#include "backend/platform/local_time.h"
#include "backend/platform/registry.h"
#include "backend/platform/strings.h"
#include "backend/services/image/answer_patterns.h"
#include "backend/services/image/picture_limits.h"
#include "backend/services/upstream/http_client.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using platform::TrimSpace;

constexpr auto kDownloadTimeout = std::chrono::seconds(120);
// The longer side of a reference picture after conversion, in pixels; smaller pictures keep their
// size.
constexpr int kMaxReferenceSide = 1024;
constexpr int kJPEGQuality = 85;

// Image downloads ignore the user's proxy setting and the system proxy; only
// the standard proxy variables of the environment apply.
class NoRegistry : public platform::Registry {
 public:
  std::unique_ptr<platform::RegistryKey> OpenCurrentUserKey(std::string_view) const override {
    return nullptr;
  }
};

// Copies the text at once, because strerror may reuse its buffer on a later call.
std::string errnoText(int err) { return std::strerror(err); }

// The result points into the given object, so it is valid only while that object lives unchanged.
// Anything other than a JSON object gives null, which lets callers probe values of unknown type.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* stringMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return nullptr;
  return value->get_ptr<const std::string*>();
}

bool isBlank(std::string_view text) { return TrimSpace(text).empty(); }

std::string removeChar(std::string_view text, char c) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    if (ch != c) out += ch;
  }
  return out;
}

std::string apiRoot(std::string_view apiBaseURL) {
  std::string_view root = apiBaseURL;
  if (root.ends_with("/v1")) root.remove_suffix(3);
  return std::string(root);
}

// The file name for a task's image saved now, in local time.
std::string imageFileName(uint64_t taskID) {
  return fmt::format(
      "img_{}_{}.png", taskID,
      platform::FormatLocalTime(std::time(nullptr), platform::LocalTimeFormat::kFileStamp));
}

// Why a Base64 text did not decode, with the first offending byte as the
// standard decoders report it.
std::string base64Failure(std::string_view text) {
  size_t data = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Line breaks are allowed inside the text, but they still count in the reported position.
    if (c == '\r' || c == '\n') continue;
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!alphabet) return fmt::format("illegal base64 data at input byte {}", i);
    ++data;
  }
  // Every byte was acceptable, so the length or the padding is wrong and the last byte is named:
  // byte 2 for a text of three. With no data bytes the answer is 0, which also keeps size() - 1
  // from wrapping round on an empty text.
  return fmt::format("illegal base64 data at input byte {}", data == 0 ? 0 : text.size() - 1);
}

// The host and port of an http(s) URL, for telling whether two URLs reach
// the same server; nothing for anything else.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  bool operator==(const Origin&) const = default;
};

// The parsed result only refers to the text, so the trimmed copy must stay alive until the parts
// have been copied into the Origin.
std::optional<Origin> urlOrigin(std::string_view url) {
  const std::string text = TrimSpace(url);
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin origin{platform::ToLower(parsed->scheme()), platform::ToLower(parsed->encoded_host()),
                std::string(parsed->port())};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  if (origin.port.empty()) origin.port = origin.scheme == "https" ? "443" : "80";
  return origin;
}

// A file written beside its final name and renamed into place once complete;
// removed again unless committed.
class PendingFile {
 public:
  PendingFile() = default;
  ~PendingFile() { Discard(); }
  // The object owns a descriptor and a temporary file; a copy would close and delete them a second
  // time.
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // The temporary file lies in the folder of the final one, so the rename in Commit stays within
  // one directory. For "a.png" and the random value 42 its name is ".a.png.0000002a.part". O_EXCL
  // refuses a name that exists, so two writers can't share a file.
  platform::Status Open(const fs::path& final_path) {
    final_ = final_path;
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
      fs::path candidate = final_path.parent_path() /
                           fmt::format(".{}.{:08x}.part", final_path.filename().string(), device());
      int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd >= 0) {
        fd_ = fd;
        temp_ = candidate;
        return platform::Ok();
      }
      // Only a name already taken is worth another attempt; a missing folder or a full disk would
      // fail the same way each time.
      if (errno != EEXIST) {
        return platform::Error{fmt::format("open {}: {}", candidate.string(), errnoText(errno))};
      }
    }
    return platform::Error{fmt::format("open {}: {}", final_path.string(), errnoText(EEXIST))};
  }

  // One write call may take only part of the data, so the loop goes on with the rest, and a call
  // interrupted by a signal is repeated.
  platform::Status Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        return platform::Error{fmt::format("write {}: {}", final_.string(), errnoText(errno))};
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return platform::Ok();
  }

  // Flushes the bytes to disk before the rename, so that a crash leaves
  // either no file or the whole image under the final name.
  platform::Status Commit() {
    if (::fsync(fd_) != 0) {
      return platform::Error{fmt::format("sync {}: {}", final_.string(), errnoText(errno))};
    }
    // The member is cleared before closing, so that the destructor does not close the same number
    // again, even when close reports an error.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      return platform::Error{fmt::format("close {}: {}", final_.string(), errnoText(errno))};
    }
    if (::rename(temp_.c_str(), final_.c_str()) != 0) {
      return platform::Error{fmt::format("rename {}: {}", final_.string(), errnoText(errno))};
    }
    // Clearing the name tells the destructor that nothing is left to delete. After an earlier
    // failure in this method it is still set, and the temporary file is removed.
    temp_.clear();
    return platform::Ok();
  }

 private:
  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  fs::path final_;
  fs::path temp_;
  int fd_ = -1;
};

// Returns the bare file name, not the path. On each early return the destructor of the pending
// file deletes what was written.
platform::Result<std::string> writeImageFile(const fs::path& path, std::string_view bytes) {
  PendingFile file;
  if (auto opened = file.Open(path); !opened) return opened.error();
  if (auto written = file.Write(bytes); !written) return written.error();
  if (auto committed = file.Commit(); !committed) return committed.error();
  return path.filename().string();
}

// Streams the body to disk as it arrives instead of holding it in memory. The file is opened only
// after a 200 status, and the commit comes last, once each possible error has been ruled out.
platform::Result<std::string> downloadImage(std::string_view imageURL, const fs::path& path,
                                            const ImageHeaders& headers,
                                            std::string_view apiBaseURL) {
  static const NoRegistry noRegistry;
  HTTPClient client = NewHTTPClient(kDownloadTimeout, "", noRegistry);

  // The key only goes back to the server it belongs to: same scheme, host
  // and port as the API base.
  auto target = urlOrigin(imageURL);
  // The check that target has a value matters: two addresses that can't be parsed would both be
  // empty and compare equal, and the key would be sent.
  bool sameServer = target && target == urlOrigin(apiBaseURL);
  HTTPRequest request;
  request.url = std::string(imageURL);
  for (const auto& [name, value] : headers) {
    if (boost::beast::iequals(name, "Authorization") && !sameServer) continue;
    request.headers.emplace_back(name, value);
  }

  PendingFile file;
  // The callbacks can only answer true or false, so the reason for stopping is kept here.
  std::optional<platform::Error> failure;
  request.on_head = [&](const HTTPResponse& head) {
    // Stops before a file is created; the status check after the request turns this into the error
    // message.
    if (head.status != 200) return false;
    if (auto opened = file.Open(path); !opened) {
      failure = opened.error();
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (auto written = file.Write(chunk); !written) {
      failure = written.error();
      return false;
    }
    return true;
  };
  auto response = client.Do(request);
  if (!response.ok()) return response.error();
  if (response->status != 200) {
    return platform::Error{fmt::format("图片下载失败 HTTP {}", response->status)};
  }
  // Looked at before the body error, so that a failed open or write is reported as the cause.
  if (failure) return *failure;
  if (response->body_error) return *response->body_error;
  if (auto committed = file.Commit(); !committed) return committed.error();
  return path.filename().string();
}

const RE2& inlineDataPattern() {
  static const RE2 pattern("^[A-Za-z0-9+/=]+$");
  return pattern;
}

platform::Status initVips() {
  if (!VipsReady()) return platform::Error{"image: libvips could not be initialized"};
  return platform::Ok();
}

std::string vipsErrorText(const vips::VError& error) {
  std::string text = TrimSpace(error.what());
  return text.empty() ? "image: decoding failed" : text;
}

// The image one answer object names itself, before its members are searched.
std::optional<std::string> imageOfObject(const nlohmann::json& v, std::string_view apiBaseURL,
                                         std::vector<std::string>& texts) {
  // Both spellings of the key are accepted. A part whose type is not an image, or whose data is
  // not Base64, gives an empty value and the search goes on.
  for (const char* key : {"inlineData", "inline_data"}) {
    const nlohmann::json* inline_part = member(v, key);
    if (inline_part == nullptr || !inline_part->is_object()) continue;
    std::string mime;
    if (const std::string* m = stringMember(*inline_part, "mimeType")) {
      mime = *m;
    } else if (const std::string* m2 = stringMember(*inline_part, "mime_type")) {
      mime = *m2;
    }
    if (const std::string* data = stringMember(*inline_part, "data")) {
      std::string image = normalizeInlineImageValue(mime, *data);
      if (!image.empty()) return image;
    }
  }
  // Only string values count here. An "image_url" that is an object is searched later, when the
  // walk reaches it as a node of its own.
  for (const char* key : {"url", "image_url", "b64_json", "result", "image_b64"}) {
    if (const std::string* value = stringMember(v, key)) {
      std::string image = normalizeGeneratedImageValue(*value, apiBaseURL);
      if (!image.empty()) return image;
    }
  }
  for (const char* key : {"text", "content", "output_text"}) {
    const std::string* value = stringMember(v, key);
    if (value == nullptr || isBlank(*value)) continue;
    // Kept before it is searched, so that the caller gets the text even when the picture is found
    // in it.
    texts.push_back(*value);
    std::string image = extractGeneratedImageFromText(*value, apiBaseURL);
    if (!image.empty()) return image;
  }
  return std::nullopt;
}

constexpr std::string_view kConversionCancelled = "image: conversion cancelled";

// Sets the kill flag of an image under evaluation once the token fires;
// libvips then stops the computation at its next tile.
class StopWhenCancelled {
 public:
  // Progress must be switched on, or libvips sends no "eval" signal. The handler receives the
  // address of the member token, so the object must stay where it is. It takes no reference to the
  // image, which therefore has to outlive it.
  StopWhenCancelled(const vips::VImage& image, const platform::CancelToken& cancel)
      : image_(image.get_image()), cancel_(cancel) {
    vips_image_set_progress(image_, TRUE);
    handler_ = g_signal_connect(image_, "eval", G_CALLBACK(onEval), &cancel_);
  }
  ~StopWhenCancelled() { g_signal_handler_disconnect(image_, handler_); }
  StopWhenCancelled(const StopWhenCancelled&) = delete;
  StopWhenCancelled& operator=(const StopWhenCancelled&) = delete;

 private:
  static void onEval(VipsImage* image, VipsProgress*, void* data) {
    if (static_cast<const platform::CancelToken*>(data)->Cancelled()) {
      vips_image_set_kill(image, TRUE);
    }
  }

  VipsImage* image_;
  platform::CancelToken cancel_;
  gulong handler_ = 0;
};

}  // namespace

namespace detail {

namespace {
std::counting_semaphore<kMaxConversions>& conversionSlots() {
  // Created on first use and shared by all conversions in the process.
  static std::counting_semaphore<kMaxConversions> slots(kMaxConversions);
  return slots;
}
}  // namespace

// The semaphore can't wait for a token, so the wait is cut into steps of 50 ms with a look at the
// token between them. On cancellation the constructor returns without a slot, so callers must
// check held().
ConversionSlot::ConversionSlot(const platform::CancelToken& cancel) {
  while (!cancel.Cancelled()) {
    if (conversionSlots().try_acquire_for(std::chrono::milliseconds(50))) {
      held_ = true;
      return;
    }
  }
}

ConversionSlot::~ConversionSlot() {
  // Releasing a slot that was never taken would raise the count above the limit.
  if (held_) conversionSlots().release();
}

}  // namespace detail

// The first source that says something wins: the request's own error, then the "error" message,
// then the raw body, then the bare status. Status 429 with the message "busy" gives "API error
// (429): busy"; status 0 leaves just "busy". An empty result means that nothing is known.
std::string imageAPIError(const nlohmann::json& result, int statusCode,
                          const std::optional<platform::Error>& err) {
  if (err) return err->message;
  if (const nlohmann::json* error = member(result, "error")) {
    if (const std::string* message = stringMember(*error, "message");
        message && !isBlank(*message)) {
      if (statusCode == 0) return *message;
      return fmt::format("API error ({}): {}", statusCode, *message);
    }
  }
  if (const std::string* raw = stringMember(result, "raw"); raw && !raw->empty()) {
    return fmt::format("API error ({}): {}", statusCode, *raw);
  }
  if (statusCode == 0) return "";
  return fmt::format("API error ({})", statusCode);
}

ExtractedImage extractGeneratedImage(const nlohmann::json& result, std::string_view apiBaseURL) {
  std::vector<std::string> texts;
  auto found = findGeneratedImageRecursive(result, apiBaseURL, texts);
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += texts[i];
  }
  ExtractedImage out{"", TrimSpace(joined)};
  // If no object yielded a picture, all the collected text is searched once more as a whole.
  out.image = found ? *found : extractGeneratedImageFromText(out.text, apiBaseURL);
  return out;
}

// An object is examined itself before its members are visited, and the first hit ends the search.
// The texts gathered up to that point stay with the caller.
std::optional<std::string> findGeneratedImageRecursive(const nlohmann::json& v,
                                                       std::string_view apiBaseURL,
                                                       std::vector<std::string>& texts) {
  // Depth first and in order, as a recursive search would go, but on a stack
  // of our own: the answer decides how deep it nests.
  std::vector<const nlohmann::json*> pending{&v};
  while (!pending.empty()) {
    const nlohmann::json& node = *pending.back();
    pending.pop_back();
    if (node.is_array()) {
      // Pushed in reverse, because the stack hands back the last one first: for [a, b] it takes b
      // and then a, so that a is visited first.
      for (auto it = node.rbegin(); it != node.rend(); ++it) pending.push_back(&*it);
      continue;
    }
    if (!node.is_object()) continue;
    if (auto image = imageOfObject(node, apiBaseURL, texts)) return image;
    // nlohmann::json keeps members sorted by key, so they are visited in that order and not in the
    // order they were sent.
    for (auto it = node.rbegin(); it != node.rend(); ++it) pending.push_back(&*it);
  }
  return std::nullopt;
}

// Builds a data URL, or returns an empty string when a part is missing or unsuitable. "image/png"
// with "QUJD" gives "data:image/png;base64,QUJD". Line feeds are removed first because the pattern
// does not allow them; wrong padding is not noticed here but when the data is decoded.
std::string normalizeInlineImageValue(std::string_view mimeType, std::string_view data) {
  std::string mime = TrimSpace(mimeType);
  std::string clean = removeChar(TrimSpace(data), '\n');
  if (mime.empty() || clean.empty()) return "";
  if (!std::string_view(platform::ToLower(mime)).starts_with("image/")) return "";
  if (!RE2::FullMatch(clean, inlineDataPattern())) return "";
  return "data:" + mime + ";base64," + clean;
}

std::string normalizeGeneratedImageValue(std::string_view value, std::string_view apiBaseURL) {
  std::string v = TrimSpace(value);
  if (v.empty()) return "";
  if (v.starts_with("data:image/") || v.starts_with("http://") || v.starts_with("https://")) {
    return v;
  }
  if (v.starts_with("/")) return apiRoot(apiBaseURL) + v;
  // The length limit keeps short words and identifiers, which also consist of Base64 characters,
  // from passing as pictures: 80 characters are refused, 81 are checked. The type is given as PNG
  // without looking at the bytes.
  if (v.size() > 80 && RE2::FullMatch(v, BareBase64Pattern())) {
    return "data:image/png;base64," + removeChar(v, '\n');
  }
  return "";
}

// The order of the patterns is their priority, wherever in the text they match. The first one that
// matches decides the result, even if its match normalizes to an empty string.
std::string extractGeneratedImageFromText(std::string_view text, std::string_view apiBaseURL) {
  for (const RE2* pattern :
       {&MarkdownImagePattern(), &DataURLPattern(), &BareURLPattern(), &APIPathPattern()}) {
    std::string match;
    if (RE2::PartialMatch(text, *pattern, &match)) {
      return normalizeGeneratedImageValue(match, apiBaseURL);
    }
  }
  return "";
}

// Returns the name of the new file within outputDir, not its path. A data URL is decoded whole in
// memory before anything is written, so bad Base64 leaves no file behind.
platform::Result<std::string> saveImage(std::string_view imageURL, std::string_view outputDir,
                                        uint64_t taskID, const ImageHeaders& headers,
                                        std::string_view apiBaseURL) {
  fs::path path = fs::path(std::string(outputDir)) / imageFileName(taskID);
  if (imageURL.starts_with("data:image")) {
    size_t comma = imageURL.find(',');
    if (comma == std::string_view::npos) return platform::Error{"无效的 base64 图片数据"};
    std::string_view payload = imageURL.substr(comma + 1);
    auto bytes = decodeStdBase64(payload);
    if (!bytes) return bytes.error();
    return writeImageFile(path, *bytes);
  }
  return downloadImage(imageURL, path, headers, apiBaseURL);
}

platform::Result<std::string> ImageReaderToBase64(std::istream& reader) {
  std::string bytes((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  // Reaching the end of the stream is normal; only bad() shows that reading itself failed.
  if (reader.bad()) return platform::Error{"read image: input error"};
  return ImageBytesToBase64(bytes);
}

// The result is a JPEG data URL whatever format came in. The format is recognized from the bytes
// before a slot is taken, so unsuitable input does not hold up other conversions.
platform::Result<std::string> ImageBytesToBase64(std::string_view bytes,
                                                 const platform::CancelToken& cancel) {
  if (bytes.empty()) return platform::Error{"image: unknown format"};
  if (auto ready = initVips(); !ready) return ready.error();
  // Only the three formats the reference library accepts; libvips would
  // read many more.
  const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
  // A search that finds no loader leaves its message in the error buffer of libvips, where it
  // would mix with a later one.
  vips_error_clear();
  const char* nickname = loader == nullptr ? nullptr : vips_nickname_find(g_type_from_name(loader));
  std::string_view name = nickname == nullptr ? "" : nickname;
  if (name != "jpegload_buffer" && name != "pngload_buffer" && name != "gifload_buffer") {
    return platform::Error{"image: unknown format"};
  }
  // Held until the function returns, since the decoding takes place only when the JPEG is written.
  detail::ConversionSlot slot(cancel);
  if (!slot.held()) return platform::Error{std::string(kConversionCancelled)};
  try {
    // The loader reads straight from `bytes`, which outlives the image.
    // Only the header is read here; truncated or corrupt data fails the
    // conversion later instead of turning grey.
    vips::VImage image = vips::VImage::new_from_buffer(
        bytes.data(), bytes.size(), "",
        vips::VImage::option()->set("access", "sequential")->set("fail_on", "error"));
    const int width = image.width();
    const int height = image.height();
    // Multiplied in 64 bits, because 65536 x 65536 would overflow an int. The check comes before
    // any pixel is decoded.
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxPicturePixels) {
      return platform::Error{
          fmt::format("image: {}x{} is more than {} pixels", width, height, kMaxPicturePixels)};
    }
    // The longer side becomes 1024 and the other follows in proportion: 4000x3000 gives 1024x768.
    // For 5000x2 the height rounds to 0, so at least 1 is used. A square picture takes the second
    // branch and becomes 1024x1024.
    if (width > kMaxReferenceSide || height > kMaxReferenceSide) {
      int target_w = kMaxReferenceSide;
      int target_h = kMaxReferenceSide;
      if (height < width) {
        target_h = std::max(1, static_cast<int>(std::lround(static_cast<double>(height) *
                                                            kMaxReferenceSide / width)));
      } else {
        target_w = std::max(1, static_cast<int>(std::lround(static_cast<double>(width) *
                                                            kMaxReferenceSide / height)));
      }
      // Lanczos-3 to exactly the computed size, without turning the
      // picture by its orientation tag. It shrinks the image loaded above,
      // whose loader fails on truncated or corrupt data; a thumbnail loaded
      // afresh would not.
      image = image.thumbnail_image(target_w, vips::VImage::option()
                                                  ->set("height", target_h)
                                                  ->set("size", VIPS_SIZE_FORCE)
                                                  ->set("no_rotate", true));
    }
    // JPEG has no transparency, so the alpha channel is merged into a background, black by default
    // in libvips.
    if (image.has_alpha()) image = image.flatten();
    // Pictures with 8 bits per channel in sRGB or grey go through unchanged; others, such as
    // 16-bit PNG or CMYK JPEG, are converted first.
    if (image.format() != VIPS_FORMAT_UCHAR ||
        (image.interpretation() != VIPS_INTERPRETATION_sRGB &&
         image.interpretation() != VIPS_INTERPRETATION_B_W)) {
      image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    // The decoding happens while the JPEG is written; a client that leaves
    // meanwhile stops it.
    StopWhenCancelled stopper(image, cancel);
    VipsBlob* blob = image.jpegsave_buffer(vips::VImage::option()->set("Q", kJPEGQuality));
    size_t size = 0;
    const void* data = vips_blob_get(blob, &size);
    std::string encoded =
        platform::Base64Encode(std::string_view(static_cast<const char*>(data), size));
    // The blob belongs to this function, and it may be released only now because the encoder read
    // straight from its memory.
    vips_area_unref(VIPS_AREA(blob));
    return "data:image/jpeg;base64," + encoded;
  } catch (const vips::VError& error) {
    vips_error_clear();
    // A conversion stopped by the kill flag also arrives as a libvips error, so the token tells a
    // cancellation from a bad picture.
    if (cancel.Cancelled()) return platform::Error{std::string(kConversionCancelled)};
    return platform::Error{vipsErrorText(error)};
  }
}

platform::Result<std::string> decodeStdBase64(std::string_view text) {
  auto bytes = platform::Base64Decode(text);
  if (!bytes) return platform::Error{base64Failure(text)};
  return std::move(*bytes);
}

// Copies well-formed sequences and puts U+FFFD in place of each byte that belongs to none. The
// output can grow to three times the input, as one bad byte becomes three.
std::string validUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    // The smallest code that needs this many bytes; a lower one is an overlong form. C0 80 decodes
    // to 0, below 0x80, and is refused.
    uint32_t lowest = 0;
    if (c < 0x80) {
      out += text[i++];
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      lowest = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      lowest = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      lowest = 0x10000;
    }
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it. A stray continuation byte has length 0 and fails as well.
    bool valid = length > 0 && i + length <= text.size();
    // Keeps the payload bits of the first byte: 5, 4 or 3 of them for lengths 2, 3 and 4. E2 82 AC
    // starts with 2 and ends as 0x20AC.
    uint32_t code = length > 0 ? (c & (0x7F >> length)) : 0;
    for (size_t k = 1; valid && k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    // Codes from D800 to DFFF are surrogates, which UTF-8 does not allow, and Unicode ends at
    // 10FFFF.
    if (valid && code >= lowest && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so that a good character right after the bad byte is still
      // recognized. A cut-off E4 BD becomes two replacement characters.
      ++i;
    }
  }
  return out;
}

}  // namespace services
