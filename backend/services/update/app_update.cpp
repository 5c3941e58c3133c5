/*
 * Finds, downloads and stages a new release of the application, then hands the installation to a
 * separate helper process. A check fetches the manifest from the release host, parses and
 * validates it, and turns it into a status by comparing versions. Scheduling repeats that fetch,
 * streams the package to disk while hashing it, unpacks it under .runtime/app-updates below the
 * application root, and starts the helper script with the paths it needs. Each step returns an
 * error whose text is passed up unchanged, and a later step runs only when the one before it
 * succeeded. Ending the running process is a separate call, left to the caller after scheduling
 * has succeeded.
 */
#include "backend/services/update/app_update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <re2/re2.h>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include "backend/platform/file_paths.h"
#include "backend/platform/local_time.h"
#include "backend/platform/strings.h"
#include "backend/services/update/app_update_helper.h"
#include "backend/services/update/app_update_package.h"
#include "backend/services/upstream/http_client.h"

namespace services {
namespace {

namespace fs = std::filesystem;
using platform::Error;

constexpr auto kManifestTimeout = std::chrono::seconds(20);
constexpr auto kDownloadTimeout = std::chrono::seconds(300);
// 1048576 bytes; a body of exactly this size is still accepted.
constexpr size_t kMaxManifestBytes = 1 << 20;
// Objects and arrays count alike, and the outermost object is level 1, so a 65th open level is
// refused.
constexpr int kMaxManifestDepth = 64;
constexpr const char* kPackageTooLarge = "应用更新包超过允许大小";

// Takes the error number as an argument so that a caller can save errno before a later call
// overwrites it.
std::string errnoText(int err) { return std::strerror(err); }

// Refuses JSON nested deeper than any manifest is, before a tree is built.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Returning true lets the parser go on; scalars and keys never change the depth, so they all
  // pass.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Counts the level before testing it; returning false stops the parse at once, and sax_parse
  // then reports false just as it does for a syntax error.
  bool start_object(std::size_t) override { return ++depth_ <= kMaxManifestDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return --depth_ >= 0; }
  bool start_array(std::size_t) override { return ++depth_ <= kMaxManifestDepth; }
  bool end_array() override { return --depth_ >= 0; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Containers open at the moment; it starts at zero and is never reset, so each document needs a
  // fresh DepthCheck.
  int depth_ = 0;
};

// A member of the manifest as text: absent and null read as empty, any
// other kind of value makes the document unreadable.
std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
  // An empty optional means the wrong kind of value, while an empty string means nothing was
  // given; callers must keep the two apart.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Strips the brackets of an IPv6 literal, so "[::1]" becomes "::1"; other names come back as they
// are.
std::string hostOnly(std::string_view host) {
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return name;
}

std::string releaseHostMessage(std::string_view release_host) {
  return "应用更新包必须使用 " + ReleaseHostName(release_host) + " 的 HTTPS 地址";
}

// The host name of the release host setting, without any port.
std::string releaseHostWithoutPort(std::string_view release_host) {
  // The setting is parsed as a full URL so that the URL library splits off the port: "host:8443"
  // gives "host". A setting that does not parse is used whole.
  auto url = boost::urls::parse_uri("https://" + ReleaseHostName(release_host) + "/");
  if (!url) return ReleaseHostName(release_host);
  return hostOnly(url->encoded_host().decode());
}

// Shared by the manifest and package requests so that both carry the same HTTPS restriction,
// certificate bundle and cancel token. Callers add their own read limit and callbacks.
HTTPRequest releaseRequest(const AppUpdateConfig& config, const platform::CancelToken& cancel,
                           std::string url) {
  HTTPRequest request;
  request.url = std::move(url);
  request.cancel = cancel;
  request.https_only = true;
  request.ca_bundle = config.ca_bundle;
  return request;
}

// One write may take only part of the data, so the loop drops what was taken and goes on until
// nothing is left. A call interrupted by a signal is repeated. On false, errno still holds the
// reason, and part of the data may already be in the file.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The ordered type keeps members in the order they are added. An empty remote version or changelog
// is left out rather than sent as an empty string.
nlohmann::ordered_json ToJSON(const AppUpdateStatus& status) {
  nlohmann::ordered_json out;
  out["product"] = status.Product;
  out["local_version"] = status.LocalVersion;
  if (!status.RemoteVersion.empty()) out["remote_version"] = status.RemoteVersion;
  out["has_update"] = status.HasUpdate;
  if (!status.Changelog.empty()) out["changelog"] = status.Changelog;
  return out;
}

std::string ReleaseHostName(std::string_view release_host) {
  std::string host = platform::TrimSpace(release_host);
  // The scheme is matched on a lowered copy, and its 8 characters are then cut from the original,
  // whose case is kept.
  if (platform::ToLower(host).starts_with("https://")) host.erase(0, 8);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

std::string AppUpdateManifestURL(std::string_view release_host) {
  return "https://" + ReleaseHostName(release_host) + kAppUpdateManifestPath;
}

// Builds the certificate text for release requests: the system's bundle followed by the operator's
// file. Fails when the file cannot be read or holds no PEM certificate.
platform::Result<std::shared_ptr<const std::string>> LoadReleaseCABundle(
    const std::string& ca_file) {
  std::FILE* in = std::fopen(ca_file.c_str(), "rb");
  if (in == nullptr) return Error{"open " + ca_file + ": " + errnoText(errno)};
  std::string pem;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) pem.append(buffer, n);
  // The stream's error flag has to be read before fclose, after which the stream may not be
  // touched.
  bool failed = std::ferror(in) != 0;
  std::fclose(in);
  if (failed) return Error{"read " + ca_file + " failed"};

  // At least one certificate, or the operator's setting did nothing.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // One certificate that parses is enough; later blocks in the file are not examined here. Both
  // free functions below accept null, so no separate path is needed when this fails.
  X509* cert = bio == nullptr ? nullptr : PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  bool has_cert = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  if (!has_cert) return Error{ca_file + ": no PEM certificate"};

  auto system = SystemCABundle();
  // Without a readable system bundle the result holds the operator's certificates alone instead of
  // failing.
  std::string bundle = system.ok() ? *system : std::string();
  // Without the line break, the last END line of one bundle and the first BEGIN line of the next
  // would run together and spoil both certificates.
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += pem;
  return std::make_shared<const std::string>(std::move(bundle));
}

namespace detail {

// A substring test, because the header usually carries parameters, as in "text/html;
// charset=utf-8".
bool isHTMLContentType(std::string_view contentType) {
  return platform::ToLower(contentType).find("text/html") != std::string::npos;
}

// Accepts two to four dotted numbers and fills the missing ones with zero: "1.2" gives {1, 2, 0,
// 0}, while "1" and "v1.2" are refused.
platform::Result<std::array<uint64_t, 4>> appVersionParts(std::string_view version) {
  static const RE2 pattern(R"(^\d+(?:\.\d+){1,3}$)");
  std::string trimmed = platform::TrimSpace(version);
  Error invalid{"版本号格式无效: " + trimmed};
  if (!RE2::FullMatch(trimmed, pattern)) return invalid;
  std::array<uint64_t, 4> parts{0, 0, 0, 0};
  size_t index = 0;
  for (const std::string& piece : platform::Split(trimmed, '.')) {
    // The pattern sets no limit on the digits of a piece, so a number that ParseInteger turns down
    // still makes the version invalid.
    auto number = platform::ParseInteger(piece);
    if (!number || *number < 0 || index >= parts.size()) return invalid;
    parts[index++] = static_cast<uint64_t>(*number);
  }
  return parts;
}

// Compares number by number from the left, not as text, so 1.10 is newer than 1.9, and 1.2 equals
// 1.2.0. A version that cannot be parsed compares as equal, which means no update is offered for
// it.
int compareAppVersions(std::string_view left, std::string_view right) {
  auto a = appVersionParts(left);
  auto b = appVersionParts(right);
  if (!a.ok() || !b.ok()) return 0;
  for (size_t i = 0; i < 4; ++i) {
    if ((*a)[i] != (*b)[i]) return (*a)[i] > (*b)[i] ? 1 : -1;
  }
  return 0;
}

// Ties the package to the configured release host: both addresses must be HTTPS on that host. The
// manifest's address may carry a port, but the package's may not, not even 443.
platform::Status validateAppUpdateDownloadURL(const std::string& manifestURL,
                                              const std::string& packageURL,
                                              std::string_view release_host) {
  auto manifest = boost::urls::parse_uri(manifestURL);
  if (!manifest) return Error{"应用更新清单地址无效"};
  auto package = boost::urls::parse_uri(packageURL);
  if (!package) return Error{"应用更新包地址无效"};

  const std::string expected_host = releaseHostWithoutPort(release_host);
  const std::string manifest_host = hostOnly(manifest->encoded_host().decode());
  const std::string package_host = hostOnly(package->encoded_host().decode());
  bool trusted = boost::beast::iequals(manifest->scheme(), "https") &&
                 manifest_host == expected_host &&
                 boost::beast::iequals(package->scheme(), "https") &&
                 package_host == manifest_host && !package->has_port();
  if (!trusted) return Error{releaseHostMessage(release_host)};

  // The prefix and the extension are tested on the decoded path, so percent-encoded characters are
  // compared as the characters they stand for. The prefix is case-sensitive, the extension is not.
  std::string path = package->encoded_path().decode();
  if (package->has_query() || package->has_fragment() ||
      !path.starts_with(kAppUpdateReleasesPrefix) || !platform::ToLower(path).ends_with(".zip")) {
    return Error{"应用更新包路径不受信任"};
  }
  return platform::Ok();
}

// Turns the body into a manifest whose fields are trimmed and checked in a fixed order: product,
// version, address, digest. The first failed check decides the error, so a manifest for another
// product is reported as that even when its other fields are wrong too.
platform::Result<appUpdateManifest> parseAppUpdateManifest(const std::string& manifestURL,
                                                           std::string_view body,
                                                           std::string_view release_host) {
  const Error not_json{"应用更新清单不是有效 JSON"};
  DepthCheck depth;
  // The first pass only counts nesting and checks syntax, storing nothing; the tree is built in a
  // second pass, once the depth is known to be within the limit.
  if (!nlohmann::json::sax_parse(body, &depth)) return not_json;
  // With exceptions turned off, a failed parse yields a discarded value, which the next line
  // tests.
  auto document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !(document.is_object() || document.is_null())) return not_json;
  // A bare null is treated as an object without members, so every field reads as empty and the
  // checks below refuse it.
  if (document.is_null()) document = nlohmann::json::object();

