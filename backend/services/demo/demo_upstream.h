#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/platform/result.h"

namespace services::demo {

// One file of a multipart request body.
struct DemoFile {
  std::string field;
  std::string filename;
  std::string content_type;
  size_t size = 0;
};

// A request to the demo upstream, already taken apart by the web layer.
struct DemoRequest {
  std::string path;                           // "/v1/images/generations"
  std::string param;                          // the route's one parameter, when it has one
  std::string authorization;                  // the Authorization header as sent
  nlohmann::json json;                        // the body as JSON; null when it is not JSON
  std::map<std::string, std::string> fields;  // plain multipart fields, first value each
  std::vector<DemoFile> files;                // multipart file parts, in order
};

// What the demo upstream answers, as a plan the web layer carries out:
// wait `delay` (cut short when the client goes away), then send the body, or
// the server-sent `events` one after another `event_interval` apart.
struct DemoAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Used instead of `body` when set: a large body that every answer with the
  // same picture shares, so a burst of them neither copies nor keeps it once
  // per answer.
  std::shared_ptr<const std::string> shared_body;
  bool streamed = false;
  std::vector<std::string> events;  // each becomes "data: <event>\n\n"
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds event_interval{0};

  std::string_view Body() const { return shared_body ? *shared_body : body; }

  static DemoAnswer Json(int status, const nlohmann::json& value);
  // The upstream's error shape: {"error": {"message", "type", "code"}}.
  static DemoAnswer Failure(int status, std::string_view message, std::string_view type,
                            std::string_view code);
};

struct DemoSettings {
  // "http://127.0.0.1:<port>": where pictures answered by address are fetched.
  std::string self_url;
  // How long an ordinary answer takes, so the pages' waiting states show.
  std::chrono::milliseconds latency{1500};
  // How long a "#slow" prompt waits before its answer.
  std::chrono::milliseconds slow{30000};
  // The wall clock a video's progress is measured on; tests set it.
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
};

// The short MP4 every finished demo video delivers, built into the program.
std::string_view DemoClipMP4();

namespace detail {
struct VideoID;
}  // namespace detail

// Words in a prompt that steer the demo's answer.
inline constexpr std::string_view kBusyWord = "#busy";  // 503 twice, then the picture
inline constexpr std::string_view kFailWord = "#fail";  // a permanent 400
inline constexpr std::string_view kSlowWord = "#slow";  // the answer comes after `slow`

// An offline stand-in for the OpenAI-compatible upstream and the media upload
// service: it refuses what the real one refuses (no key, unknown model) in
// the same error shape, answers image requests with pictures drawn from the
// prompt, the assistant's text models with a short answer quoting the
// question, and video tasks with a short clip after a few polls. Thread-safe.
class DemoUpstream {
 public:
  explicit DemoUpstream(DemoSettings settings);

  DemoAnswer ImageGenerations(const DemoRequest& request);
  DemoAnswer ImageEdits(const DemoRequest& request);
  DemoAnswer ChatCompletions(const DemoRequest& request);
  DemoAnswer Responses(const DemoRequest& request);
  DemoAnswer Models(const DemoRequest& request);
  DemoAnswer Upload(const DemoRequest& request);
  // The asynchronous video API: create a task, report it ("queued", then
  // "running", then "completed", each stage a few latencies long), and
  // deliver the finished clip. `param` is the task id for the last two.
  DemoAnswer VideoCreate(const DemoRequest& request);
  DemoAnswer VideoStatus(const DemoRequest& request);
  DemoAnswer VideoContent(const DemoRequest& request);
  // A picture handed out by address earlier; `param` is its name.
  DemoAnswer File(const DemoRequest& request);

  // The model identifiers it serves, in list order.
  const std::vector<std::string>& ModelIDs() const { return model_ids_; }
  bool KnowsModel(std::string_view model) const;

