/*
 * Answers one assistant message with text or pictures. callMultimodalAPI loads the recent history,
 * folds it with the new input and the output settings into one prompt, and lets the mode, or
 * keywords in the text, choose the path. On the picture path the first picture is made alone and
 * its failure fails the turn; further ones run on parallel threads, and their failures only
 * shorten the answer. Those threads share one list behind a mutex and are joined before the turn
 * goes on. The request must already be normalized, because modes are compared exactly and the
 * settings are copied into the prompt unchecked.
 */
#include "backend/services/assistant/turn.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "backend/platform/log.h"
#include "backend/platform/strings.h"
#include "backend/services/assistant/assistant_image.h"
#include "backend/services/assistant/model_calls.h"
#include "backend/services/assistant/multimodal_files.h"

namespace services {
namespace {

using platform::TrimSpace;

// Matched as substrings of text whose ASCII letters were lowered, so a Latin entry with a capital
// would never match. Substring matching also means that "lifestyle" counts as "style".
constexpr std::array<std::string_view, 51> kImageKeywords = {
    "生图",          "生成图",   "生成图片", "生成一张", "出图",     "作图",     "做图",
    "画图",          "画一张",   "绘制",     "图片",     "图像",     "照片",     "海报",
    "封面",          "主图",     "电商图",   "商品图",   "头像",     "修图",     "改图",
    "编辑图片",      "图片编辑", "图生图",   "参考图",   "重绘",     "局部重绘", "改成",
    "换成",          "变成",     "转成",     "风格",     "质感",     "画风",     "尺寸",
    "比例",          "宽高比",   "分辨率",   "1:1",      "16:9",     "9:16",     "4:3",
    "3:4",           "2k",       "4k",       "image",    "generate", "draw",     "create an image",
    "make an image", "style"};

// buildMultimodalPrompt joins these pieces without adding separators, so the line breaks and
// closing punctuation inside them are the layout of the prompt.
constexpr const char* kContextHeading = "\n\n对话上下文：\n";
constexpr const char* kUserPrefix = "用户：";
constexpr const char* kAssistantPrefix = "助手：";
constexpr const char* kCurrentInputHeading = "\n当前用户输入：";
constexpr const char* kFallbackInput = "请根据我上传的图片继续处理。";
constexpr const char* kReferenceNote =
    "\n当前输入包含参考图片；如果用户选择的目标比例与原图不一致，请按目标比例重新构图、扩展或留白，"
    "不要因为参考图原始比例不同而拒绝编辑。";
// The four settings pieces enclose the aspect, the size and the resolution, in that order, for
// example 16:9, 3072x1728 and 2k.
constexpr const char* kSettings1 = "\n输出设置：目标画面比例 ";
constexpr const char* kSettings2 = "，OpenAI 官方画布尺寸 ";
constexpr const char* kSettings3 = "，目标分辨率档位 ";
constexpr const char* kSettings4 =
    "。接口只接受 OpenAI "
    "官方画布尺寸，请在该画布限制内尽量贴近目标分辨率档位和画面比例构图，不要默认生成 1:1 方图。";
constexpr const char* kModeChat = "\n模式：对话。请只进行文字对话，不要生成图片。";
constexpr const char* kModeImage =
    "\n模式：生图/编辑。请优先调用 image_generation 工具生成或编辑图片。";
constexpr const char* kModeReverse =
    "\n模式：反推图片。请分析上传图片并输出可复用的中文提示词，不要生成新图片。";
constexpr const char* kModeAuto =
    "\n模式：自动。只有当前输入包含生成、图片、尺寸、比例、分辨率、风格、修图、改图等生图关键词时才"
    "生成或编辑图片；未命中这些关键词时默认按普通对话回复。";

// Counted in code points, not bytes, and applied to each history message separately.
constexpr size_t kHistoryLineLimit = 800;
// Includes the row of the current message, which MultimodalHistory normally removes again, leaving
// nine.
constexpr int64_t kHistoryMessages = 10;
constexpr const char* kCanceled = "context canceled";

// Lower-cases ASCII letters only; the keywords' other letters are Chinese.
std::string lowerLatin(std::string_view text) {
  // Works byte by byte on UTF-8, because the bytes of a multi-byte character are all 0x80 or above
  // and never fall between 'A' and 'Z'.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool wantsImagePath(const MultimodalSendReq& req) {
  // Chat and reverse are settled before the keywords are looked at, so "画一张" sent in chat mode
  // still gets a text answer.
  if (req.Mode == "chat" || req.Mode == "reverse") return false;
  if (req.Mode == "image") return true;
  return req.Mode == "auto" && autoModeWantsImage(req);
}

}  // namespace

bool autoModeWantsImage(const MultimodalSendReq& req) {
  if (req.Mode == "image") return true;
  std::string content = lowerLatin(req.Content);
  if (TrimSpace(content).empty()) return false;
  return std::any_of(kImageKeywords.begin(), kImageKeywords.end(), [&](std::string_view keyword) {
    return content.find(keyword) != std::string::npos;
  });
}

// Walks the bytes and counts code point starts. With max 3, "画一张图" reaches its fourth start at
// byte 9 and becomes "画一张..."; a text of exactly three code points comes back whole. The dots are
// added on top of max.
std::string compactPromptText(std::string_view text, size_t max) {
  std::string trimmed = TrimSpace(text);
  size_t points = 0;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    // Every byte that does not continue a sequence starts a code point.
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
    // The cut falls on the first byte of a code point, so no character is split and the prompt
    // stays valid UTF-8 if the text was.
    if (points == max) return trimmed.substr(0, i) + "...";
    ++points;
  }
  return trimmed;
}