  appUpdateManifest manifest;
  for (auto [key, field] :
       {std::pair{"product", &manifest.Product}, std::pair{"version", &manifest.Version},
        std::pair{"download_url", &manifest.DownloadURL}, std::pair{"sha256", &manifest.SHA256},
        std::pair{"changelog", &manifest.Changelog}}) {
    auto text = textMember(document, key);
    if (!text) return not_json;
    *field = platform::TrimSpace(*text);
  }
  // The digest computed during the download is written in lower case and compared as text, so a
  // manifest giving it in upper case must be lowered first.
  manifest.SHA256 = platform::ToLower(manifest.SHA256);

  if (manifest.Product != kAppUpdateProduct) return Error{"应用更新清单的产品标识不匹配"};
  if (auto version = appVersionParts(manifest.Version); !version.ok()) return version.error();
  if (auto url = validateAppUpdateDownloadURL(manifestURL, manifest.DownloadURL, release_host);
      !url.ok()) {
    return url.error();
  }
  static const RE2 digest(R"(^[a-f0-9]{64}$)");
  if (!RE2::FullMatch(manifest.SHA256, digest)) return Error{"应用更新清单缺少有效 SHA-256"};
  return manifest;
}

// Sets only what depends on the manifest; the product and the local version keep the values a new
// AppUpdateStatus starts with.
AppUpdateStatus appUpdateStatus(const appUpdateManifest& manifest) {
  AppUpdateStatus status;
  status.RemoteVersion = manifest.Version;
  status.HasUpdate = compareAppVersions(manifest.Version, ApplicationVersion) > 0;
  status.Changelog = manifest.Changelog;
  return status;
}

// Streams the package into `destination` and hashes it on the way, so the file never has to be
// read again or held in memory. A failure can leave a partial file behind; the caller removes it
// together with its folder.
platform::Status downloadAppUpdatePackage(const platform::CancelToken& cancel,
                                          const std::string& packageURL,
                                          const std::string& destination,
                                          const std::string& expectedDigest,
                                          const AppUpdateConfig& config) {
  const int64_t limit = config.limits.max_package_bytes;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                 &EVP_MD_CTX_free);
  if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
    return Error{"保存应用更新包失败: SHA-256 unavailable"};
  }

