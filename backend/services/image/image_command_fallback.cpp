/*
 * Sends an image generation request by running PowerShell and, if that yields no usable answer,
 * curl, then turns what the tool printed into an HTTP status and a JSON object. Both routes write
 * the request body to a private temporary file, run the tool through the runner in CommandTools,
 * and hand its output to parseMarked, which cuts it at a status marker. The temporary files belong
 * to TempFile objects local to each sender, so these must stay in scope until Run has returned;
 * leaving the function then removes the files. Failures travel as error values with the tool's own
 * text in them.
 */
#include "backend/services/image/image_command_fallback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "backend/platform/json.h"
#include "backend/platform/limits.h"
#include "backend/platform/strings.h"
#include "backend/services/upstream/http_client.h"

namespace services {
namespace {

namespace fs = std::filesystem;

// The same text is written by the end of the PowerShell script and by curl's -w option below; all
// three must change together, or parseMarked finds no status.
constexpr std::string_view kStatusMarker = "\n__HTTP_STATUS__:";
// Stands in for a request timeout of zero or less.
constexpr auto kDefaultTimeout = std::chrono::seconds(600);
// Added on top of the request timeout, so that the tool can report its own timeout before the
// process is ended from outside: 600 s gives a process limit of 610 s.
constexpr auto kProcessGrace = std::chrono::seconds(10);
// Used by the PowerShell route only; the curl route sends a User-Agent from the request's headers
// or leaves curl to its own.
constexpr const char* kDefaultUserAgent = "Mozilla/5.0 Nivora-Workbench/1.0";
constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// Sends the payload named by NIVORA_BODY to NIVORA_URL and prints the answer
// followed by the status marker; exits with 1 when no HTTP answer came.
constexpr const char* kPowerShellScript = R"PS(
$ErrorActionPreference = 'Stop'
$utf8 = New-Object System.Text.UTF8Encoding($false)
[Console]::OutputEncoding = $utf8
$OutputEncoding = $utf8
$headers = @{ 'Accept' = 'application/json' }
$auth = $env:NIVORA_AUTH
if ($auth -and $auth -ne 'Bearer ') { $headers['Authorization'] = $auth }
$body = [System.IO.File]::ReadAllText($env:NIVORA_BODY, $utf8)
$request = @{
  Uri = $env:NIVORA_URL
  Method = 'Post'
  Headers = $headers
  ContentType = 'application/json'
  UserAgent = $env:NIVORA_UA
  Body = $utf8.GetBytes($body)
  UseBasicParsing = $true
  TimeoutSec = [int]$env:NIVORA_TIMEOUT
}
if ($env:NIVORA_PROXY) { $request['Proxy'] = $env:NIVORA_PROXY }
$status = 0
$content = ''
try {
  $response = Invoke-WebRequest @request
  $status = [int]$response.StatusCode
  $content = $response.Content
} catch {
  $content = $_.Exception.Message
  $failed = $_.Exception.Response
  if ($failed) {
    $status = [int]$failed.StatusCode
    if ($_.ErrorDetails -and $_.ErrorDetails.Message) {
      $content = $_.ErrorDetails.Message
    } else {
      try {
        $reader = New-Object System.IO.StreamReader($failed.GetResponseStream(), $utf8)
        $content = $reader.ReadToEnd()
        $reader.Close()
      } catch { }
    }
  }
}
if ($content -is [byte[]]) { $content = $utf8.GetString($content) }
[Console]::Out.Write($content)
[Console]::Out.Write("`n__HTTP_STATUS__:" + $status)
[Console]::Out.Flush()
if ($status -eq 0) { exit 1 }
)PS";

std::string errnoText(int err) { return std::strerror(err); }

std::chrono::milliseconds effectiveTimeout(std::chrono::milliseconds timeout) {
  return timeout.count() > 0 ? timeout : std::chrono::milliseconds(kDefaultTimeout);
}

// Creates the folder and its missing parents with mode 0755.
platform::Status makeDirectories(const fs::path& dir) {
  // Grows the path one component at a time: "outputs/_tmp" makes "outputs", then "outputs/_tmp".
  // EEXIST is accepted, so existing folders and ones made meanwhile by another request do no harm.
  fs::path built;
  for (const fs::path& part : dir) {
    built /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
      return platform::Error{fmt::format("mkdir {}: {}", built.string(), errnoText(errno))};
    }
  }
  // mkdir also reports EEXIST when a plain file has the name, so only this check tells a usable
  // folder from a file in the way.
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return platform::Error{fmt::format("mkdir {}: {}", dir.string(), errnoText(ENOTDIR))};
  }
  return platform::Ok();
}

