/*
 * Runs a video generation from request to saved file. Reference media are uploaded first and
 * replaced by their URLs, then the payload is posted and the task polled until the upstream names
 * an address or fails. The finished address goes through the download code, which chooses headers
 * and retries by the kind of URL, and the bytes reach a pending file that is committed only after
 * a complete download. A resumed run enters at the polling stage. Apart from the hooks, the stages
 * share no state; each receives the headers, base URL and timeout as arguments.
 */
#include "backend/services/video/video.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>

#include "backend/platform/file_paths.h"
#include "backend/platform/limits.h"
#include "backend/platform/local_time.h"
#include "backend/platform/pending_file.h"
#include "backend/platform/strings.h"
#include "backend/services/catalog/canvas_video.h"
#include "backend/services/upstream/media_upload.h"
#include "backend/services/upstream/same_server.h"
#include "backend/services/video/video_answers.h"
#include "backend/services/video/video_payload.h"

namespace services {

using nlohmann::json;

namespace {

constexpr std::chrono::minutes kDefaultRunTimeout{30};
constexpr std::chrono::minutes kDefaultDownloadTimeout{15};
// Counts rounds, not requests: a round tries each header variant, so two variants can mean 40
// GETs.
constexpr int kDownloadAttempts = 20;
constexpr int kProgressCeiling = 85;
constexpr size_t kErrorBodyLimit = 64 * 1024;
constexpr const char* kUserAgent = "Mozilla/5.0 Nivora-Workbench/1.0";
constexpr const char* kSaveFailed = "视频已生成，保存失败: ";

std::chrono::milliseconds runTimeout(int64_t seconds) {
  // A request without a positive timeout gets the 30-minute default instead of expiring at once.
  if (seconds <= 0) return kDefaultRunTimeout;
  return platform::TimeoutFromSeconds(seconds);
}

void report(const VideoRunHooks& hooks, const std::string& message, int percent) {
  if (hooks.onProgress) hooks.onProgress(message, percent);
}

std::string headerValue(const HeaderList& headers, std::string_view name) {
  // Header names are compared without regard to case and the first match wins; a missing header
  // reads as "".
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return "";
}

VideoJSONAnswer readAnswer(const platform::Result<HTTPResponse>& sent) {
  VideoJSONAnswer answer;
  if (!sent.ok()) {
    answer.error = sent.error();
    return answer;
  }
  answer.status = sent->status;
  answer.result = VideoAnswerObject(sent->body);
  // A body that broke off keeps its status and whatever was parsed but also sets the error, so
  // callers have to test the error before they trust the result.
  if (sent->body_error) answer.error = sent->body_error;
  return answer;
}

// One GET of a download: the body goes into the sink when the status is 200,
// else it is kept (bounded) for the error text.
struct Fetched {
  std::optional<platform::Error> transport;  // no answer at all
  int status = 0;
  std::optional<platform::Error> read;  // the body broke off
  std::optional<platform::Error> sink;  // the sink refused the bytes
  std::string body;                     // of an answer other than 200
  // Status 200 alone is not enough, since the body may have broken off or the sink may have
  // refused it after the head arrived.
  bool delivered() const { return !transport && !read && !sink && status == 200; }
};

// Performs one GET and sorts the outcome into the fields of Fetched without deciding on a retry;
// that is left to the callers. The hooks write to the local result by reference while the request
// runs.
Fetched fetchInto(const HTTPClient& client, const std::string& url, const HeaderList& headers,
                  const VideoSink& sink, const platform::CancelToken& cancel) {
  Fetched fetched;
  HTTPRequest request;
  request.url = url;
  for (const auto& [name, value] : headers) {
    // Headers with a blank value are dropped rather than sent empty.
    if (!platform::TrimSpace(value).empty()) request.headers.emplace_back(name, value);
  }
  request.cancel = cancel;
  request.on_head = [&](const HTTPResponse& head) {
    // The status is stored here already because the body hook needs it to choose between the sink
    // and the error text, before the client has returned.
    fetched.status = head.status;
    if (head.status != 200) return true;
    // An earlier try may have written part of the video before it broke off. Restarting ahead of
    // the first byte keeps those bytes from ending up in front of this answer's.
    if (auto restarted = sink.restart(); !restarted.ok()) {
      fetched.sink = restarted.error();
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    if (fetched.status != 200) {
      // The inner minimum keeps the unsigned subtraction from wrapping. With 65,000 bytes held,
      // 536 remain of 65,536, so a 1,000-byte chunk adds 536 and later chunks add nothing.
      size_t room = kErrorBodyLimit - std::min(kErrorBodyLimit, fetched.body.size());
      fetched.body.append(chunk.substr(0, room));
      return true;
    }
    if (auto written = sink.write(chunk); !written.ok()) {
      // The sink's error is kept apart from transport and read errors so that callers can tell a
      // local failure from a network one.
      fetched.sink = written.error();
      return false;
    }
    return true;
  };
  auto sent = client.Do(request);
  if (!sent.ok()) {
    fetched.transport = sent.error();
    return fetched;
  }
  fetched.status = sent->status;
  if (sent->body_error) fetched.read = sent->body_error;
  return fetched;
}

platform::Error httpFailure(const Fetched& fetched) {
  return platform::Error{
      fmt::format("HTTP {} {}", fetched.status, platform::TrimSpace(fetched.body))};
}

// A fetch of a plain address: a failure of any kind ends it.
std::optional<platform::Status> plainOutcome(const Fetched& fetched) {
  // The sink comes first because its refusal is the root cause even if the stopped transfer also
  // reports an error.
  if (fetched.sink) return platform::Status(*fetched.sink);
  if (fetched.transport) return platform::Status(*fetched.transport);
  if (fetched.read) return platform::Status(*fetched.read);
  if (fetched.status == 200) return platform::Ok();
  // An empty result means a complete answer with a status other than 200, the one case in which
  // the caller may try again or report the body.
  return std::nullopt;
}

// Fetches the upstream's own content address, which may not be ready yet. Each round tries the
// header variants in order, and only a delivered body, a sink failure or a cancellation ends the
// rounds early.
platform::Status downloadContent(const HTTPClient& client, const std::string& url,
                                 const HeaderList& headers, std::string_view apiBase,
                                 const VideoSink& sink, const VideoTimings& timings,
                                 const platform::CancelToken& cancel) {
  const std::string auth = platform::TrimSpace(headerValue(headers, "Authorization"));
  std::string key = auth;
  // "Bearer abc" yields "abc" for the X-API-Key header; a value without that prefix is used whole.
  if (auth.size() > 6 && auth.starts_with("Bearer ")) key = auth.substr(7);
  key = platform::TrimSpace(key);

  std::vector<HeaderList> variants;
  // The key is only sent to the server the API itself runs on. An address elsewhere gets the user
  // agent alone.
  if (auth.empty() || !SameServer(url, apiBase)) {
    variants.push_back({{"User-Agent", kUserAgent}});
  } else {
    variants.push_back({{"User-Agent", kUserAgent}, {"Authorization", auth}});
    variants.push_back({{"User-Agent", kUserAgent}, {"Authorization", auth}, {"X-API-Key", key}});
  }

  // Zero stands for "no answer so far" and decides the wording of the final error.
  int last_status = 0;
  std::string last_text;
  for (int attempt = 0; attempt < kDownloadAttempts; ++attempt) {
    bool not_ready = false;
    for (const auto& variant : variants) {
      Fetched fetched = fetchInto(client, url, variant, sink, cancel);
      // A sink failure is local, so asking the upstream again would not help.
      if (fetched.sink) return *fetched.sink;
      if (fetched.delivered()) return platform::Ok();
      // Checked after a failed fetch so that a cancelled run ends here instead of being taken for
      // a network error and retried.
      if (cancel.Cancelled()) return platform::Error{"context canceled"};
      if (fetched.transport) {
        last_text = fetched.transport->message;
      } else if (fetched.read) {
        last_status = fetched.status;
        last_text = fetched.read->message;
      } else {
        last_status = fetched.status;
        last_text = platform::TrimSpace(fetched.body);
        const std::string lowered = platform::ToLower(fetched.body);
        // Only a 400 whose text says the task is unfinished counts as not ready. One such answer
        // from any variant is enough to select the other pause for this round.
        if (fetched.status == 400 &&
            (lowered.find("task is not completed yet") != std::string::npos ||
             lowered.find("not_start") != std::string::npos)) {
          not_ready = true;
        }
      }
    }
    std::this_thread::sleep_for(not_ready ? timings.download_not_ready_pause
                                          : timings.download_pause);
  }
  // Some answer arrived if the status is set, so the message can quote it; otherwise only the last
  // transport error is known.
  if (last_status == 0) {
    return platform::Error{
        fmt::format("download video failed: {}", platform::TrimSpace(last_text))};
  }
  return platform::Error{fmt::format("download video failed: HTTP {} {}", last_status,
                                     platform::TrimSpace(last_text))};
}

// The end of a run once the upstream named the finished video: keep its
// address, and save it when the request has an output folder.
VideoGenResult finishRun(const VideoGenRequest& req, const std::string& address,
                         const HeaderList& headers, const std::string& base,
                         std::chrono::milliseconds timeout, const VideoTimings& timings) {
  VideoGenResult result;
  result.VideoURL = address;
  if (req.OutputDir.empty()) return result;
  auto saved =
      saveVideo(address, req.OutputDir, req.TaskID, headers, req.ProxyURL, timeout, base, timings);
  if (!saved.ok()) {
    // The address stays in the result next to the error, so a video that was generated but not
    // saved can still be reached.
    result.Error = kSaveFailed + saved.message();
    return result;
  }
  // This is the bare file name returned by saveVideo, without the output folder.
  result.LocalPath = *saved;
  return result;
}

}  // namespace

std::string VideoAPIBase(std::string_view baseURL) {
  std::string base = imageV1BaseURL(baseURL);
  // The request paths add their own "/v1/videos", so a trailing "/v1" is cut off to keep it from
  // appearing twice.
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}

HeaderList VideoRequestHeaders(const std::string& apiKey) {
  return {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey}};
}

VideoJSONAnswer postVideoJSON(const std::string& url, const HeaderList& headers,
                              const std::string& proxyURL, const json& payload,
                              std::chrono::milliseconds timeout) {
  HTTPClient client = NewHTTPClient(timeout, proxyURL);
  return readAnswer(client.Post(url, headers, payload.dump()));
}

VideoJSONAnswer getVideoJSON(const std::string& url, const HeaderList& headers,
                             const std::string& proxyURL, std::chrono::milliseconds timeout) {
  HeaderList sent;
  for (const auto& header : headers) {
    // A GET has no body to describe, so the JSON content type from the shared headers is left out.
    if (!boost::beast::iequals(header.first, "Content-Type")) sent.push_back(header);
  }
  HTTPClient client = NewHTTPClient(timeout, proxyURL);
  return readAnswer(client.Get(url, sent));
}

// Posts the job and returns a finished address, either straight from the first answer or through
// pollVideoTask. The timeout covers only the polling; the post has its own request timeout.
platform::Result<std::string> createAndPollVideo(const std::string& baseURL,
                                                 const HeaderList& headers,
                                                 const std::string& proxyURL, const json& payload,
                                                 std::chrono::milliseconds timeout,
                                                 const VideoRunHooks& hooks) {
  VideoJSONAnswer answer = postVideoJSON(baseURL + "/v1/videos", headers, proxyURL, payload,
                                         hooks.timings.request_timeout);
  if (answer.error) return platform::Error{"request failed: " + answer.error->message};
  if (answer.status < 200 || answer.status > 299) {
    return platform::Error{videoAPIError(answer.result, answer.status)};
  }
  const VideoTaskState state = classifyVideoTaskStatus(answer.result);
  // A 2xx answer can still describe a failed task, so the state is examined before any address or
  // id is used.
  if (state.kind == "failure") return platform::Error{videoAPIError(answer.result, answer.status)};
  std::string address = findVideoURL(answer.result, baseURL);
  // An address counts only when the state is unknown or a success. With any other state it is
  // ignored and the task is polled.
  if (!address.empty() && (state.kind.empty() || state.kind == "success")) return address;
  const std::string id = videoTaskID(answer.result);
  if (id.empty()) return platform::Error{"video task id missing"};
  // Reported before the first poll so that the caller has the id ResumeCanvasVideo needs, even if
  // polling is interrupted.
  if (hooks.onSubmitted) hooks.onSubmitted(id);
  report(hooks, "submitted", 12);
  return pollVideoTask(baseURL, id, headers, proxyURL, timeout, hooks);
}

// Asks for the task's status until it yields an address, a definite failure or the deadline.
// Request errors and transient answers do not end the loop, so the deadline is what bounds them.
platform::Result<std::string> pollVideoTask(const std::string& baseURL, const std::string& taskID,
                                            const HeaderList& headers, const std::string& proxyURL,
                                            std::chrono::milliseconds timeout,
                                            const VideoRunHooks& hooks) {
  // A steady clock keeps changes to the system time from stretching or cutting the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string statusURL = baseURL + "/v1/videos/" + taskID;
  const std::string contentURL = normalizeVideoURL("/v1/videos/" + taskID + "/content", baseURL);
  int progress = 15;
  // The upstream is asked at least once, however little time is left.
  for (bool first = true;; first = false) {
    if (!first && std::chrono::steady_clock::now() > deadline) {
      return platform::Error{"video generation timed out"};
    }
    VideoJSONAnswer answer =
        getVideoJSON(statusURL, headers, proxyURL, hooks.timings.request_timeout);
    if (answer.error) {
      // Unanswered or unreadable: simply asked again.
    } else if (answer.status >= 200 && answer.status <= 299) {
      const VideoTaskState state = classifyVideoTaskStatus(answer.result);
      std::string address = findVideoURL(answer.result, baseURL);
      if (!address.empty() && (state.kind.empty() || state.kind == "success")) return address;
      // Success without an address falls back to the task's content path, which DownloadVideoData
      // recognizes by "/v1/videos/".
      if (state.kind == "success") return contentURL;
      if (state.kind == "failure") {
        return platform::Error{videoAPIError(answer.result, answer.status)};
      }
      // The limit is tested before the step is added: 84 still passes, so the last value reported
      // is 87, and later polls report nothing.
      if (progress < kProgressCeiling) {
        progress += 3;
        report(hooks, "generating", progress);
      }
    } else if (answer.status != 429 && answer.status < 500 &&
               !isTransientVideoPollError(answer.result)) {
      return platform::Error{videoAPIError(answer.result, answer.status)};
    }
    // A pause past the deadline would only end the run later.
    const auto left = deadline - std::chrono::steady_clock::now();
    // With 2 s left and a 5 s interval the pause is 2 s; once the deadline has passed it is zero.
    // The interval must not be negative, because clamp requires its upper bound to be no lower
    // than its lower one.
    std::this_thread::sleep_for(std::clamp<std::chrono::steady_clock::duration>(
        left, std::chrono::steady_clock::duration::zero(), hooks.timings.poll_interval));
  }
}

// Chooses among three routes: signed storage gets one bare request, the upstream's content path
// gets the retry rounds, and other addresses get one request with headers and, if refused, one
// without.
platform::Status DownloadVideoData(std::string_view videoURL, const HeaderList& headers,
                                   std::string_view proxyURL, std::chrono::milliseconds timeout,
                                   std::string_view apiBase, const VideoSink& sink,
                                   const VideoTimings& timings,
                                   const platform::CancelToken& cancel) {
  const std::string url = platform::TrimSpace(videoURL);
  if (url.empty()) return platform::Error{"video URL is empty"};
  // These are substring tests on the whole URL, case-sensitive and not limited to the host. A
  // match takes precedence over the content path below.
  const bool signedStorage = url.find("amazonaws.com") != std::string::npos ||
                             url.find("aliyuncs.com") != std::string::npos ||
                             url.find("aliyun.com") != std::string::npos ||
                             url.find("X-Amz-Signature") != std::string::npos;
  const bool content = url.find("/v1/videos/") != std::string::npos;
  HTTPClient client =
      NewHTTPClient(timeout.count() > 0 ? timeout : kDefaultDownloadTimeout, proxyURL);

  if (content && !signedStorage) {
    return downloadContent(client, url, headers, apiBase, sink, timings, cancel);
  }

  HeaderList first;
  if (!signedStorage) {
    first.emplace_back("User-Agent", kUserAgent);
    const std::string auth = platform::TrimSpace(headerValue(headers, "Authorization"));
    // As with content downloads, the key goes along only if the address is on the API's server.
    if (!auth.empty() && SameServer(url, apiBase)) first.emplace_back("Authorization", auth);
  }
  Fetched fetched = fetchInto(client, url, first, sink, cancel);
  // Continues only after a complete answer other than 200. Network and sink failures return here
  // without a second request.
  if (auto outcome = plainOutcome(fetched)) return *outcome;
  if (signedStorage) return httpFailure(fetched);
  // Some hosts may refuse the extra headers, so a 403 to the first request can still become a 200
  // here.
  fetched = fetchInto(client, url, {}, sink, cancel);
  if (auto outcome = plainOutcome(fetched)) return *outcome;
  return httpFailure(fetched);
}

platform::Result<std::string> saveVideo(std::string_view videoURL, const std::string& outputDir,
                                        uint64_t taskID, const HeaderList& headers,
                                        std::string_view proxyURL,
                                        std::chrono::milliseconds timeout, std::string_view apiBase,
                                        const VideoTimings& timings) {
  std::error_code ec;
  // True only if a folder was newly created, so the mode of an existing folder is left alone.
  if (std::filesystem::create_directories(outputDir, ec)) {
    ::chmod(outputDir.c_str(), 0755);
  }
  if (ec) return platform::Error{fmt::format("mkdir {}: {}", outputDir, ec.message())};
  // The local time stamp separates saves of the same task made at different times.
  const std::string name = fmt::format(
      "video_{}_{}.mp4", taskID,
      platform::FormatLocalTime(std::time(nullptr), platform::LocalTimeFormat::kFileStamp));
  platform::PendingFile file;
  if (auto opened = file.Open(platform::JoinPath(outputDir, name)); !opened.ok()) {
    return opened.error();
  }
  // Both callbacks hold the file by reference, so the sink must not outlive it. Restart lets a
  // retried download begin the file again.
  VideoSink sink{
      .restart = [&file] { return file.Restart(); },
      .write = [&file](std::string_view data) { return file.Write(data); },
  };
  if (auto downloaded =
          DownloadVideoData(videoURL, headers, proxyURL, timeout, apiBase, sink, timings);
      !downloaded.ok()) {
    return downloaded.error();
  }
  // Reached only after the whole body was delivered; the earlier returns leave the file
  // uncommitted.
  if (auto committed = file.Commit(); !committed.ok()) return committed.error();
  return name;
}

// Takes the request by value because normalizing and uploading rewrite it. Steps run in order and
// the first failure becomes the result's error, so nothing is submitted unless every reference was
// uploaded.
VideoGenResult generateCanvasVideo(VideoGenRequest req, const VideoRunHooks& hooks) {
  if (auto normalized = NormalizeCanvasVideoRequest(&req); !normalized.ok()) {
    return {.Error = normalized.message()};
  }
  // Each upload request, the polling and the download get this full limit separately, so a run can
  // last longer than one timeout.
  const std::chrono::milliseconds timeout = runTimeout(req.Timeout);
  report(hooks, "上传参考素材", 5);

  auto uploadList = [&](std::vector<std::string>& list, const char* kind) -> platform::Status {
    auto urls = uploadReferenceListContext(
        platform::CancelToken(), list,
        {.kind = kind, .api_key = req.APIKey, .proxy_url = req.ProxyURL, .timeout = timeout});
    if (!urls.ok()) return urls.error();
    // The list is replaced only on success, its inputs giving way to public URLs.
    list = std::move(urls).value();
    return platform::Ok();
  };
  if (auto done = uploadList(req.RefImagesB64, "image"); !done.ok())
    return {.Error = done.message()};
  if (auto done = uploadList(req.RefVideos, "video"); !done.ok()) return {.Error = done.message()};
  if (auto done = uploadList(req.RefAudios, "audio"); !done.ok()) return {.Error = done.message()};
  for (std::string* frame : {&req.FirstFrameB64, &req.LastFrameB64}) {
    if (frame->empty()) continue;
    // A single frame is wrapped in a list so that it takes the same upload path as the other
    // images.
    std::vector<std::string> one{*frame};
    if (auto done = uploadList(one, "image"); !done.ok()) return {.Error = done.message()};
    // A frame of blanks uploads nothing and counts as missing from here on.
    *frame = one.empty() ? std::string() : one.front();
  }

  // Has to follow the uploads, since the payload is built from the request whose media fields now
  // hold URLs.
  auto payload = buildCanvasVideoPayload(req);
  if (!payload.ok()) return {.Error = payload.message()};
  const HeaderList headers = VideoRequestHeaders(req.APIKey);
  const std::string base = VideoAPIBase(req.BaseURL);
  auto address = createAndPollVideo(base, headers, req.ProxyURL, *payload, timeout, hooks);
  if (!address.ok()) return {.Error = address.message()};
  return finishRun(req, *address, headers, base, timeout, hooks.timings);
}

VideoGenResult GenerateVideo(VideoGenRequest req, const VideoRunHooks& hooks) {
  return generateCanvasVideo(std::move(req), hooks);
}

VideoGenResult GenerateVideo(VideoGenRequest req, const VideoProgress& onProgress) {
  // Only the progress hook is set; the other hooks and the timings keep their defaults.
  return generateCanvasVideo(std::move(req), VideoRunHooks{.onProgress = onProgress});
}

// Picks up a task that was already submitted, so nothing is normalized, uploaded or posted again.
// The id must be the one given to onSubmitted.
VideoGenResult ResumeCanvasVideo(const VideoGenRequest& req, const std::string& upstreamTaskID,
                                 std::chrono::milliseconds remaining, const VideoRunHooks& hooks) {
  const HeaderList headers = VideoRequestHeaders(req.APIKey);
  const std::string base = VideoAPIBase(req.BaseURL);
  // The upstream may have finished while we were down: the poll asks at
  // least once even when no time is left.
  auto address = pollVideoTask(base, upstreamTaskID, headers, req.ProxyURL, remaining, hooks);
  if (!address.ok()) return {.Error = address.message()};
  // Saving gets the request's own timeout rather than the remaining time, which may be used up by
  // now.
  return finishRun(req, *address, headers, base, runTimeout(req.Timeout), hooks.timings);
}

}  // namespace services