std::string buildMultimodalPrompt(std::string_view systemText,
                                  const std::vector<models::MultimodalMessage>& history,
                                  const MultimodalSendReq& req) {
  std::string prompt(systemText);
  prompt += kContextHeading;
  for (const auto& message : history) {
    // Rows without an ID and blank messages would only add empty speaker lines.
    if (message.ID == 0 || TrimSpace(message.Content).empty()) continue;
    // Any role other than "user" is labelled as the assistant.
    prompt += message.Role == "user" ? kUserPrefix : kAssistantPrefix;
    prompt += compactPromptText(message.Content, kHistoryLineLimit);
    prompt += "\n";
  }
  prompt += kCurrentInputHeading;
  std::string content = TrimSpace(req.Content);
  // A message may carry pictures and no text; the fallback sentence then stands in for the input,
  // so the heading is never left without any.
  prompt += content.empty() ? kFallbackInput : content;
  if (!req.Images.empty()) prompt += kReferenceNote;
  prompt += kSettings1;
  prompt += req.Aspect;
  prompt += kSettings2;
  prompt += req.Size;
  prompt += kSettings3;
  prompt += req.Resolution;
  prompt += kSettings4;
  if (req.Mode == "chat") {
    prompt += kModeChat;
  } else if (req.Mode == "image") {
    prompt += kModeImage;
  } else if (req.Mode == "reverse") {
    prompt += kModeReverse;
  } else {
    prompt += kModeAuto;
  }
  return prompt;
}

std::vector<models::MultimodalMessage> MultimodalHistory(models::Database& db, int64_t userID,
                                                         int64_t conversationID,
                                                         std::string_view currentContent) {
  models::Query query;
  // The user ID is part of the condition, so a conversation ID that belongs to another user finds
  // no rows.
  query.where = "conversation_id = ? AND user_id = ?";
  query.binds = {conversationID, userID};
  // Newest first makes the limit keep the latest rows; ascending order would keep the oldest ones.
  // The reversal below restores reading order for the prompt.
  query.order = "id DESC";
  query.limit = kHistoryMessages;
  auto found = models::Find(db, models::MultimodalMessageTable(), query);
  // History is optional context: if the lookup fails, the turn continues without it.
  if (!found.ok()) return {};
  std::vector<models::MultimodalMessage> history = std::move(*found);
  std::reverse(history.begin(), history.end());
  // The newest row is normally the message this turn answers.
  if (!history.empty() && history.back().Role == "user" &&
      TrimSpace(history.back().Content) == TrimSpace(currentContent)) {
    // Left in, the text would stand in the prompt twice, once as context and once as the current
    // input.
    history.pop_back();
  }
  return history;
}

platform::Result<std::string> callAssistantImage(const platform::CancelToken& ctx,
                                                 const models::User& user, std::string_view baseURL,
                                                 std::string_view prompt,
                                                 const MultimodalSendReq& req) {
  ImageGenRequest image;
  image.Prompt = std::string(prompt);
  image.AspectRatio = req.Aspect;
  image.Resolution = req.Resolution;
  image.RefImagesB64 = req.Images;
  image.BaseURL = std::string(baseURL);
  image.APIKey = user.APIKey;
  image.ProxyURL = user.ProxyURL;
  image.Timeout = user.Timeout;
  auto made = GenerateAssistantImage(ctx, image);
  // A success without a picture is turned into an error here, so callers can take ok() to mean
  // that there is something to show.
  if (made.ok() && made->empty()) return platform::Error{"模型没有返回图片"};
  return made;
}

