/*
 * Turns one image request into a saved picture or an address, or into an error text. GenerateImage
 * hands plugin models over at once; for the rest it settles the parameters, model identifier,
 * headers and time-out and passes them to one of four request styles. Each style returns the image
 * as a string or an error, so saving is handled in one place afterwards. The JSON and form
 * requests share sendImageRequest, which reduces transport failures, oversized bodies and non-JSON
 * answers to one ImageJSONResponse. Its error has to be checked before ImageFromAnswer, which
 * looks at the status and the body alone.
 */
#include "backend/services/image/image.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/beast/core/string.hpp>

#include "backend/platform/cpu_turns.h"
#include "backend/platform/json.h"
#include "backend/platform/limits.h"
#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/canvas_catalog.h"
#include "backend/services/catalog/image_naming.h"
#include "backend/services/image/answer_patterns.h"
#include "backend/services/image/chat_stream.h"
#include "backend/services/image/image_tasks.h"
#include "backend/services/plugins/plugin_runner.h"
#include "backend/services/upstream/http_client.h"
#include "backend/services/upstream/media_upload.h"
#include "backend/services/upstream/multipart_writer.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using platform::TrimSpace;

constexpr const char* kUserAgent = "Mozilla/5.0 Nivora-Workbench/1.0";
constexpr auto kDefaultTimeout = std::chrono::seconds(600);
constexpr auto kFireflyGPTTimeout = std::chrono::seconds(90);
// An answer larger than this is not an image answer; reading stops there
// instead of filling the memory.
constexpr size_t kMaxAnswerBytes = size_t{256} << 20;

// An empty callback is allowed, which is what GenerateImage's default argument passes; calling it
// unchecked would throw.
void report(const ImageProgress& onProgress, const std::string& message, int percent) {
  if (onProgress) onProgress(message, percent);
}

// With withContentType false the content type is left out, whatever its letter case, so that a
// form can add its own without sending the header twice.
HeaderList headerList(const ImageHeaders& headers, bool withContentType) {
  HeaderList list;
  for (const auto& [name, value] : headers) {
    if (!withContentType && boost::beast::iequals(name, "Content-Type")) continue;
    list.emplace_back(name, value);
  }
  return list;
}

// A non-blank error.message of an answer, or "".
std::string answerErrorMessage(const nlohmann::json& answer) {
  if (!answer.is_object()) return "";
  auto error = answer.find("error");
  if (error == answer.end() || !error->is_object()) return "";
  auto message = error->find("message");
  if (message == error->end() || !message->is_string()) return "";
  const auto& text = message->get_ref<const std::string&>();
  return TrimSpace(text).empty() ? "" : text;
}