// Two draws of at least eight hex digits each. Uniqueness does not rest on this alone:
// createTempFile opens with O_EXCL and draws again on a clash.
std::string randomToken() {
  std::random_device device;
  return fmt::format("{:08x}{:08x}", device(), device());
}

// Creates `prefix` + random + `suffix` in `dir` with mode 0600 and writes the
// content; the file is removed again when writing fails.
platform::Result<TempFile> createTempFile(const fs::path& dir, std::string_view prefix,
                                          std::string_view suffix, std::string_view content) {
  if (auto made = makeDirectories(dir); !made.ok()) return made.error();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path path = dir / fmt::format("{}{}{}", prefix, randomToken(), suffix);
    // O_EXCL makes open fail on an existing name or symbolic link instead of writing through it,
    // and O_CLOEXEC keeps the descriptor out of the tools started later.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return platform::Error{fmt::format("open {}: {}", path.string(), errnoText(errno))};
    }
    // Takes ownership as soon as the file exists, so each error return below also deletes it.
    TempFile file(path);
    size_t written = 0;
    while (written < content.size()) {
      // write may take fewer bytes than offered, so the loop goes on from the count reached; an
      // interrupted call is simply repeated.
      ssize_t n = ::write(fd, content.data() + written, content.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return platform::Error{fmt::format("write {}: {}", path.string(), errnoText(err))};
      }
      written += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only at close, so an error here counts as a failed
    // write.
    if (::close(fd) != 0) {
      return platform::Error{fmt::format("close {}: {}", path.string(), errnoText(errno))};
    }
    return file;
  }
  return platform::Error{
      fmt::format("open {}: {}", (dir / std::string(prefix)).string(), errnoText(EEXIST))};
}

// Header names compare without regard to case, while the map's keys are case-sensitive; a plain
// find for "Authorization" would miss "authorization". The pointer refers into the map and is
// valid only as long as the map is.
const std::string* findHeader(const std::map<std::string, std::string>& headers,
                              std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return &value;
  }
  return nullptr;
}

// In the header file each line is one header, so a line break inside a name or value would start
// another header.
bool safeHeaderText(std::string_view text) {
  return text.find_first_of("\r\n") == std::string_view::npos;
}

