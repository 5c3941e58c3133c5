#include "backend/services/image/chat_stream.h"

#include <fmt/format.h>

#include "backend/platform/json.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/image_naming.h"
#include "backend/services/upstream/http_client.h"

namespace services {
namespace {

using platform::TrimSpace;

// A chunk may carry a whole image as Base64, so a line may be long, but not
// without bound.
constexpr size_t kInitialLineBuffer = size_t{64} << 10;
constexpr size_t kMaxLineBytes = size_t{64} << 20;
// An error answer is a short JSON object; more than this is not one.
constexpr size_t kMaxErrorBody = size_t{1} << 20;

bool isBlank(std::string_view text) { return TrimSpace(text).empty(); }

// Splits a byte stream into lines ending at a line feed (a carriage return
// before it dropped) and hands each to `on_line` until that returns false.
class LineSplitter {
 public:
  LineSplitter() { pending_.reserve(kInitialLineBuffer); }

  // False once reading should stop: the handler said so, or a line grew
  // beyond the limit (then `error()` is set).
  template <typename OnLine>
  bool Feed(std::string_view chunk, OnLine&& on_line) {
    while (!chunk.empty()) {
      size_t newline = chunk.find('\n');
      std::string_view piece = chunk.substr(0, newline);
      if (pending_.size() + piece.size() > kMaxLineBytes) {
        error_ =
            platform::Error{fmt::format("stream line longer than {} MiB", kMaxLineBytes >> 20)};
        return false;
      }
      pending_.append(piece);
      if (newline == std::string_view::npos) return true;
      chunk.remove_prefix(newline + 1);
      if (!Emit(on_line)) return false;
    }
    return true;
  }

  // Hands over a last line that no line feed ended.
  template <typename OnLine>
  void Finish(OnLine&& on_line) {
    if (!pending_.empty()) Emit(on_line);
  }

  const std::optional<platform::Error>& error() const { return error_; }

 private:
  template <typename OnLine>
  bool Emit(OnLine& on_line) {
    std::string line = std::move(pending_);
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return on_line(line);
  }

  std::string pending_;
  std::optional<platform::Error> error_;
};

// Follows one chat stream: finds the image in the chunks and reports progress.
class ChatStreamReader {
 public:
  ChatStreamReader(std::string_view apiBaseURL, const ImageProgress& onProgress)
      : apiBaseURL_(apiBaseURL), onProgress_(onProgress) {}

  // False when reading can stop: "[DONE]" or an image arrived.
  bool Line(std::string_view line) {
    auto data = sseDataFromLine(line);
    if (!data) return true;
    if (*data == "[DONE]") return false;
    auto parsed = platform::ParseOutsideJSON(*data);
    if (!parsed.ok() || !parsed->is_object()) return true;
    const nlohmann::json& chunk = *parsed;
    if (progress_ < 90) {
      progress_ += 5;
      if (onProgress_) onProgress_("Generating", progress_);
    }
    ExtractedImage found = extractGeneratedImage(chunk, apiBaseURL_);
    if (!found.image.empty()) {
      image_ = found.image;
      return false;
    }
    if (!isBlank(found.text)) text_ += found.text;
    if (std::string delta = extractGeneratedText(chunk); !delta.empty()) text_ += delta;
    // The stream text is searched after every change, so once the stream is
    // over a further search of the same text could find nothing new.
    image_ = extractGeneratedImageFromText(text_, apiBaseURL_);
    return image_.empty();
  }

  const std::string& image() const { return image_; }

 private:
  std::string apiBaseURL_;
  const ImageProgress& onProgress_;
  int progress_ = 10;
  std::string text_;
  std::string image_;
};

}  // namespace

nlohmann::json BuildChatImageContent(const ImageGenRequest& req) {
  std::vector<std::string> refs = req.RefImagesB64;
  if (refs.empty() && !req.RefImageB64.empty()) refs.push_back(req.RefImageB64);
  nlohmann::json content = nlohmann::json::array();
  for (const std::string& ref : refs) {
    if (ref.empty()) continue;
    content.push_back({{"type", "image_url"}, {"image_url", {{"url", ref}}}});
  }
  content.push_back({{"type", "text"}, {"text", req.Prompt}});
  return content;
}

platform::Result<std::string> GenerateChatStreamImage(const ImageGenRequest& req,
                                                      std::string_view modelID,
                                                      std::string_view apiBaseURL,
                                                      const ImageHeaders& headers,
                                                      std::chrono::milliseconds timeout,
                                                      const ImageProgress& onProgress) {
  nlohmann::json messages =
      nlohmann::json::array({{{"role", "user"}, {"content", BuildChatImageContent(req)}}});
  nlohmann::json payload = {
      {"model", std::string(modelID)}, {"messages", messages}, {"stream", true}};

  HTTPRequest request;
  request.method = "POST";
  request.url = std::string(apiBaseURL) + "/chat/completions";
  for (const auto& [name, value] : headers) request.headers.emplace_back(name, value);
  request.body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  int status = 0;
  std::string errorBody;
  LineSplitter lines;
  ChatStreamReader reader(apiBaseURL, onProgress);
  auto onLine = [&](std::string_view line) { return reader.Line(line); };
  bool stopped = false;
  request.on_head = [&](const HTTPResponse& head) {
    status = head.status;
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (status != 200) {
      errorBody.append(chunk.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, errorBody.size())));
      return errorBody.size() < kMaxErrorBody;
    }
    if (!lines.Feed(chunk, onLine)) stopped = true;
    return !stopped;
  };

  auto response = NewHTTPClient(timeout, req.ProxyURL).Do(request);
  if (!response.ok()) return platform::Error{"请求失败: " + response.message()};
  if (response->status != 200) {
    auto parsed = platform::ParseOutsideJSON(errorBody);
    if (parsed.ok() && parsed->is_object()) {
      const nlohmann::json& answer = *parsed;
      auto error = answer.find("error");
      if (error != answer.end() && error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string() &&
            !isBlank(message->get_ref<const std::string&>())) {
          return platform::Error{message->get<std::string>()};
        }
      }
    }
    return platform::Error{fmt::format("API 请求失败 ({})", response->status)};
  }

  if (!stopped) lines.Finish(onLine);
  std::string image = reader.image();
  if (image.empty()) {
    std::optional<platform::Error> readError = lines.error();
    if (!readError) readError = response->body_error;
    if (readError) return platform::Error{"读取流式响应失败: " + readError->message};
  }
  if (image.empty() && !isFireflyGPTImageModel(modelID)) {
    payload["stream"] = false;
    auto fallback =
        generateChatImageNonStreamFallback(payload, apiBaseURL, headers, req.ProxyURL, timeout);
    if (fallback.ok()) image = *fallback;
  }
  if (image.empty()) return platform::Error{"未获取到有效图片 URL"};
  return image;
}

platform::Result<std::string> generateChatImageNonStreamFallback(
    const nlohmann::json& payload, std::string_view apiBaseURL, const ImageHeaders& headers,
    std::string_view proxyURL, std::chrono::milliseconds timeout) {
  ImageJSONResponse answer = postImageJSON(std::string(apiBaseURL) + "/chat/completions", headers,
                                           proxyURL, payload, timeout);
  if (answer.error) return *answer.error;
  return ImageFromAnswer(answer, apiBaseURL, "no image data in non-stream chat response");
}

}  // namespace services
