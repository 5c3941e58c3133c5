/*
 * Exercises the update path from version text to the started helper process. The first tests feed
 * tables of inputs straight to the functions that compare versions, check a manifest, clean
 * archive names and unpack. The AppUpdateRemote fixture then runs a local HTTPS release host and
 * drives the download and install code against it. Its tests call Use first, because that starts
 * the host and fills the shared config, then put answers on the host, and then run the updater.
 * Outcomes are read from message texts, files in a temporary install folder, the host's request
 * record and the starts noted by the fake process control.
 */
#include "backend/services/update/app_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "backend/platform/strings.h"
#include "backend/services/update/app_update_helper.h"
#include "backend/services/update/app_update_package.h"
#include "tests/support/fake_process_control.h"
#include "tests/support/release_host.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace services;
using namespace services::detail;
using testing_support::FakeProcessControl;
using testing_support::ReleaseAnswer;
using testing_support::ReleaseHost;
using testing_support::TempDir;
using testing_support::ZipEntry;

// The .test domain is reserved, and the tests that use this name only parse text, so no connection
// is opened to it.
constexpr const char* kHost = "releases.example.test";
const std::string kManifestURL = std::string("https://") + kHost + kAppUpdateManifestPath;
// Sixty-four hex digits are the written length of a SHA-256, so this passes the format check in
// tests that end before a digest is compared with real bytes.
const std::string kDigest(64, 'a');

// The name is appended unchecked, so a test can hand in a query or fragment with it, as in
// "a.zip?x=1".
std::string PackageURL(const std::string& host, const std::string& name = "nivora-1.0.5.zip") {
  return "https://" + host + kAppUpdateReleasesPrefix + name;
}

// Going through the JSON library escapes whatever a test passes, so an odd URL still gives
// well-formed JSON and the fault shows up in the field check. The changelog is padded with spaces
// so that tests can see it trimmed.
std::string ManifestJSON(const std::string& version, const std::string& url,
                         const std::string& digest,
                         const std::string& product = kAppUpdateProduct) {
  return nlohmann::json{{"product", product},
                        {"version", version},
                        {"download_url", url},
                        {"sha256", digest},
                        {"changelog", "  修复若干问题  "}}
      .dump();
}

TEST(AppUpdateVersions, ValidVersionsReadAsFourNumbers) {
  struct Case {
    const char* version;
    std::array<uint64_t, 4> parts;
  };
  // Outer spaces are dropped and missing parts read as zero, so "1.0" becomes {1, 0, 0, 0}.
  for (const Case& c : {Case{"1.0", {1, 0, 0, 0}}, Case{" 1.0.4 ", {1, 0, 4, 0}},
                        Case{"1.0.4.2", {1, 0, 4, 2}}, Case{"10.20.30", {10, 20, 30, 0}}}) {
    auto parts = appVersionParts(c.version);
    ASSERT_TRUE(parts.ok()) << c.version;
    EXPECT_EQ(*parts, c.parts) << c.version;
  }
  // Two to four groups of digits are accepted: "1" has one group too few and "1.0.4.2.1" one too
  // many. The first part of the last entry is larger than 64 bits can hold and must be refused,
  // not wrapped to a smaller number.
  for (const char* bad :
       {"1", "v1.0", "1.0.4.2.1", "1.0.4-beta", "", "1..2", "1.-2", "99999999999999999999.1"}) {
    auto parts = appVersionParts(bad);
    ASSERT_FALSE(parts.ok()) << bad;
    EXPECT_EQ(parts.message(), "版本号格式无效: " + platform::TrimSpace(bad));
  }
}

TEST(AppUpdateVersions, ComparesNumerically) {
  struct Case {
    const char* left;
    const char* right;
    int expected;
  };
  for (const Case& c :
       {Case{"1.0.10", "1.0.4", 1}, Case{"1.0.4.0", "1.0.4", 0}, Case{"1.0.3", "1.0.4", -1},
        Case{"2.0", "1.9.9.9", 1}, Case{"1.0.4.1", "1.0.4", 1}, Case{"bad", "1.0", 0}}) {
    EXPECT_EQ(compareAppVersions(c.left, c.right), c.expected) << c.left << " vs " << c.right;
  }
  EXPECT_EQ(ApplicationVersion, "1.0.4");
}