// Double-quoted text for a curl config file.
std::string curlConfigQuote(std::string_view text) {
  // Backslash and double quote are escaped, as curl reads both specially inside quotes: a"b\c
  // becomes "a\"b\\c".
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool hasUserInfo(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && parsed->has_userinfo();
}

// Splits marked output. `tool` is "" or "curl " as it appears in the texts.
platform::Result<CommandJSONResponse> parseMarked(std::string_view text, std::string_view tool) {
  // Searches from the end because the answer's body could contain the marker text itself, while
  // the tool writes its own marker last. For {"data":[]} followed by the marker and 200, the body
  // is {"data":[]} and the status text "200".
  size_t marker = text.rfind(kStatusMarker);
  if (marker == std::string_view::npos) {
    return platform::Error{
        fmt::format("{}response missing status code: {}", tool, platform::TrimSpace(text))};
  }
  std::string body = platform::TrimSpace(text.substr(0, marker));
  std::string status_text = platform::TrimSpace(text.substr(marker + kStatusMarker.size()));
  auto status = platform::LeadingInteger(status_text);
  // Zero means the tool got no HTTP answer; the script prints 0 and curl prints 000 in that case.
  if (!status || *status <= 0) {
    return platform::Error{fmt::format("invalid {}status code: {}", tool, status_text)};
  }
  nlohmann::json answer;
  // A body refused for its depth is returned as an error at once and must not reach the second
  // parse, which has no such limit.
  if (auto parsed = platform::ParseOutsideJSON(body); parsed.ok()) {
    answer = std::move(parsed).value();
  } else if (parsed.message() == platform::kOutsideJSONTooDeep) {
    return platform::Error{fmt::format("{}response is not JSON: {}", tool, parsed.message())};
  } else {
    // Parsed again only for the parser's own wording of the fault.
    try {
      answer = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
      return platform::Error{fmt::format("{}response is not JSON: {}", tool, e.what())};
    }
  }
  // Callers read the answer by key, so valid JSON of another kind is refused too: [1] gives
  // "cannot use a JSON array as an object".
  if (!answer.is_object()) {
    return platform::Error{fmt::format("{}response is not JSON: cannot use a JSON {} as an object",
                                       tool, answer.type_name())};
  }
  return CommandJSONResponse{std::move(answer), static_cast<int>(*status)};
}

// The first of the names that the search path holds, or the last lookup's error.
platform::Result<std::string> findProgram(const platform::ProcessRunner& runner, const char* first,
                                          const char* second) {
  auto found = runner.LookPath(first);
  if (found.ok()) return found;
  return runner.LookPath(second);
}

// The process's failure as the error texts put it, or nothing when it
// ended well.
std::optional<platform::Error> processFailure(const platform::ProcessResult& result) {
  // Checked before the exit status, so that a process stopped at its limit is reported as a
  // timeout and not by its exit text.
  if (result.timed_out) return platform::Error{kDeadlineExceeded};
  if (!result.Succeeded()) {
    return platform::Error{
        fmt::format("{}: {}", result.ExitText(), platform::TrimSpace(result.output))};
  }
  return std::nullopt;
}

}  // namespace

// An empty path means default-constructed or moved-from, so a file is removed only by its last
// owner. The error code overload keeps the destructor from throwing when the file is already gone.
TempFile::~TempFile() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // Moves the currently owned file into a local whose destructor deletes it at the end of this
    // block; overwriting path_ directly would leave that file on disk.
    TempFile discarded(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

fs::path imageTempDir(std::string_view outputDir) {
  // "outputs/images" gives "outputs/_tmp", while a bare "images" has no parent and gives "_tmp" in
  // the working directory. With a trailing slash left on, parent_path would return
  // "outputs/images" itself and put the folder inside it.
  std::string dir = platform::TrimSpace(outputDir);
  // "outputs/images/" names the same folder as "outputs/images".
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return fs::path("outputs") / "_tmp";
  fs::path parent = fs::path(dir).parent_path();
  if (parent.empty()) return "_tmp";
  return parent / "_tmp";
}

platform::Result<TempFile> createImageTempPayloadFile(std::string_view body,
                                                      std::string_view outputDir) {
  return createTempFile(imageTempDir(outputDir), "nivora-image-payload-", ".json", body);
}

platform::Result<CommandJSONResponse> parseCommandJSONResponse(std::string_view text) {
  return parseMarked(text, "");
}

platform::Result<CommandJSONResponse> postImageGenerationViaPowerShell(
    const ImageCommandRequest& request, const CommandTools& tools) {
  auto program = findProgram(*tools.runner, "powershell.exe", "powershell");
  if (!program.ok()) return program.error();
  // Must live until Run returns, since the script reads the body from this file and the destructor
  // deletes it.
  auto payload = createImageTempPayloadFile(request.body, request.output_dir);
  if (!payload.ok()) return payload.error();

  auto timeout = effectiveTimeout(request.timeout);
  const std::string* auth = findHeader(request.headers, "Authorization");
  const std::string* agent = findHeader(request.headers, "User-Agent");
  std::error_code ec;
  // The child opens the file by itself, so it gets an absolute path; the path as built is the
  // fallback when that cannot be worked out.
  fs::path payload_path = fs::absolute(payload->path(), ec);
  if (ec) payload_path = payload->path();

  platform::ProcessOptions options;
  options.program = *program;
  options.args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", kPowerShellScript};
  // Request values reach the script as environment variables, so the script text stays constant
  // and no value needs PowerShell quoting. An empty authorization or proxy makes the script leave
  // that setting out.
  options.extra_env = {
      {"NIVORA_URL", request.url},
      {"NIVORA_BODY", payload_path.string()},
      {"NIVORA_AUTH", auth != nullptr ? *auth : ""},
      {"NIVORA_TIMEOUT",
       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())},
      {"NIVORA_UA", agent != nullptr ? *agent : kDefaultUserAgent},
      {"NIVORA_PROXY", NormalizeProxyURL(request.proxy_url, *tools.registry)},
  };
  options.time_limit = platform::AddTimeouts(timeout, kProcessGrace);
  auto run = tools.runner->Run(options);
  if (!run.ok()) return run.error();
  if (auto failure = processFailure(*run)) return *failure;
  return parseCommandJSONResponse(run->output);
}