std::vector<std::string> generateAdditionalImages(const platform::CancelToken& ctx,
                                                  const models::User& user,
                                                  std::string_view baseURL, std::string_view prompt,
                                                  int64_t n, const MultimodalSendReq& req,
                                                  const TaskThreadStarter& start) {
  // Also keeps a negative count away from the cast to size_t below, where it would become a huge
  // reservation.
  if (n <= 0) return {};
  struct Arrivals {
    std::mutex mutex;
    std::vector<std::string> results;  // in the order the calls ended
  };
  auto arrivals = std::make_shared<Arrivals>();
  // The views are copied into strings that the calls can capture by value, so no worker depends on
  // the caller's buffers.
  const std::string base(baseURL);
  const std::string text(prompt);
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    std::function<void()> call = [arrivals, ctx, user, base, text, copy = req] {
      std::string image;
      // An exception that leaves a thread's function ends the process. A standard exception is
      // logged instead, and the empty string pushed below marks the picture as failed.
      try {
        auto made = callAssistantImage(ctx, user, base, text, copy);
        if (made.ok()) image = std::move(*made);
      } catch (const std::exception& e) {
        platform::Logf("assistant: extra picture failed: {}", e.what());
      }
      // The lock is taken only after the slow upstream call, so the pictures are really made in
      // parallel.
      std::lock_guard lock(arrivals->mutex);
      arrivals->results.push_back(std::move(image));
    };
    try {
      workers.push_back(start(std::move(call)));
    } catch (const std::system_error& e) {
      // The pictures already under way still arrive; the rest of the turn
      // counts as failed pictures rather than ending the process.
      platform::Logf("assistant: {} extra pictures not started: {}", n - i, e.what());
      // Leaves the loop but not the function, because the threads already started must be joined:
      // destroying a joinable std::thread terminates the process. With n = 5 and a refusal at i =
      // 2, three pictures are logged as not started.
      break;
    }
  }
  // Every call ends before the turn goes on; a cancelled page ends them all.
  for (auto& worker : workers) worker.join();
  std::vector<std::string> images;
  // Read without the lock, since the joins above have ended the workers and made their writes
  // visible.
  for (auto& image : arrivals->results) {
    if (!image.empty()) images.push_back(std::move(image));
  }
  return images;
}

platform::Result<MultimodalTurn> callMultimodalAPI(const AppState& state,
                                                   const platform::CancelToken& ctx,
                                                   const models::User& user, int64_t conversationID,
                                                   const MultimodalSendReq& req) {
  const std::string baseURL = AssistantBaseURL(user.BaseURL, state.builtin.upstream_base_url);
  const auto history = MultimodalHistory(state.db, user.ID, conversationID, req.Content);
  const std::string prompt = buildMultimodalPrompt(kMultimodalSystemText, history, req);

  // Text answers leave here with no pictures and an empty first_image.
  if (!wantsImagePath(req)) {
    auto text = callReasoningText(ctx, user, baseURL, prompt, req);
    if (!text.ok()) return text.error();
    return MultimodalTurn{std::move(*text), "", {}};
  }

  // Made before any thread is started, so a request that fails outright costs one call and returns
  // its own error. With Count 4, three more follow in parallel.
  auto first = callAssistantImage(ctx, user, baseURL, prompt, req);
  if (!first.ok()) return first.error();
  std::vector<std::string> images{std::move(*first)};
  if (req.Count > 1) {
    for (auto& image : generateAdditionalImages(ctx, user, baseURL, prompt, req.Count - 1, req,
                                                state.runner->ThreadStarter())) {
      images.push_back(std::move(image));
    }
  }
  // A page that went away while the further pictures were made gets the
  // cancelled turn, not a shortened answer it will never see.
  if (ctx.Cancelled()) return platform::Error{kCanceled};

  // Counts the pictures obtained, before they are saved. With three out of four, the text says 3
  // and the retry hint is added.
  std::string text = fmt::format("已生成 {} 张图片。", images.size());
  if (static_cast<int64_t>(images.size()) < req.Count) text += "部分图片生成失败，可重试补充。";
  std::vector<std::string> local =
      localizeGeneratedImages(state.dirs.multimodal_output, user, images);
  // Calling front() on an empty vector is undefined, hence the check.
  std::string firstImage = local.empty() ? "" : local.front();
  return MultimodalTurn{std::move(text), std::move(firstImage), std::move(local)};
}

}  // namespace services