TEST(AppUpdateManifest, AcceptsAndNormalizes) {
  // Upper-case digest, ".ZIP" extension and padded product name are variations that must pass. The
  // digest comes back in lower case and the product without its spaces.
  std::string upper(64, 'A');
  auto manifest =
      parseAppUpdateManifest(kManifestURL,
                             ManifestJSON("1.0.10", PackageURL(kHost, "Nivora.ZIP"), upper,
                                          std::string("  ") + kAppUpdateProduct + " "),
                             kHost);
  ASSERT_TRUE(manifest.ok()) << manifest.message();
  EXPECT_EQ(manifest->Product, kAppUpdateProduct);
  EXPECT_EQ(manifest->SHA256, std::string(64, 'a'));
  EXPECT_EQ(manifest->Changelog, "修复若干问题");
  AppUpdateStatus status = appUpdateStatus(*manifest);
  EXPECT_TRUE(status.HasUpdate);
  // Comparing the dumped text pins the key order as well as the values. The default status below
  // shows that an empty remote version and changelog are left out, while has_update is written
  // even when false.
  EXPECT_EQ(ToJSON(status).dump(),
            R"({"product":"morvane-nivora","local_version":"1.0.4","remote_version":"1.0.10",)"
            R"("has_update":true,"changelog":"修复若干问题"})");
  EXPECT_EQ(ToJSON(AppUpdateStatus{}).dump(),
            R"({"product":"morvane-nivora","local_version":"1.0.4","has_update":false})");
}

TEST(AppUpdateManifest, RefusesEachFault) {
  const std::string hostMessage = std::string("应用更新包必须使用 ") + kHost + " 的 HTTPS 地址";
  const std::string releases = std::string(kAppUpdateReleasesPrefix);
  struct Case {
    std::string body;
    std::string message;
  };
  // Rows with a manifest body spoil one field and keep the rest valid, so the message tells which
  // check fired. The first four share one message: no JSON, an array in place of an object, a
  // number as version, and a thousand nested arrays, which are well-formed but still refused. An
  // explicit :443 is refused although it is the default HTTPS port. The digest rows cover a wrong
  // length (63) and a right length with a letter outside hex.
  const std::vector<Case> cases = {
      {"<html>", "应用更新清单不是有效 JSON"},
      {"[1]", "应用更新清单不是有效 JSON"},
      {R"({"product":"morvane-nivora","version":105})", "应用更新清单不是有效 JSON"},
      {std::string(1000, '[') + std::string(1000, ']'), "应用更新清单不是有效 JSON"},
      {ManifestJSON("1.0.5", PackageURL(kHost), kDigest, "other"), "应用更新清单的产品标识不匹配"},
      {ManifestJSON("1.0.4-beta", PackageURL(kHost), kDigest), "版本号格式无效: 1.0.4-beta"},
      {ManifestJSON("1.0.5", "::not a url", kDigest), "应用更新包地址无效"},
      {ManifestJSON("1.0.5", std::string("http://") + kHost + releases + "a.zip", kDigest),
       hostMessage},
      {ManifestJSON("1.0.5", std::string("https://") + kHost + ":443" + releases + "a.zip",
                    kDigest),
       hostMessage},
      {ManifestJSON("1.0.5", PackageURL("evil.example.test"), kDigest), hostMessage},
      {ManifestJSON("1.0.5", std::string("https://") + kHost + "/app-updates/other/a.zip", kDigest),
       "应用更新包路径不受信任"},
      {ManifestJSON("1.0.5", PackageURL(kHost, "a.zip?x=1"), kDigest), "应用更新包路径不受信任"},
      {ManifestJSON("1.0.5", PackageURL(kHost, "a.zip#top"), kDigest), "应用更新包路径不受信任"},
      {ManifestJSON("1.0.5", PackageURL(kHost, "a.tar"), kDigest), "应用更新包路径不受信任"},
      {ManifestJSON("1.0.5", PackageURL(kHost), std::string(63, 'a')),
       "应用更新清单缺少有效 SHA-256"},
      {ManifestJSON("1.0.5", PackageURL(kHost), std::string(63, 'a') + "g"),
       "应用更新清单缺少有效 SHA-256"},
  };
  for (const Case& c : cases) {
    auto manifest = parseAppUpdateManifest(kManifestURL, c.body, kHost);
    ASSERT_FALSE(manifest.ok()) << c.body;
    // The nested-array body is 2000 characters long, so the failure output is cut to 200.
    EXPECT_EQ(manifest.message(), c.message) << c.body.substr(0, 200);
  }
  // The manifest itself must come from the release host over HTTPS.
  auto foreign =
      validateAppUpdateDownloadURL("https://other.test/m.json", PackageURL("other.test"), kHost);
  // Manifest and package share a host here, so their agreeing with each other is not enough: the
  // configured host decides.
  EXPECT_EQ(foreign.message(), hostMessage);
  // A malformed manifest address has its own message, different from the one for a malformed
  // package address in the table above.
  EXPECT_EQ(validateAppUpdateDownloadURL("::bad", PackageURL(kHost), kHost).message(),
            "应用更新清单地址无效");
}