platform::Result<CommandJSONResponse> postImageGenerationViaCurl(const ImageCommandRequest& request,
                                                                 const CommandTools& tools) {
  // Any HTTP status with a JSON object counts as answered, so a 500 with a JSON error body does
  // not lead to curl; a body that is not a JSON object does.
  if (auto answered = postImageGenerationViaPowerShell(request, tools); answered.ok())
    return answered;

  auto program = findProgram(*tools.runner, "curl.exe", "curl");
  if (!program.ok()) return program.error();
  // Written anew because the PowerShell attempt deleted its own payload file on return.
  auto payload = createImageTempPayloadFile(request.body, request.output_dir);
  if (!payload.ok()) return payload.error();
  fs::path dir = payload->path().parent_path();

  // Header values (the key above all) reach curl through a file, never
  // through its arguments, which other users of the machine can read.
  std::string header_lines;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !safeHeaderText(name) || !safeHeaderText(value)) continue;
    if (boost::beast::iequals(name, "Authorization") && platform::TrimSpace(value) == "Bearer")
      continue;
    // "Name;" is curl's spelling of a header with an empty value.
    header_lines += value.empty() ? name + ";\n" : name + ": " + value + "\n";
  }
  auto header_file = createTempFile(dir, "nivora-image-headers-", ".txt", header_lines);
  if (!header_file.ok()) return header_file.error();

  platform::ProcessOptions options;
  options.program = *program;
  options.args = {"-sS", "--http1.1", "-X", "POST", request.url};
  options.args.insert(options.args.end(), {"-H", "@" + header_file->path().string()});
  std::string proxy = NormalizeProxyURL(request.proxy_url, *tools.registry);
  // Declared outside the branch so that the config file still exists when curl starts.
  std::optional<platform::Result<TempFile>> proxy_config;
  if (!proxy.empty()) {
    if (hasUserInfo(proxy)) {
      // A proxy password travels in a private config file as well.
      proxy_config = createTempFile(dir, "nivora-image-curl-", ".conf",
                                    "proxy = " + curlConfigQuote(proxy) + "\n");
      if (!proxy_config->ok()) return proxy_config->error();
      options.args.insert(options.args.end(), {"--config", (*proxy_config)->path().string()});
    } else {
      options.args.insert(options.args.end(), {"--proxy", proxy});
    }
  }
  // --data-binary sends the file byte for byte, where -d would strip its line breaks.
  options.args.insert(options.args.end(), {"--data-binary", "@" + payload->path().string()});
  options.args.insert(options.args.end(), {"-w", "\n__HTTP_STATUS__:%{http_code}"});
  // curl gets no time option of its own here, so this process limit is what bounds the request.
  options.time_limit = platform::AddTimeouts(effectiveTimeout(request.timeout), kProcessGrace);

  auto run = tools.runner->Run(options);
  if (!run.ok()) return run.error();
  if (auto failure = processFailure(*run)) return *failure;
  return parseMarked(run->output, "curl ");
}

}  // namespace services