// The answer body as a JSON object, or nothing when it is not one (or
// nests too deeply to be walked safely).
std::optional<nlohmann::json> parseObject(std::string_view body) {
  auto parsed = platform::ParseOutsideJSON(body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

// Runs a request and sorts the outcome: no answer leaves status 0 with an error, an unreadable or
// oversized body keeps its status but sets the error, and a complete body ends in result. A caller
// must test error before status, because a 200 can carry one.
ImageJSONResponse sendImageRequest(HTTPRequest request, std::string_view proxyURL,
                                   std::chrono::milliseconds timeout) {
  ImageJSONResponse out;
  request.read_limit = kMaxAnswerBytes;
  auto response = NewHTTPClient(timeout, proxyURL).Do(request);
  if (!response.ok()) {
    out.error = response.error();
    return out;
  }
  out.status = response->status;
  if (response->body_error) {
    out.error = *response->body_error;
    return out;
  }
  if (response->truncated) {
    out.error = platform::Error{fmt::format("{} \"{}\": answer larger than {} MiB", request.method,
                                            request.url, kMaxAnswerBytes >> 20)};
    return out;
  }
  // Reading a picture's megabytes of JSON waits for a turn on a processor.
  platform::CpuTurns::Turn turn(platform::ProcessorTurns());
  if (auto object = parseObject(response->body)) {
    out.result = std::move(*object);
  } else {
    // The body can be in any encoding, and serializing a JSON string with invalid UTF-8 throws by
    // default, hence ValidUTF8. imageAPIError later shows this raw text.
    out.result = nlohmann::json{{"raw", ValidUTF8(TrimSpace(response->body))}};
  }
  return out;
}

// Creates the folder and its missing parents with mode 0755.
// A picture that was produced but could not be written is a failure the
// user must see; a web address stays so the picture can still be fetched.
ImageGenResult unsavedImage(std::string_view image, std::string_view why) {
  ImageGenResult result;
  result.Error = std::string(kImageSaveFailed) + std::string(why);
  if (image.starts_with("http://") || image.starts_with("https://")) {
    result.ImageURL = std::string(image);
  }
  return result;
}

// Walks the path part by part, so "/a/b" tries /a and then /a/b. A part that exists already is no
// failure, but it may be a plain file, hence the directory check at the end. After a failed mkdir
// the caller puts errno into its message.
bool makeOutputDir(const std::string& dir) {
  fs::path built;
  for (const fs::path& part : fs::path(dir)) {
    built /= part;
    // The root needs no creating, and a trailing slash yields an empty last part.
    if (part.empty() || part == "/") continue;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  std::error_code ec;
  return fs::is_directory(dir, ec);
}

// Sends the JSON request natively and turns to the command-line transport when no answer arrived;
// an answer with an error status is not repeated. Both routes leave a status and a JSON object
// behind, which the same code below evaluates. Each attempt is given the full timeout, so the two
// together can last twice as long.
platform::Result<std::string> grokStyle(const ImageGenRequest& req, const std::string& modelID,
                                        const std::string& apiBaseURL, const ImageHeaders& headers,
                                        std::chrono::milliseconds timeout,
                                        const ImageGenTools& tools) {
  std::string size = effectiveImageSize(req, modelID);
  if (size.empty()) size = "1024x1024";
  ImageAspectResolution ar = imagePayloadAspectResolution(req, modelID);
  nlohmann::json payload = {
      {"model", modelID}, {"prompt", req.Prompt},      {"n", 1},
      {"size", size},     {"aspect_ratio", ar.aspect}, {"resolution", ar.resolution}};
  if (!req.RefImageB64.empty()) {
    size_t comma = req.RefImageB64.find(',');
    // The picture goes out as bare Base64, so a data address loses its head:
    // "data:image/png;base64,iVBO" becomes "iVBO". Base64 has no comma, so a bare value is kept
    // whole.
    payload["image"] =
        comma == std::string::npos ? req.RefImageB64 : req.RefImageB64.substr(comma + 1);
  }
  std::string body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string url = apiBaseURL + "/images/generations";

  HTTPRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headerList(headers, true);
  request.body = body;
  request.read_limit = kMaxAnswerBytes;
  auto native = NewHTTPClient(timeout, req.ProxyURL).Do(request);

  nlohmann::json answer = nlohmann::json::object();
  int status = 0;
  if (!native.ok()) {
    // No answer at all: the same request once more through the command-line
    // tools, which may get through where the native client could not.
    ImageCommandRequest command{url, headers, req.ProxyURL, body, timeout, req.OutputDir};
    auto fallback = postImageGenerationViaCurl(command, tools.commands);
    if (!fallback.ok()) {
      return platform::Error{"请求失败: " + native.message() +
                             "; curl fallback failed: " + fallback.message()};
    }
    answer = std::move(fallback->answer);
    status = fallback->status;
  } else {
    status = native->status;
    // A broken, cut-off or non-JSON body leaves answer as the empty object. With status 200 that
    // ends as "no image data in response", otherwise as the general failure text.
    if (!native->body_error && !native->truncated) {
      if (auto object = parseObject(native->body)) answer = std::move(*object);
    }
  }

  if (status == 200) {
    ExtractedImage found = extractGeneratedImage(answer, apiBaseURL);
    if (!found.image.empty()) return found.image;
    return platform::Error{"no image data in response"};
  }
  std::string message = answerErrorMessage(answer);
  return platform::Error{message.empty() ? "API 请求失败" : message};
}

// Chooses between three requests: a JSON payload with uploaded reference addresses for two base
// models, the edits form when there are references, and plain JSON generation without them.
// Whichever runs, its answer passes the same two checks at the end, the transport error first.
platform::Result<std::string> imagesAPIStyle(const ImageGenRequest& req, const std::string& modelID,
                                             const std::string& apiBaseURL,
                                             const ImageHeaders& headers,
                                             std::chrono::milliseconds timeout) {
  std::string size = effectiveImageSize(req, modelID);
  ImageAspectResolution ar = imagePayloadAspectResolution(req, modelID);
  std::vector<std::string> refs = imageReferenceList(req);
  const std::string generations = apiBaseURL + "/images/generations";

  ImageJSONResponse answer;
  if (req.BaseModel == "tarvik-volcano-stable" || req.BaseModel == "banana-standard") {
    // These families read their references from public URLs only.
    ReferenceUpload upload{"image", req.APIKey, req.ProxyURL, timeout};
    auto urls = uploadReferenceListContext(platform::CancelToken(), refs, upload);
    if (!urls.ok()) return urls.error();
    nlohmann::json payload = {{"model", modelID},
                              {"prompt", req.Prompt},
                              {"sequential_image_generation", "disabled"},
                              {"response_format", "url"},
                              {"resolution", ar.resolution},
                              {"aspect_ratio", ar.aspect},
                              {"stream", false},
                              {"watermark", false}};
    // One reference goes as a plain string and several as an array; with none the member is left
    // out.
    if (urls->size() == 1) {
      payload["image"] = urls->front();
    } else if (urls->size() > 1) {
      payload["image"] = *urls;
    }
    answer = postImageJSON(generations, headers, req.ProxyURL, payload, timeout);
  } else {
    if (size.empty()) size = "1024x1024";
    if (!refs.empty()) {
      answer = postImageEditMultipart(apiBaseURL + "/images/edits", headers, req.ProxyURL, req,
                                      modelID, size, refs, timeout);
    } else {
      nlohmann::json payload = {
          {"model", modelID}, {"prompt", req.Prompt},      {"n", 1},
          {"size", size},     {"aspect_ratio", ar.aspect}, {"resolution", ar.resolution}};
      answer = postImageJSON(generations, headers, req.ProxyURL, payload, timeout);
    }
  }

  if (answer.error) return platform::Error{"request failed: " + answer.error->message};
  return ImageFromAnswer(answer, apiBaseURL, "no image data in response");
}

}  // namespace

ImageHeaders ImageRequestHeaders(std::string_view apiKey) {
  return {{"Content-Type", "application/json"},
          {"Accept", "application/json"},
          {"User-Agent", kUserAgent},
          {"Authorization", "Bearer " + std::string(apiKey)}};
}

// The cap applies to the default as well: for an isFireflyGPTImageModel identifier a setting of 0
// first gives 600 s and then 90 s, while a limit already below 90 s stays.
std::chrono::milliseconds ImageRequestTimeout(int64_t timeoutSeconds, std::string_view modelID) {
  std::chrono::milliseconds timeout = kDefaultTimeout;
  if (timeoutSeconds > 0) timeout = platform::TimeoutFromSeconds(timeoutSeconds);
  if (isFireflyGPTImageModel(modelID) && timeout > kFireflyGPTTimeout) timeout = kFireflyGPTTimeout;
  return timeout;
}

// Works on a copy of the request, because normalization writes to it. Progress starts at 10, is
// left to the chat style in between, and reaches 90 before saving and 100 at the end; a failure
// returns early without reporting 100. The plugin path dereferences tools.plugins, which must not
// be null there.
ImageGenResult GenerateImage(const ImageGenRequest& input, const ImageProgress& onProgress,
                             const ImageGenTools& tools) {
  ImageGenRequest req = input;
  if (usesImagePlugin(req.BaseModel))
    return generateImageWithPlugin(req, onProgress, tools.plugin_root, *tools.plugins);

  // Must come before the identifier is built and the styles run, as they read the same request
  // fields.
  normalizeImageParamsFromModel(&req);
  const std::string modelID =
      BuildImageModelID(req.BaseModel, req.AspectRatio, req.Resolution, req.Variant);
  const std::string apiBaseURL = imageV1BaseURL(req.BaseURL);
  const ImageHeaders headers = ImageRequestHeaders(req.APIKey);
  const std::string apiType = imageAPIType(req.BaseModel, FindImageModelConfig(req.BaseModel));
  const auto timeout = ImageRequestTimeout(req.Timeout, modelID);
  report(onProgress, "Generating", 10);

  platform::Result<std::string> image = platform::Error{};
  // The local GPT test comes before the API type, so such a model takes its own route whatever
  // type its configuration gives.
  if (isLocalGPTImageModel(req.BaseModel)) {
    image = generateLocalGPTImage(req, apiBaseURL, headers, timeout);
  } else if (apiType == "grok") {
    image = grokStyle(req, modelID, apiBaseURL, headers, timeout, tools);
  } else if (apiType == "openai_images") {
    image = imagesAPIStyle(req, modelID, apiBaseURL, headers, timeout);
  } else {
    image = GenerateChatStreamImage(req, modelID, apiBaseURL, headers, timeout, onProgress);
  }
  if (!image.ok()) {
    // A failure always carries a text, so the task never looks successful.
    std::string message = image.message();
    return ImageGenResult{"", "", message.empty() ? "API 请求失败" : message};
  }

  report(onProgress, "保存图片中", 90);
  ImageGenResult result;
  // Without an output directory nothing is written, LocalPath stays empty and the image is
  // returned as the style gave it, a data address included.
  if (!req.OutputDir.empty()) {
    platform::Result<std::string> saved = platform::Error{};
    if (!makeOutputDir(req.OutputDir)) {
      saved = platform::Error{fmt::format("mkdir {}: {}", req.OutputDir, std::strerror(errno))};
    } else {
      saved = saveImage(*image, req.OutputDir, req.TaskID, headers, apiBaseURL);
    }
    if (!saved.ok()) return unsavedImage(*image, saved.message());
    result.LocalPath = *saved;
    // The saved file stands for the picture from now on: a data address
    // would put the whole picture into the task's row and the library.
    if (image->starts_with("data:")) {
      // Filling ImageURL here also keeps the later assignment from running. A picture from a web
      // address keeps that address although it was saved too.
      result.ImageURL = ImageFileRoute(static_cast<int64_t>(req.TaskID));
    }
  }
  // Moved, not copied: it may be megabytes.
  if (result.ImageURL.empty()) result.ImageURL = std::move(*image);
  report(onProgress, "保存完成", 100);
  return result;
}

ImageJSONResponse postImageJSONContext(const platform::CancelToken& ctx, const std::string& url,
                                       const ImageHeaders& headers, std::string_view proxyURL,
                                       const nlohmann::json& payload,
                                       std::chrono::milliseconds timeout) {
  HTTPRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = headerList(headers, true);
  // Replacing invalid UTF-8 keeps dump from throwing, so a damaged prompt still goes out, with
  // U+FFFD in place of the bad bytes.
  request.body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  request.cancel = ctx;
  return sendImageRequest(std::move(request), proxyURL, timeout);
}

// Expects an answer without a transport error, which it does not look at. A status from 200 to 299
// goes on to the search; the rest become imageAPIError's text, for example "API error (429):
// quota" for a body whose error.message is "quota".
platform::Result<std::string> ImageFromAnswer(const ImageJSONResponse& answer,
                                              std::string_view apiBaseURL,
                                              std::string_view noImage) {
  if (!answer.Succeeded()) return platform::Error{imageAPIError(answer.result, answer.status)};
  ExtractedImage found = extractGeneratedImage(answer.result, apiBaseURL);
  if (found.image.empty()) return platform::Error{std::string(noImage)};
  return std::move(found.image);
}

ImageJSONResponse postImageJSON(const std::string& url, const ImageHeaders& headers,
                                std::string_view proxyURL, const nlohmann::json& payload,
                                std::chrono::milliseconds timeout) {
  return postImageJSONContext(platform::CancelToken(), url, headers, proxyURL, payload, timeout);
}

// Builds the whole form before sending it, text fields first and then the files. It asks for
// b64_json so that the picture comes back in the body rather than as an address. Blank size,
// aspect ratio and resolution are left out instead of being sent as empty fields.
ImageJSONResponse postImageEditMultipart(const std::string& url, const ImageHeaders& headers,
                                         std::string_view proxyURL, const ImageGenRequest& req,
                                         std::string_view modelID, std::string_view size,
                                         const std::vector<std::string>& refs,
                                         std::chrono::milliseconds timeout) {
  MultipartWriter form;
  form.AddField("n", "1");
  form.AddField("response_format", "b64_json");
  form.AddField("model", modelID);
  form.AddField("prompt", req.Prompt);
  if (!TrimSpace(size).empty()) form.AddField("size", size);
  if (!TrimSpace(req.AspectRatio).empty()) form.AddField("aspect_ratio", req.AspectRatio);
  if (!TrimSpace(req.Resolution).empty()) form.AddField("resolution", req.Resolution);
  for (size_t i = 0; i < refs.size(); ++i) {
    auto file = decodeReferenceImage(refs[i], static_cast<int>(i));
    if (!file.ok()) {
      ImageJSONResponse failed;
      failed.error = file.error();
      return failed;
    }
    form.AddFile("image", file->name, "application/octet-stream", file->bytes);
  }

  HTTPRequest request;
  request.method = "POST";
  request.url = url;
  // A form's content type names the boundary between its parts, so the JSON one has to go; with it
  // the receiver could not split the body.
  request.headers = headerList(headers, false);
  request.headers.emplace_back("Content-Type", form.ContentType());
  request.body = form.Finish();
  if (req.Context) request.cancel = *req.Context;
  return sendImageRequest(std::move(request), proxyURL, timeout);
}

// The index counts from 0 and the name from 1: index 1 with a type captured as image/webp gives
// "reference_2.webp". A head that does not match keeps the .png name, and the decoded bytes are
// not inspected.
platform::Result<ReferenceFile> decodeReferenceImage(std::string_view dataURL, int index) {
  std::string value = TrimSpace(dataURL);
  if (value.empty()) return platform::Error{"empty reference image"};
  ReferenceFile file;
  file.name = fmt::format("reference_{}.png", index + 1);
  // A view into value, so value must stay alive and unchanged until the decoding below.
  std::string_view payload = value;
  if (value.starts_with("data:")) {
    size_t comma = value.find(',');
    std::string_view header = value;
    if (comma != std::string::npos) {
      header = std::string_view(value).substr(0, comma);
      payload = std::string_view(value).substr(comma + 1);
    }
    std::string mime;
    if (RE2::FullMatch(header, DataURLHeadPattern(), &mime)) {
      file.name = fmt::format("reference_{}{}", index + 1, imageExtensionByMime(mime));
    }
  }
  auto bytes = DecodeStdBase64(payload);
  if (!bytes.ok()) return bytes.error();
  file.bytes = std::move(*bytes);
  return file;
}

std::string imageExtensionByMime(std::string_view mimeType) {
  std::string mime = platform::ToLower(TrimSpace(mimeType));
  if (mime == "image/gif") return ".gif";
  if (mime == "image/jpg" || mime == "image/jpeg") return ".jpg";
  if (mime == "image/webp") return ".webp";
  return ".png";
}

// Blank entries are dropped after the source is chosen: a list holding nothing but blanks still
// wins over RefImageB64 and yields no references. The order is kept, and with it the numbering of
// the form's files.
std::vector<std::string> imageReferenceList(const ImageGenRequest& req) {
  std::vector<std::string> source = req.RefImagesB64;
  if (source.empty() && !req.RefImageB64.empty()) source.push_back(req.RefImageB64);
  std::vector<std::string> refs;
  for (const std::string& entry : source) {
    std::string trimmed = TrimSpace(entry);
    if (!trimmed.empty()) refs.push_back(std::move(trimmed));
  }
  return refs;
}

}  // namespace services