TEST(AppUpdateManifest, ReleaseHostSettingTakesBareNamesAndSchemes) {
  EXPECT_EQ(AppUpdateManifestURL("releases.morvane.com"),
            "https://releases.morvane.com/app-updates/morvane-nivora/manifest.json");
  // Outer spaces, a given scheme and a trailing slash must lead to the same URL as the bare name,
  // without a doubled slash before the path.
  EXPECT_EQ(AppUpdateManifestURL(" https://releases.morvane.com/ "),
            "https://releases.morvane.com/app-updates/morvane-nivora/manifest.json");
  // The host setting is passed with its scheme still on, so the validation has to reduce it to the
  // bare host before comparing it with the two URLs.
  EXPECT_TRUE(validateAppUpdateDownloadURL(AppUpdateManifestURL("https://127.0.0.9"),
                                           PackageURL("127.0.0.9"), "https://127.0.0.9")
                  .ok());
  // The media type is matched without regard to case or to parameters after the semicolon.
  EXPECT_TRUE(isHTMLContentType("Text/HTML; charset=utf-8"));
  EXPECT_FALSE(isHTMLContentType("application/json"));
}

TEST(AppUpdateManifest, AddedAuthorityMustHoldACertificate) {
  TempDir dir;
  // A readable file without a certificate must be an error with its own text. Accepting it would
  // leave the operator believing the authority had been added.
  testing_support::WriteFile(dir / "empty.pem", "not a certificate\n");
  auto empty = LoadReleaseCABundle((dir / "empty.pem").string());
  ASSERT_FALSE(empty.ok());
  EXPECT_NE(empty.message().find("no PEM certificate"), std::string::npos) << empty.message();
  EXPECT_FALSE(LoadReleaseCABundle((dir / "missing.pem").string()).ok());

  auto bundle = LoadReleaseCABundle(testing_support::LoopbackCertificate().cert_file);
  ASSERT_TRUE(bundle.ok()) << bundle.message();
  // The operator's authority comes in addition to the system's.
  const std::string added =
      testing_support::ReadFile(testing_support::LoopbackCertificate().cert_file);
  EXPECT_TRUE((*bundle)->ends_with(added));
  // The check above would also pass for a bundle made of the added certificate alone. The greater
  // size proves that something stands before it.
  EXPECT_GT((*bundle)->size(), added.size());
}

TEST(AppUpdatePackagePaths, CleansOrRefuses) {
  struct Case {
    const char* name;
    const char* clean;  // nullptr: refused with `message`
    const char* message;
  };
  // Backslashes count as separators, so "..\\x" climbs just as "../x" does. Empty and "." segments
  // vanish. A name that resolves to nothing, such as "." or "frontend/..", is refused as out of
  // bounds, since it would stand for the staging folder itself. Rooted names and drive prefixes
  // get the other message.
  for (const Case& c : {
           Case{"./frontend/a.js", "frontend/a.js", nullptr},
           Case{"frontend\\a.js", "frontend/a.js", nullptr},
           Case{" frontend//pages/./x.html ", "frontend/pages/x.html", nullptr},
           Case{"frontend/", "frontend", nullptr},
           Case{"../x", nullptr, "应用更新包包含越界路径"},
           Case{"frontend/../../x", nullptr, "应用更新包包含越界路径"},
           Case{"..\\x", nullptr, "应用更新包包含越界路径"},
           Case{".", nullptr, "应用更新包包含越界路径"},
           Case{"frontend/..", nullptr, "应用更新包包含越界路径"},
           Case{"/x", nullptr, "应用更新包包含无效路径"},
           Case{"\\x", nullptr, "应用更新包包含无效路径"},
           Case{"C:x", nullptr, "应用更新包包含无效路径"},
           Case{"", nullptr, "应用更新包包含无效路径"},
           Case{"  ", nullptr, "应用更新包包含无效路径"},
           // Cleaned once and for all: no name that a second cleaning would
           // change, and no control characters.
           Case{"frontend/../ a.js", nullptr, "应用更新包包含无效路径"},
           Case{"x/../ ../y", nullptr, "应用更新包包含无效路径"},
           Case{"frontend/a\nb.js", nullptr, "应用更新包包含无效路径"},
       }) {
    auto clean = cleanAppUpdateArchivePath(c.name);
    if (c.clean != nullptr) {
      ASSERT_TRUE(clean.ok()) << c.name << ": " << clean.message();
      EXPECT_EQ(*clean, c.clean) << c.name;
    } else {
      // For the rows about a second cleaning: "frontend/../ a.js" resolves to " a.js", whose space
      // another trim would drop, and "x/../ ../y" resolves to " ../y", which would climb once
      // trimmed.
      ASSERT_FALSE(clean.ok()) << c.name;
      EXPECT_EQ(clean.message(), c.message) << c.name;
    }
  }
  // The list mixes fixed file names with files at different depths under frontend/.
  for (const char* allowed : {kAppUpdateServerExecutable, "backend/plugin_bridge.py",
                              "启动按钮.bat", "frontend/index.html", "frontend/a/b/c.js"}) {
    EXPECT_TRUE(isAllowedAppUpdateFile(allowed)) << allowed;
  }
  // "frontendx/a.js" shows that the slash belongs to the prefix, and "frontend" that the folder
  // itself is not a file of the package. A server name outside its folder, or with another
  // extension, does not pass either.
  for (const char* refused : {"backend/other.dll", "frontend", "backend", "nivora-server",
                              "database.db", "frontendx/a.js", "backend/nivora-server.sh"}) {
    EXPECT_FALSE(isAllowedAppUpdateFile(refused)) << refused;
  }
}