  // Stays -1 until the head has been accepted, so a refused response creates no file and leaves
  // nothing to close.
  int fd = -1;
  std::optional<Error> local_error;  // a failure of ours that stopped the transfer
  bool declared_too_large = false;
  int64_t copied = 0;

  HTTPRequest request = releaseRequest(config, cancel, packageURL);
  // Leaves room for one byte too many, so that a package over the limit shows up in `copied`
  // instead of looking like one that just fits.
  request.read_limit = static_cast<size_t>(limit) + 1;
  request.on_head = [&](const HTTPResponse& head) {
    if (head.status != 200) return false;
    // A declared length over the limit ends the transfer before a file is opened. A missing or
    // unreadable length is let through, and the bytes counted on arrival decide instead.
    auto length = platform::ParseInteger(platform::TrimSpace(head.Header("Content-Length")));
    if (length && *length > limit) {
      declared_too_large = true;
      return false;
    }
    // Truncates whatever was at the path, so the file holds only the bytes of this transfer, as
    // the digest does.
    fd = ::open(destination.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      local_error = Error{"保存应用更新包失败: " + errnoText(errno)};
      return false;
    }
    return true;
  };
  request.on_body = [&](std::string_view chunk) {
    copied += static_cast<int64_t>(chunk.size());
    if (!writeAll(fd, chunk)) {
      local_error = Error{"读取应用更新包失败: write " + destination + ": " + errnoText(errno)};
      return false;
    }
    EVP_DigestUpdate(digest.get(), chunk.data(), chunk.size());
    return true;
  };
  auto response = NewHTTPClient(kDownloadTimeout, "").Do(request);
  // The file is closed on every path before any result is examined. A failed close matters because
  // the system may report a delayed write error only then; errno is saved at once for the message
  // further down.
  bool closed = fd < 0 || ::close(fd) == 0;
  int close_errno = errno;

