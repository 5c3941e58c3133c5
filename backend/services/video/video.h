#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "backend/platform/cancel.h"
#include "backend/platform/result.h"
#include "backend/services/catalog/video_request.h"
#include "backend/services/upstream/http_client.h"

namespace services {

// The outcome of one video generation.
struct VideoGenResult {
  std::string LocalPath;  // file name of the saved video in the request's OutputDir, or ""
  std::string VideoURL;   // the finished video's address; "" when generation failed
  std::string Error;      // "" on full success; otherwise the text the user sees
};

// Progress of a run: a short message and a percentage.
using VideoProgress = std::function<void(const std::string& message, int percent)>;

// The pauses and request limits of a run. Tests shorten them.
struct VideoTimings {
  std::chrono::milliseconds poll_interval{5000};
  // Between download attempts of a content address: after one whose video
  // was not ready yet, and after any other.
  std::chrono::milliseconds download_not_ready_pause{3000};
  std::chrono::milliseconds download_pause{2000};
  // Each create and status request.
  std::chrono::milliseconds request_timeout{60000};
};

// What a run reports besides its result.
struct VideoRunHooks {
  VideoProgress onProgress;
  // Called once the upstream accepted a task that must be polled, with its
  // id, before the first status request.
  std::function<void(const std::string& upstreamTaskID)> onSubmitted;
  VideoTimings timings;
};

// One video from request to saved file: normalize, upload the references and
// frames, build the payload, create the upstream task, poll it, download and
// save. Never fails other than through the result's `Error`; a video that was
// generated but not saved keeps its address.
VideoGenResult GenerateVideo(VideoGenRequest req, const VideoProgress& onProgress = {});
VideoGenResult GenerateVideo(VideoGenRequest req, const VideoRunHooks& hooks);
VideoGenResult generateCanvasVideo(VideoGenRequest req, const VideoRunHooks& hooks);

// Picks up a task the upstream already accepted (after a restart): polls
// `upstreamTaskID` for what remains of the run's time (at least one status
// request), then downloads and saves as a fresh run would.
VideoGenResult ResumeCanvasVideo(const VideoGenRequest& req, const std::string& upstreamTaskID,
                                 std::chrono::milliseconds remaining, const VideoRunHooks& hooks);

// The upstream's root for video calls: the versioned API base without its
// final "/v1".
std::string VideoAPIBase(std::string_view baseURL);

// The headers of a run: JSON content and the bearer key as stored.
HeaderList VideoRequestHeaders(const std::string& apiKey);

// An answer of the video API: the body as an object ({"raw": text} when it is
// not one) and the status; `error` is set when no answer arrived or its body
// could not be read.
struct VideoJSONAnswer {
  nlohmann::json result = nlohmann::json::object();
  int status = 0;
  std::optional<platform::Error> error;
};
VideoJSONAnswer postVideoJSON(const std::string& url, const HeaderList& headers,
                              const std::string& proxyURL, const nlohmann::json& payload,
                              std::chrono::milliseconds timeout);
// Sends the headers without "Content-Type".
VideoJSONAnswer getVideoJSON(const std::string& url, const HeaderList& headers,
                             const std::string& proxyURL, std::chrono::milliseconds timeout);

// Creates the task and returns the finished video's address: at once when
// the create answer already holds one, else by polling.
platform::Result<std::string> createAndPollVideo(
    const std::string& baseURL, const HeaderList& headers, const std::string& proxyURL,
    const nlohmann::json& payload, std::chrono::milliseconds timeout, const VideoRunHooks& hooks);
// Asks for the task's state every poll interval until it succeeds, fails for
// good or `timeout` has passed; unanswered, throttled, server-side and
// not-yet-known answers are repeated silently.
platform::Result<std::string> pollVideoTask(const std::string& baseURL, const std::string& taskID,
                                            const HeaderList& headers, const std::string& proxyURL,
                                            std::chrono::milliseconds timeout,
                                            const VideoRunHooks& hooks);

// Where a download goes. `restart` is called before the body of every
// successful answer, so each attempt starts the file afresh; a sink that
// cannot start again (an archive entry already written to) fails it.
struct VideoSink {
  std::function<platform::Status()> restart;
  std::function<platform::Status(std::string_view data)> write;
};

// Downloads a finished video into `sink`. Credentials (the "Authorization"
// of `headers`) only go to the API base's own scheme, host and port, and
// never to signed storage. Upstream content addresses are tried up to 20
// times, with and without an extra "X-API-Key".
platform::Status DownloadVideoData(std::string_view videoURL, const HeaderList& headers,
                                   std::string_view proxyURL, std::chrono::milliseconds timeout,
                                   std::string_view apiBase, const VideoSink& sink,
                                   const VideoTimings& timings = {},
                                   const platform::CancelToken& cancel = {});

// Downloads the video into "video_<task>_<YYYYMMDD_HHMMSS>.mp4" in
// `outputDir`, through a temporary file that is renamed into place only when
// complete; returns the file name.
platform::Result<std::string> saveVideo(std::string_view videoURL, const std::string& outputDir,
                                        uint64_t taskID, const HeaderList& headers,
                                        std::string_view proxyURL,
                                        std::chrono::milliseconds timeout, std::string_view apiBase,
                                        const VideoTimings& timings = {});

}  // namespace services