// The archive gets a fixed name inside dir, so a test that needs a second package makes a second
// folder for it.
std::string WriteZip(const TempDir& dir, const std::vector<ZipEntry>& entries) {
  std::string path = (dir / "package.zip").string();
  testing_support::WriteFile(path, testing_support::MakeZip(entries));
  return path;
}

// The mask keeps the set-user, set-group and sticky bits, so a comparison with 0644 also proves
// those are clear. A failed stat gives -1, which equals no mode.
int ModeOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

TEST(AppUpdateExtract, UnpacksAllowedFilesWithTheirModes) {
  TempDir dir;
  // The third entry mixes "./" with backslashes and must land in frontend/pages/a.js, so unpacking
  // has to use the cleaned name and not the raw one.
  std::string package = WriteZip(dir, {{"frontend/", "", ZipEntry::Kind::kDirectory},
                                       {"frontend/index.html", "<p>new</p>"},
                                       {"./frontend\\pages\\a.js", "js"},
                                       {kAppUpdateServerExecutable, "#!/bin/sh\n"},
                                       {"backend/plugin_bridge.py", "print()"}});
  fs::path staged = dir / "staged";
  ASSERT_TRUE(extractAppUpdatePackage(package, staged.string(), 1 << 20).ok());
  EXPECT_EQ(testing_support::ReadFile(staged / "frontend/index.html"), "<p>new</p>");
  EXPECT_EQ(testing_support::ReadFile(staged / "frontend/pages/a.js"), "js");
  EXPECT_EQ(ModeOf(staged / "frontend/index.html"), 0644);
  // The server program needs its execute bits to be started. The page and the Python file must
  // come out without them.
  EXPECT_EQ(ModeOf(staged / kAppUpdateServerExecutable), 0755);
  EXPECT_EQ(ModeOf(staged / "backend/plugin_bridge.py"), 0644);
}