  // The order of these tests picks the message: a transfer stopped by a callback is explained by
  // the status, the declared size or the local error before the general body error is considered.
  if (!response.ok()) return Error{"下载应用更新包失败: " + response.message()};
  if (response->status != 200) {
    return Error{fmt::format("下载应用更新包失败: HTTP {}", response->status)};
  }
  if (declared_too_large) return Error{kPackageTooLarge};
  if (local_error) return *local_error;
  if (response->body_error) return Error{"读取应用更新包失败: " + response->body_error->message};
  if (!closed) return Error{"关闭应用更新包失败: " + errnoText(close_errno)};
  if (copied > limit) return Error{kPackageTooLarge};

  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sum_size = 0;
  EVP_DigestFinal_ex(digest.get(), sum, &sum_size);
  std::string hex;
  // Two lower-case digits per byte, so the 32 bytes of a SHA-256 sum give the 64 characters the
  // manifest's pattern demands.
  for (unsigned int i = 0; i < sum_size; ++i) hex += fmt::format("{:02x}", sum[i]);
  if (hex != expectedDigest) return Error{"应用更新包 SHA-256 校验失败"};
  return platform::Ok();
}

}  // namespace detail

namespace {

// The head callback only stops the reading; the same status and content type are tested again
// after the request to choose the error text.
platform::Result<appUpdateManifest> fetchAppUpdateManifest(const platform::CancelToken& cancel,
                                                           const std::string& manifestURL,
                                                           const AppUpdateConfig& config) {
  HTTPRequest request = releaseRequest(config, cancel, manifestURL);
  request.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
  request.read_limit = kMaxManifestBytes + 1;
  // A web page instead of a manifest is not read at all.
  request.on_head = [](const HTTPResponse& head) {
    return head.status == 200 && !detail::isHTMLContentType(head.Header("Content-Type"));
  };
  auto response = NewHTTPClient(kManifestTimeout, "").Do(request);
  if (!response.ok()) return Error{"检查应用更新失败: " + response.message()};
  if (response->status != 200) {
    return Error{fmt::format("获取应用更新清单失败: HTTP {}", response->status)};
  }
  // A web page answered with status 200 is taken to mean that no manifest has been published yet,
  // which reads better than a JSON error.
  if (detail::isHTMLContentType(response->Header("Content-Type"))) {
    return Error{"更新服务器尚未发布应用更新清单"};
  }
  if (response->body_error) return Error{"读取应用更新清单失败: " + response->body_error->message};
  if (response->body.size() > kMaxManifestBytes) return Error{"应用更新清单过大"};
  return detail::parseAppUpdateManifest(manifestURL, response->body, config.release_host);
}

// Staging, launching and reading the log all resolve the root here, so they agree on where the
// update folder lies. An empty setting is an error, never the current directory.
platform::Result<std::string> appUpdateRoot(const AppUpdateConfig& config) {
  std::string base = platform::TrimSpace(config.base_dir);
  if (base.empty()) return Error{"应用更新目录尚未初始化"};
  auto absolute = platform::AbsolutePath(base);
  if (!absolute) return Error{"解析应用更新目录失败: " + errnoText(errno)};
  return *absolute;
}

// Gives each attempt its own folder, <root>/.runtime/app-updates/download-XXXXXX, holding
// release.zip and the unpacked "staged" tree. On success the folder stays, because the helper
// installs from it, and the path of "staged" is returned.
platform::Result<std::string> downloadAndStageAppUpdate(const platform::CancelToken& cancel,
                                                        const appUpdateManifest& manifest,
                                                        const AppUpdateConfig& config) {
  auto root = appUpdateRoot(config);
  if (!root.ok()) return root.error();
  const fs::path work_root = fs::path(*root) / ".runtime" / "app-updates";
  std::error_code ec;
  fs::create_directories(work_root, ec);
  if (ec) return Error{"创建应用更新目录失败: " + ec.message()};
  ::chmod(work_root.c_str(), 0755);
  ::chmod(work_root.parent_path().c_str(), 0755);

  std::string pattern = (work_root / "download-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so `pattern` holds the real folder name
  // afterwards. The folder is created with mode 0700, which the chmod below widens.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Error{"创建应用更新临时目录失败: " + errnoText(errno)};
  }
  const fs::path work = pattern;
  ::chmod(work.c_str(), 0755);
  // Every failure after the folder exists must leave through here, or the download would stay on
  // disk. A failed removal is ignored so that the first error is the one reported.
  auto fail = [&](Error error) -> platform::Result<std::string> {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    return error;
  };

  const fs::path package = work / "release.zip";
  if (auto downloaded = detail::downloadAppUpdatePackage(cancel, manifest.DownloadURL, package,
                                                         manifest.SHA256, config);
      !downloaded.ok()) {
    return fail(downloaded.error());
  }
  const fs::path staged = work / "staged";
  if (auto extracted = extractAppUpdatePackage(package, staged, config.limits.max_unpacked_bytes);
      !extracted.ok()) {
    return fail(extracted.error());
  }
  struct stat info {};
  const fs::path server = staged / kAppUpdateServerExecutable;
  // lstat does not follow links, so a symbolic link with the executable's name does not count; it
  // has to be a regular file.
  if (::lstat(server.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail(Error{std::string("应用更新包缺少 ") + kAppUpdateServerExecutable});
  }
  return staged.string();
}

// Writes the helper script, then starts it detached with the process id and all paths as
// arguments. Expects `stagingDir` to be the path returned by staging, and config.process to be
// set.
platform::Status launchAppUpdateHelper(const std::string& stagingDir, const std::string& version,
                                       const AppUpdateConfig& config) {
  auto root = appUpdateRoot(config);
  if (!root.ok()) return root.error();
  const fs::path server = fs::path(*root) / kAppUpdateServerExecutable;
  if (!platform::PathExists(server.string())) {
    return Error{"当前应用程序文件不存在，无法安装更新"};
  }
  // Two levels up from <work root>/download-XXXXXX/staged is the work root itself, so the folder
  // depth used in staging and this line must change together.
  const fs::path work_root = fs::path(platform::CleanPath(stagingDir)).parent_path().parent_path();
  const AppUpdateHelperFlavor& flavor = NativeAppUpdateHelper();
  // The clock value in the script's name keeps repeated attempts at the same version from sharing
  // one file.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  const fs::path script =
      work_root / fmt::format("apply-{}-{}.{}", version, nanos, flavor.script_extension);
  const fs::path backup =
      work_root / "backups" /
      fmt::format(
          "{}-{}", ApplicationVersion,
          platform::FormatLocalTime(std::time(nullptr), platform::LocalTimeFormat::kBackupStamp));
  const fs::path log = work_root / "last-update.log";

  // O_NOFOLLOW makes the open fail when the name is already a symbolic link, and mode 0600 keeps
  // the script to its owner.
  int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{"创建应用更新助手失败: " + errnoText(errno)};
  bool written = writeAll(fd, flavor.script_text);
  int write_errno = errno;
  // A failed close counts as a failed write, but only when the writing itself went well; otherwise
  // the earlier errno is kept as the real cause.
  if (::close(fd) != 0 && written) {
    written = false;
    write_errno = errno;
  }
  if (!written) return Error{"创建应用更新助手失败: " + errnoText(write_errno)};

  AppUpdateHelperArgs args{.parent_pid = config.process->ProcessId(),
                           .app_root = *root,
                           .stage_root = stagingDir,
                           .backup_root = backup.string(),
                           .server_executable = server.string(),
                           .log_path = log.string()};
  auto started = config.process->StartDetached(AppUpdateHelperCommand(flavor, script, args));
  if (!started.ok()) return Error{"启动应用更新助手失败: " + started.message()};
  return platform::Ok();
}

}  // namespace

// Takes no lock and writes nothing to disk, so it can run while an installation is being
// scheduled.
platform::Result<AppUpdateStatus> AppUpdater::CheckAppUpdate(
    const platform::CancelToken& cancel) const {
  auto manifest =
      fetchAppUpdateManifest(cancel, AppUpdateManifestURL(config_.release_host), config_);
  if (!manifest.ok()) return manifest.error();
  return detail::appUpdateStatus(*manifest);
}

platform::Result<AppUpdateStatus> AppUpdater::ScheduleAppUpdate(
    const platform::CancelToken& cancel) const {
  // Held from the fetch until the helper has started, so two requests on this updater cannot stage
  // and launch at once; the second waits, then fetches the manifest afresh.
  std::lock_guard lock(appUpdateMu_);
  auto manifest =
      fetchAppUpdateManifest(cancel, AppUpdateManifestURL(config_.release_host), config_);
  if (!manifest.ok()) return manifest.error();
  AppUpdateStatus status = detail::appUpdateStatus(*manifest);
  // Equal, older and incomparable versions all end here, before anything is downloaded.
  if (!status.HasUpdate) return Error{"当前已是最新版本"};
  auto staged = downloadAndStageAppUpdate(cancel, *manifest, config_);
  if (!staged.ok()) return staged.error();
  if (auto launched = launchAppUpdateHelper(*staged, manifest->Version, config_); !launched.ok()) {
    return launched.error();
  }
  return status;
}

// Returns the last line of the helper's log that is not blank, or an empty string when the root,
// the file or such a line is missing.
std::string AppUpdater::LastUpdateLogLine() const {
  auto root = appUpdateRoot(config_);
  if (!root.ok()) return "";
  const fs::path log = fs::path(*root) / ".runtime" / "app-updates" / "last-update.log";
  std::FILE* in = std::fopen(log.c_str(), "rb");
  if (in == nullptr) return "";
  // Only the end matters; the log grows by one line per installation.
  constexpr long kTail = 4096;
  if (std::fseek(in, 0, SEEK_END) == 0) {
    long size = std::ftell(in);
    // A log of 10000 bytes is read from offset 5904. The cut may fall inside a line, which matters
    // only if that line is also the last one.
    std::fseek(in, size > kTail ? size - kTail : 0, SEEK_SET);
  }
  std::string text;
  char buffer[kTail];
  size_t n = std::fread(buffer, 1, sizeof buffer, in);
  std::fclose(in);
  text.assign(buffer, n);
  std::string last;
  for (const std::string& line : platform::Split(text, '\n')) {
    std::string trimmed = platform::TrimSpace(line);
    if (!trimmed.empty()) last = trimmed;
  }
  return last;
}

// Kept apart from scheduling so that the caller can still send its answer before the process ends;
// `exit_delay` sets how long that may take.
void AppUpdater::ExitAfterInstall() const { config_.process->ExitAfter(config_.exit_delay, 0); }

}  // namespace services