  // Pictures kept for answers by address; older ones are dropped.
  static constexpr size_t kKeptFiles = 32;
  // A video waits in the queue for one latency and renders for this many
  // more; a "#slow" one renders for the slow time instead.
  static constexpr int kVideoRenderLatencies = 3;

 private:
  struct Picture {
    std::string prompt;
    int width = 1024;
    int height = 1024;
  };
  // Key, model and magic-word checks shared by every image route; an answer
  // when the request is refused or steered.
  std::optional<DemoAnswer> refuse(const DemoRequest& request, std::string_view model,
                                   std::string_view prompt);
  // A "#slow" prompt's answer waits the slow time first.
  DemoAnswer slowed(DemoAnswer answer, std::string_view prompt) const;
  // The picture as b64_json, or as an address under /v1/files when `by_url`.
  DemoAnswer pictureAnswer(const Picture& picture, bool by_url);
  std::optional<std::string> render(const Picture& picture, DemoAnswer* failure);
  std::string keep(std::string png);

  // Pictures drawn lately, by size and prompt. The same ones give the same
  // picture, so a burst of tasks with one prompt draws it once instead of
  // each answer spending the CPU that the server under test needs.
  struct DrawnPicture {
    std::string png;
    // The whole answer that carries the PNG inline in Base64.
    std::shared_ptr<const std::string> inline_answer;
  };
  using DrawnFuture = std::shared_future<platform::Result<DrawnPicture>>;
  struct Drawn {
    std::string key;
    DrawnFuture picture;
  };
  DrawnFuture draw(const Picture& picture);
  static constexpr size_t kDrawnPictures = 8;
  std::mutex drawn_mutex_;
  std::deque<Drawn> drawn_;
  // A text model's answer to a chat body (plain, or streamed in pieces) or,
  // with `responses`, to a responses body.
  DemoAnswer textAnswer(const DemoRequest& request, const std::string& model, bool responses);
  // How many status requests of a "#busy" video came before this one.
  uint64_t busyPolls(const std::string& id);
  // Where a video stands now: its status word and progress.
  std::pair<std::string, int> videoStage(const detail::VideoID& id) const;

  DemoSettings settings_;
  std::vector<std::string> model_ids_;
  std::set<std::string, std::less<>> models_;

  std::mutex mutex_;
  std::map<std::string, uint64_t, std::less<>> busy_seen_;   // prompt -> requests seen
  std::map<std::string, uint64_t, std::less<>> busy_polls_;  // video id -> polls seen
  std::set<std::string, std::less<>> video_models_;
  std::set<std::string, std::less<>> text_models_;
  std::deque<std::pair<std::string, std::string>> files_;  // name -> PNG bytes
  uint64_t next_file_ = 1;
};

namespace detail {

// The prompt of a chat-completions body: the text parts of its last user
// message. Walks a bounded, fixed depth; never recursive.
std::string ChatPrompt(const nlohmann::json& body);
// The prompt of a responses body: its `input` text or the input_text parts.
std::string ResponsesPrompt(const nlohmann::json& body);
// "1536x864" -> {1536, 864}; nothing when it is not two positive numbers.
std::optional<std::pair<int, int>> ParseSize(std::string_view size);

// The user's own question inside an assistant prompt: the line after
// "当前用户输入：" when the prompt carries the conversation's frame, else the
// whole prompt; trimmed and cut to `max_chars` characters (with "…").
std::string QuestionOf(std::string_view prompt, size_t max_chars = 60);

// A demo video task id carries what its progress depends on, so a status
// request answers the same after the demo restarted: the creation time in
// milliseconds since the epoch, a sequence number, and whether it is slow.
struct VideoID {
  int64_t created_ms = 0;
  uint64_t sequence = 0;
  bool slow = false;
};
std::string FormatVideoID(const VideoID& id);
// Nothing unless `text` is exactly what FormatVideoID writes.
std::optional<VideoID> ParseVideoID(std::string_view text);

}  // namespace detail

}  // namespace services::demo