TEST(AppUpdateExtract, RefusesBadEntriesAndSizes) {
  struct Case {
    const char* label;
    std::vector<ZipEntry> entries;
    int64_t limit;
    std::string message;
  };
  // The first row puts a valid entry before the climbing one, so the fault turns up in the middle
  // of the archive. The device row has an allowed name, so the entry's kind must be checked as
  // well as its path. In the last row both files fit alone, but 60 + 41 = 101 bytes exceed 100, so
  // the limit has to be counted across entries.
  const std::vector<Case> cases = {
      {"climbing entry",
       {{"frontend/a.js", "a"}, {"frontend/../../x", "x"}},
       1 << 20,
       "应用更新包包含越界路径"},
      {"absolute entry", {{"/etc/x", "x"}}, 1 << 20, "应用更新包包含无效路径"},
      {"climbing directory",
       {{"../", "", ZipEntry::Kind::kDirectory}},
       1 << 20,
       "应用更新包包含越界路径"},
      {"symlink",
       {{"frontend/link", "/etc/passwd", ZipEntry::Kind::kSymlink}},
       1 << 20,
       "应用更新包不允许符号链接: frontend/link"},
      {"other file",
       {{"backend/other.dll", "x"}},
       1 << 20,
       "应用更新包包含不允许的文件: backend/other.dll"},
      {"character device under an allowed name",
       {{"frontend/a.js", "a"}, {"frontend/tty", "", ZipEntry::Kind::kCharDevice}},
       1 << 20,
       "应用更新包包含不允许的文件: frontend/tty"},
      {"over the unpacked limit",
       {{"frontend/a.js", std::string(60, 'a')}, {"frontend/b.js", std::string(41, 'b')}},
       100,
       "应用更新包解压后超过允许大小"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string package = WriteZip(dir, c.entries);
    auto status = extractAppUpdatePackage(package, (dir / "staged").string(), c.limit);
    ASSERT_FALSE(status.ok()) << c.label;
    EXPECT_EQ(status.message(), c.message) << c.label;
    // Nothing is ever written outside the staging folder.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x")) << c.label;
  }
  TempDir dir;
  // 60 + 40 bytes meet the limit of 100 exactly and must pass: the limit is inclusive.
  std::string exact = WriteZip(
      dir, {{"frontend/a.js", std::string(60, 'a')}, {"frontend/b.js", std::string(40, 'b')}});
  EXPECT_TRUE(extractAppUpdatePackage(exact, (dir / "staged").string(), 100).ok());

  testing_support::WriteFile(dir / "broken.zip", "not a zip");
  auto broken = extractAppUpdatePackage((dir / "broken.zip").string(), (dir / "s2").string(), 100);
  // Only the prefix is compared, which leaves the reason behind it open.
  EXPECT_TRUE(broken.message().starts_with("打开应用更新包失败: ")) << broken.message();
}

// Everything below talks HTTPS to a local release host that the update
// trusts through an added certificate authority.
class AppUpdateRemote : public ::testing::Test {
 protected:
  void Use(const std::string& address) {
    host_ = std::make_unique<ReleaseHost>(address);
    auto bundle = LoadReleaseCABundle(testing_support::LoopbackCertificate().cert_file);
    ASSERT_TRUE(bundle.ok()) << bundle.message();
    config_.base_dir = install_.str();
    config_.release_host = address;
    config_.ca_bundle = *bundle;
    // The config points at the fixture's fake, which outlives the updaters created in test bodies.
    config_.process = &process_;
    // The small package limit keeps the boundary tests cheap, but what GoodZip builds must stay
    // within these 4096 bytes.
    config_.limits = {.max_package_bytes = 4096, .max_unpacked_bytes = 1 << 20};
    // This text differs from the one in GoodZip, so reading the file back tells whether the
    // installation was touched.
    testing_support::WriteFile(install_ / kAppUpdateServerExecutable, "old server");
  }

  // A path without host, because it serves both as the key for the host's answers and as the tail
  // of the download URL.
  std::string PackagePath() const { return std::string(kAppUpdateReleasesPrefix) + "p-1.0.5.zip"; }

  // Publishes `zip` as version `version`, its digest possibly replaced.
  void Publish(const std::string& version, const std::string& zip,
               std::optional<std::string> digest = std::nullopt) {
    // The package URL is built on the host's own address because the manifest check demands the
    // configured host. Calling Publish again replaces both answers, so a test can change the
    // released version between two checks.
    host_->Set(kAppUpdateManifestPath,
               {.content_type = "application/json",
                .body = ManifestJSON(version, "https://" + host_->address() + PackagePath(),
                                     digest.value_or(testing_support::Sha256Hex(zip)))});
    host_->Set(PackagePath(), {.body = zip});
  }

  // The location is written out here, so moving the work folder in the backend makes these tests
  // fail.
  fs::path WorkRoot() const { return install_ / ".runtime/app-updates"; }

  // The download folders left in the work root.
  std::vector<fs::path> WorkFolders() const {
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code, a missing work root gives an empty list instead of an exception, so an
    // empty result covers both "no download folder" and "no work root".
    for (const auto& entry : fs::directory_iterator(WorkRoot(), ec)) {
      if (entry.path().filename().string().starts_with("download-")) found.push_back(entry.path());
    }
    return found;
  }

  // Declared first, so it is in place before the other members are built and is undone after they
  // are gone. Members are destroyed in reverse order, which also takes the host down before the
  // install folder is removed.
  testing_support::NoProxyEnvironment no_proxy_;
  TempDir install_;
  // The number is the fake's own process id and comes back as the -ParentPid argument in the
  // install test.
  FakeProcessControl process_{31337};
  AppUpdateConfig config_;
  std::unique_ptr<ReleaseHost> host_;
};

// The server program is required, as the "no server" refusal below shows. The page stands for the
// optional files under frontend/.
std::string GoodZip() {
  return testing_support::MakeZip(
      {{kAppUpdateServerExecutable, "new server"}, {"frontend/pages/updates.html", "new page"}});
}

TEST_F(AppUpdateRemote, ChecksTheManifestOverHttps) {
  Use("127.0.0.10");
  Publish("1.0.10", GoodZip());
  AppUpdater updater(config_);
  auto status = updater.CheckAppUpdate({});
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_TRUE(status->HasUpdate);
  EXPECT_EQ(status->RemoteVersion, "1.0.10");
  EXPECT_EQ(status->Changelog, "修复若干问题");

  // With zero padding this equals the local 1.0.4. A check reports that as a successful answer
  // without update, whereas ScheduleAppUpdate turns the same situation into an error.
  Publish("1.0.4.0", GoodZip());
  status = updater.CheckAppUpdate({});
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_FALSE(status->HasUpdate);
  // Nothing is cached: every check asks again.
  EXPECT_EQ(host_->Requests(kAppUpdateManifestPath), 2);
}

TEST_F(AppUpdateRemote, ManifestAnswerFaults) {
  Use("127.0.0.11");
  AppUpdater updater(config_);
  struct Case {
    ReleaseAnswer answer;
    std::string message;
  };
  // The 404 row has a valid JSON body, so the status has to be looked at first. An HTML answer is
  // told apart by its content type and reported as a manifest not yet published, not as broken
  // JSON. The third body is one byte over 1 MiB and must be refused for its size before parsing.
  for (const Case& c : {
           Case{{.status = 404, .content_type = "application/json", .body = "{}"},
                "获取应用更新清单失败: HTTP 404"},
           Case{{.content_type = "Text/HTML; charset=utf-8", .body = "<html></html>"},
                "更新服务器尚未发布应用更新清单"},
           Case{{.content_type = "application/json", .body = std::string((1 << 20) + 1, ' ')},
                "应用更新清单过大"},
           Case{{.content_type = "application/json", .body = "{"}, "应用更新清单不是有效 JSON"},
       }) {
    host_->Set(kAppUpdateManifestPath, c.answer);
    auto status = updater.CheckAppUpdate({});
    ASSERT_FALSE(status.ok()) << c.message;
    EXPECT_EQ(status.message(), c.message);
  }
  // Exactly 1 MiB of white space around a manifest is still read.
  std::string manifest = ManifestJSON("1.0.5", PackageURL("127.0.0.11"), kDigest);
  // The padding is 1048576 minus the manifest's length, so the body is exactly one byte shorter
  // than the one refused above.
  host_->Set(kAppUpdateManifestPath,
             {.content_type = "application/json",
              .body = manifest + std::string((1 << 20) - manifest.size(), ' ')});
  EXPECT_TRUE(updater.CheckAppUpdate({}).ok());
}

TEST_F(AppUpdateRemote, UntrustedCertificateIsRefused) {
  Use("127.0.0.12");
  // A valid newer release is on offer, so the failure below can come only from the certificate.
  Publish("1.0.5", GoodZip());
  config_.ca_bundle = nullptr;  // the system's authorities alone
  auto status = AppUpdater(config_).CheckAppUpdate({});
  ASSERT_FALSE(status.ok());
  // The comparison stops after the address, which leaves the wording of the TLS error open.
  EXPECT_TRUE(status.message().starts_with("检查应用更新失败: Get \"https://127.0.0.12/"))
      << status.message();
}

TEST_F(AppUpdateRemote, InstallStagesAndStartsTheHelper) {
  Use("127.0.0.13");
  std::string zip = GoodZip();
  Publish("1.0.5", zip);
  auto status = AppUpdater(config_).ScheduleAppUpdate({});
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(status->RemoteVersion, "1.0.5");

  auto folders = WorkFolders();
  // The assertion guards the indexing below. The one folder holds the downloaded archive and,
  // beside it, the unpacked files.
  ASSERT_EQ(folders.size(), 1u);
  fs::path staged = folders[0] / "staged";
  EXPECT_EQ(testing_support::ReadFile(folders[0] / "release.zip"), zip);
  EXPECT_EQ(testing_support::ReadFile(staged / kAppUpdateServerExecutable), "new server");
  // The installation itself is untouched until the helper runs.
  EXPECT_EQ(testing_support::ReadFile(install_ / kAppUpdateServerExecutable), "old server");

  auto starts = process_.Starts();
  ASSERT_EQ(starts.size(), 1u);
  const auto& args = starts[0].args;
  ASSERT_EQ(starts[0].program, "/bin/sh");
  // Thirteen is the script path plus six name and value pairs. The assertion also protects the
  // fixed indexes used below.
  ASSERT_EQ(args.size(), 13u);
  const fs::path script = args[0];
  EXPECT_EQ(script.parent_path(), WorkRoot());
  EXPECT_TRUE(script.filename().string().starts_with("apply-1.0.5-")) << script;
  EXPECT_EQ(script.extension(), ".sh");
  // The script needs no execute bit, because /bin/sh is the program and reads the file as its
  // first argument.
  EXPECT_EQ(ModeOf(script), 0600);
  EXPECT_EQ(testing_support::ReadFile(script), PosixAppUpdateHelper().script_text);
  std::vector<std::string> expected = {"-ParentPid", "31337",         "-AppRoot",   install_.str(),
                                       "-StageRoot", staged.string(), "-BackupRoot"};
  // The range covers args 1 to 7 and stops before the backup path in args[8], whose name has a
  // variable tail and is checked by folder and prefix instead. That folder carries the version
  // being replaced, 1.0.4, while the script carries the new one, 1.0.5.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 8), expected);
  EXPECT_TRUE(fs::path(args[8]).parent_path() == WorkRoot() / "backups") << args[8];
  EXPECT_TRUE(fs::path(args[8]).filename().string().starts_with("1.0.4-")) << args[8];
  EXPECT_EQ(args[9], "-ServerExecutable");
  EXPECT_EQ(args[10], (install_ / kAppUpdateServerExecutable).string());
  EXPECT_EQ(args[11], "-LogPath");
  EXPECT_EQ(args[12], (WorkRoot() / "last-update.log").string());
}

TEST_F(AppUpdateRemote, InstallRefusalsLeaveNoWorkFolder) {
  Use("127.0.0.14");
  struct Case {
    const char* label;
    std::string zip;
    bool wrong_digest;
    std::string message;
  };
  std::string good = GoodZip();
  // Apart from the first row the digest matches, so those packages get past the download and fail
  // while unpacking. The last one holds nothing forbidden and is refused because the server
  // program is absent.
  const std::vector<Case> cases = {
      {"digest off by one digit", good, true, "应用更新包 SHA-256 校验失败"},
      {"climbing entry",
       testing_support::MakeZip({{kAppUpdateServerExecutable, "s"}, {"frontend/../../x", "x"}}),
       false, "应用更新包包含越界路径"},
      {"symlink entry",
       testing_support::MakeZip({{kAppUpdateServerExecutable, "s"},
                                 {"frontend/l", "/etc/passwd", ZipEntry::Kind::kSymlink}}),
       false, "应用更新包不允许符号链接: frontend/l"},
      {"no server", testing_support::MakeZip({{"frontend/index.html", "x"}}), false,
       std::string("应用更新包缺少 ") + kAppUpdateServerExecutable},
  };
  for (const Case& c : cases) {
    std::string digest = testing_support::Sha256Hex(c.zip);
    // Swaps the last digit for another hex digit: a final 0 becomes 1, anything else becomes 0.
    // The length stays 64, so the manifest is still accepted and the comparison with the
    // downloaded bytes has to catch it.
    if (c.wrong_digest) digest.back() = digest.back() == '0' ? '1' : '0';
    Publish("1.0.5", c.zip, digest);
    auto status = AppUpdater(config_).ScheduleAppUpdate({});
    ASSERT_FALSE(status.ok()) << c.label;
    EXPECT_EQ(status.message(), c.message) << c.label;
    // The rows share one install folder and one fake, so a folder or start left behind by one row
    // would also show in the next.
    EXPECT_TRUE(WorkFolders().empty()) << c.label;
    EXPECT_TRUE(process_.Starts().empty()) << c.label;
    EXPECT_EQ(testing_support::ReadFile(install_ / kAppUpdateServerExecutable), "old server");
  }
}

TEST_F(AppUpdateRemote, NoNewerVersionDownloadsNothing) {
  Use("127.0.0.15");
  Publish("1.0.4", GoodZip());
  auto status = AppUpdater(config_).ScheduleAppUpdate({});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "当前已是最新版本");
  // The package is published and could be fetched, so zero requests prove that the version
  // comparison ends the call first. The missing work root shows that nothing was prepared on disk
  // either.
  EXPECT_EQ(host_->Requests(PackagePath()), 0);
  EXPECT_FALSE(fs::exists(WorkRoot()));
}

TEST_F(AppUpdateRemote, MissingCurrentServerRefusesTheHandOver) {
  Use("127.0.0.16");
  Publish("1.0.5", GoodZip());
  // Use wrote this file, so it has to be removed afterwards. The release itself is valid, which
  // leaves the missing current program as the reason for the refusal.
  fs::remove(install_ / kAppUpdateServerExecutable);
  auto status = AppUpdater(config_).ScheduleAppUpdate({});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "当前应用程序文件不存在，无法安装更新");
  EXPECT_TRUE(process_.Starts().empty());
}

TEST_F(AppUpdateRemote, PackageSizeLimits) {
  Use("127.0.0.17");
  const std::string url = "https://127.0.0.17" + PackagePath();
  const fs::path file = install_ / "release.zip";
  // As long as max_package_bytes in Use; the two have to change together.
  const std::string exact(4096, 'x');
  struct Case {
    const char* label;
    ReleaseAnswer answer;
    std::string message;  // "" for success
  };
  // A chunked answer declares no length, so its excess shows only by counting received bytes. The
  // row with a declared 4097 sends just 4096, so there the header alone must cause the refusal.
  const std::vector<Case> cases = {
      {"exactly the limit", {.body = exact}, ""},
      {"exactly the limit, chunked", {.body = exact, .chunked = true}, ""},
      {"declared one byte over",
       {.body = exact, .content_length = "4097"},
       "应用更新包超过允许大小"},
      {"one byte over, chunked", {.body = exact + "x", .chunked = true}, "应用更新包超过允许大小"},
      {"status", {.status = 500, .body = "no"}, "下载应用更新包失败: HTTP 500"},
  };
  for (const Case& c : cases) {
    host_->Set(PackagePath(), c.answer);
    // Clears the previous row's file, so the content read below belongs to this row. Removing a
    // file that does not exist is not an error.
    fs::remove(file);
    // The digest belongs to the 4096-byte body, which the successful rows need. The refused rows
    // must fail on size or status, before a digest mismatch could be reported.
    auto status = downloadAppUpdatePackage({}, url, file.string(),
                                           testing_support::Sha256Hex(exact), config_);
    if (c.message.empty()) {
      EXPECT_TRUE(status.ok()) << c.label << ": " << status.message();
      EXPECT_EQ(testing_support::ReadFile(file), exact) << c.label;
    } else {
      ASSERT_FALSE(status.ok()) << c.label;
      EXPECT_EQ(status.message(), c.message) << c.label;
    }
  }
  // A declared excess is refused before anything is written.
  host_->Set(PackagePath(), {.body = exact, .content_length = "4097"});
  fs::remove(file);
  ASSERT_FALSE(downloadAppUpdatePackage({}, url, file.string(), "", config_).ok());
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AppUpdateRemote, EndlessPackageStopsAtTheLimit) {
  Use("127.0.0.18");
  // Replaces the 4096 from Use and must be set before the config is handed to the download.
  config_.limits.max_package_bytes = 1 << 20;
  host_->Set(PackagePath(), {.endless = true});
  auto status = downloadAppUpdatePackage({}, "https://127.0.0.18" + PackagePath(),
                                         (install_ / "release.zip").string(), kDigest, config_);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "应用更新包超过允许大小");
  // One byte past the limit is written, 1048577 in all: that byte is what tells "too large" from
  // "exactly full" when the length is unknown. The partial file stays behind, so clearing it up is
  // left to the caller.
  EXPECT_EQ(fs::file_size(install_ / "release.zip"), (1u << 20) + 1);
}

TEST_F(AppUpdateRemote, SecondInstallWaitsForTheFirst) {
  Use("127.0.0.19");
  std::string zip = GoodZip();
  Publish("1.0.5", zip);
  // Replaces the package answer set by Publish. The delay keeps the first install inside its
  // download while the second is being called.
  host_->Set(PackagePath(), {.body = zip, .delay = std::chrono::milliseconds(400)});
  AppUpdater updater(config_);
  // The placeholder error would surface in the assertion below if the thread assigned nothing. The
  // thread writes this variable and the test reads it after join, so the two accesses cannot
  // overlap.
  platform::Result<AppUpdateStatus> first = platform::Error{"not run"};
  std::thread installing([&] { first = updater.ScheduleAppUpdate({}); });
  // Start the second once the first is downloading.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The deadline keeps a failed first install from hanging the test.
  while (host_->Requests(PackagePath()) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto second = updater.ScheduleAppUpdate({});
  installing.join();
  ASSERT_TRUE(first.ok()) << first.message();
  // The second install succeeds too, since the helper was only recorded, not run, and 1.0.5 is
  // still newer than the installed version.
  ASSERT_TRUE(second.ok()) << second.message();
  // The second manifest request may start only after the first package has ended. Without the wait
  // between installs, its start would appear before that end.
  const std::vector<std::string> expected = {"start " + std::string(kAppUpdateManifestPath),
                                             "end " + std::string(kAppUpdateManifestPath),
                                             "start " + PackagePath(),
                                             "end " + PackagePath(),
                                             "start " + std::string(kAppUpdateManifestPath),
                                             "end " + std::string(kAppUpdateManifestPath),
                                             "start " + PackagePath(),
                                             "end " + PackagePath()};
  // The host notes an answer's end once its last write returns, which can
  // come after the client has read the answer and gone on.
  const auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (host_->Events().size() < expected.size() && std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(host_->Events(), expected);
  // Waiting does not merge the calls: both installs start a helper.
  EXPECT_EQ(process_.Starts().size(), 2u);
}

TEST(AppUpdateHelper, WindowsHelperFollowsTheHandOverSteps) {
  const AppUpdateHelperFlavor& windows = WindowsAppUpdateHelper();
  const std::string text(windows.script_text);
  // UTF-8 with its byte-order mark, then an empty line, then the parameters in order.
  ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF\nparam(\n")) << text.substr(0, 20);
  size_t at = 0;
  for (const char* piece :
       {"[int]$ParentPid", "[string]$AppRoot", "[string]$StageRoot", "[string]$BackupRoot",
        "[string]$ServerExecutable", "[string]$LogPath", "Get-Date -Format 'yyyy-MM-dd HH:mm:ss'",
        "WaitForExit()", "New-Item -ItemType Directory -Force -Path $BackupRoot",
        "Get-ChildItem -LiteralPath $stageFull -Recurse -File", "Copy-Item -LiteralPath $target",
        "Copy-Item -LiteralPath $file.FullName", "'应用更新已安装，正在启动新版本。'", "catch {",
        "'应用更新失败，尝试恢复备份：' + $_.Exception.Message",
        "Test-Path -LiteralPath $BackupRoot", "Start-Process -FilePath $ServerExecutable"}) {
    // The search resumes where the previous piece was found, so the list checks order as well as
    // presence. Copying $target has to come before copying $file.FullName, which keeps the backup
    // ahead of the overwrite, and the server start has to come after the restore text.
    size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece;
    at = found;
  }
  // The short, distinct values make a swapped pair visible in the comparison below.
  auto command = AppUpdateHelperCommand(windows, "C:\\app\\apply.ps1",
                                        {.parent_pid = 7,
                                         .app_root = "C:\\app",
                                         .stage_root = "S",
                                         .backup_root = "B",
                                         .server_executable = "E",
                                         .log_path = "L"});
  EXPECT_EQ(command.program, "powershell.exe");
  // PowerShell takes the switches up to -File for itself and passes what follows the script path
  // to the script, so the named parameters must come last.
  EXPECT_EQ(command.args,
            (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                      "C:\\app\\apply.ps1", "-ParentPid", "7", "-AppRoot",
                                      "C:\\app", "-StageRoot", "S", "-BackupRoot", "B",
                                      "-ServerExecutable", "E", "-LogPath", "L"}));
}

}  // namespace
