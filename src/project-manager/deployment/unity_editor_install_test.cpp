#include "project-manager/deployment/unity_editor_install.h"

#include <gtest/gtest.h>

#include "project-manager/named_test_util.h"
#include "project-manager/deployment/deployment_test_util.h"
#include "support/digest.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace qor::pm::unity_editor_install_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::EditorDownloadPolicy;
using orchestrator::EditorEdition;
using orchestrator::EditorSource;

const std::string kInstallerPath = "/download_unity/887be4894c44/Windows64EditorInstaller/UnitySetup64-2022.3.22f1.exe";
// Built from kInstallerPath while the globals are initialised, which happens in order of
// definition, so it has to stay below that constant.
const std::string kGlobalUrl = "https://downloads.qor.test" + kInstallerPath;
// Stays percent-encoded, because the server script and the Referer check both use exactly this
// spelling.
const std::string kMirrorPath = "/download?v=unityhub%3A%2F%2F2022.3.22f1%2F887be4894c44";
// The nanoseconds of FixedClock as text. The names of rejected and partial files are expected to
// contain it, so the two must change together.
const std::string kStamp = "1765958400123456789";
const std::string kGlobal = "QOR test global editor installer";
// As long as kGlobal, 32 bytes, so the size cannot tell the two editions apart and only the digest
// can.
const std::string kChina = "QOR test China editor installer!";
const std::string kForeign = "foreign";

// Makes time constant, so that file names derived from it can be written down in the expectations.
// On a system_clock with ticks coarser than a nanosecond the cast would drop the last digits, and
// kStamp would no longer equal this time.
class FixedClock final : public AcquisitionClock {
 public:
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(1765958400123456789)));
  }
  // Returns the same point on each call, so the time elapsed between two calls is zero.
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
};

// Refuses every start as the user declining the elevation prompt would.
class DecliningRunner final : public orchestrator::ProcessRunner {
 public:
  orchestrator::ProcessResult run(const orchestrator::ChildProcessOptions&) const override {
    // EndingsOfAnEditionAttempt expects this os error to come back as elevation_declined, which
    // ends the installation instead of moving on to the next edition.
    return std::unexpected(orchestrator::ProcessError{orchestrator::ProcessError::Kind::os, 1223, "declined"});
  }
  // Forwards to run, so both entry points refuse alike; the callback is never called.
  orchestrator::ProcessResult run_with(const orchestrator::ChildProcessOptions& o,
                                       const std::function<bool()>&) const override {
    return run(o);
  }
};

// Both lists keep the caller's order, which is the order of the attempts. Other fields of the
// policy keep their defaults.
EditorDownloadPolicy policy(std::vector<EditorSource> sources, std::vector<EditorEdition> editions) {
  EditorDownloadPolicy p;
  p.sources = std::move(sources);
  p.editor_editions = std::move(editions);
  return p;
}

// Holds the temporary folder, server, clock, context and sink for one test. Google Test makes a
// new fixture object for each test, so cached installers and installed editors do not carry over.
class UnityEditorInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "the loopback server did not start";
    server_.export_environment();
    const char* bin = std::getenv("QOR_BIN_DIR");
    // Stops here when the variable is unset, since building a std::string from a null pointer
    // below would be undefined behaviour.
    ASSERT_NE(bin, nullptr);
    ::setenv("QOR_INSTALLER_HOST_SCENARIO", (dir_ / "scenario").c_str(), 1);
    // The folder that stands for D:\Unity, through the drive mapping given to host_path_from
    // below.
    fs::create_directories(dir_ / "D" / "Unity");
    // The only body offered as a file, and it is the global installer, so the China bytes can
    // reach an install only through cache().
    test_support::write_file(server_.files() / "global.exe", kGlobal);
    ctx_.runner = std::make_shared<orchestrator::SystemProcessRunner>(
        nullptr, orchestrator::installer_host_launcher(std::string(bin) + "/qor-installer-host"), nullptr);
    ctx_.signer_check = test::accepting({}, true);
    ctx_.host_path = host_path_from({{'D', dir_ / "D"}});
    ctx_.clock = &clock_;
    // The pins not set here keep their defaults, so the version and changeset in kInstallerPath
    // have to agree with those defaults.
    ctx_.pins.download_host = "downloads.qor.test";
    ctx_.pins.china_download_host = "download.cn.qor.test";
    // A suffix of the China download host. A redirect to download.cn.qor.test is thus reported as
    // regional, while one to elsewhere.qor.test is a plain redirect failure.
    ctx_.pins.china_domain = "cn.qor.test";
    ctx_.pins.web_host = "www.qor.test";
    ctx_.pins.mirror_host = "mirror.qor.test";
    ctx_.pins.global_signers = {"Unity Test Publisher"};
    ctx_.pins.china_signers = {"Unity Test China Publisher"};
    // Taken from the test bytes, so a cached file matches an edition exactly when it holds that
    // edition's constant.
    ctx_.pins.editor_md5_global = support::md5_hex(kGlobal);
    ctx_.pins.editor_md5_china = support::md5_hex(kChina);
    // The reported version carries the changeset after an underscore and still has to pass as
    // 2022.3.22f1. The China test reports its version without such a suffix.
    installs_editor("2022.3.22f1", "2022.3.22f1_887be4894c44");
  }
  void TearDown() override { ::unsetenv("QOR_INSTALLER_HOST_SCENARIO"); }

  // The installer host, when run, creates an editor of `version` in the
  // folder `folder` of the editor root and records its arguments.
  void installs_editor(const std::string& folder, const std::string& version) {
    const fs::path editor = dir_ / "D" / "Unity" / folder / "Editor";
    // One instruction per line: where to record the arguments, which folder to create, and two
    // files given as path=content. The second file lies beside Unity.exe and holds the product
    // version the inspection is meant to find. The environment variable names only the path, so a
    // test changes the outcome by calling this again before it installs.
    test_support::write_file(dir_ / "scenario", "record=" + (dir_ / "host-args").string() + "\ncreate=" +
                                                    editor.string() + "\nfile=" + (editor / "Unity.exe").string() +
                                                    "=editor\nfile=" + (editor / "Unity.exe").string() +
                                                    R"(.version-resource.json={"strings":{"040904b0":{"ProductVersion":")" +
                                                    version + "\"}}}\n");
  }
  fs::path folder(const char* version) const { return dir_ / "data" / "environment" / "unity-editor" / version; }
  // The file name is the same for both editions and only the folder tells them apart, which lets a
  // test put China bytes where the global installer belongs.
  void cache(const char* version, const std::string& bytes) {
    test_support::write_file(folder(version) / "UnitySetup64-2022.3.22f1.exe", bytes);
  }
  std::expected<std::string, std::string> install(const EditorDownloadPolicy& p) {
    return install_editor_from_installer(ctx_, named(dir_ / "data"), "D:\\Unity", p, sink_);
  }
  // Counts line ends in the server's log, one for each request; 0 shows that the cache alone was
  // enough.
  std::size_t requests() const {
    const std::string log = server_.log();
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Members are built in this order and destroyed in reverse: the server needs the folder's path,
  // and the context points to the clock, so both dir_ and clock_ have to come before their users.
  test_support::TempDir dir_;
  test_support::LoopbackServer server_{dir_ / "server"};
  FixedClock clock_;
  UnityToolContext ctx_;
  test::RecordingSink sink_;
};

std::string n(const std::string& bytes) { return std::to_string(bytes.size()); }

TEST_F(UnityEditorInstallTest, ACachedGlobalInstallerRunsWithoutARequest) {
  cache("2022.3.22f1", kGlobal);
  EXPECT_EQ(install(policy({EditorSource::official}, {EditorEdition::global})), "D:\\Unity\\2022.3.22f1");
  EXPECT_EQ(sink_.lines, (std::vector<std::string>{"verifying 2022.3.22f1 0/" + n(kGlobal),
                                                   "verifying 2022.3.22f1 " + n(kGlobal) + "/" + n(kGlobal),
                                                   "installing 2022.3.22f1", "inspecting 2022.3.22f1"}));
  EXPECT_EQ(requests(), 0u);
  // The record describes a download, so a cached installer leaves none behind.
  EXPECT_FALSE(fs::exists(folder("2022.3.22f1") / "acquisition.json"));
  EXPECT_EQ(test_support::read_file(dir_ / "host-args"), "/S\n/D=D:\\Unity\\2022.3.22f1\n");
  // The host also records the bytes of the file it was started as, which shows that the verified
  // installer is the one that ran.
  EXPECT_EQ(test_support::read_file(dir_ / "host-args.bytes"), kGlobal);
}

TEST_F(UnityEditorInstallTest, TheChinaDigestInTheGlobalFolderInstallsTheChinaEditorOnce) {
  cache("2022.3.22f1", kChina);
  installs_editor("2022.3.22f1c1", "2022.3.22f1c1");
  EXPECT_EQ(install(policy({EditorSource::official}, {EditorEdition::global, EditorEdition::china})),
            "D:\\Unity\\2022.3.22f1c1");
  // The first line names the edition whose folder is searched, the second the edition its digest
  // revealed. A single installing line shows that the China entry of the policy does not install
  // again.
  EXPECT_EQ(sink_.lines, (std::vector<std::string>{"verifying 2022.3.22f1 0/" + n(kChina),
                                                   "verifying 2022.3.22f1c1 " + n(kChina) + "/" + n(kChina),
                                                   "installing 2022.3.22f1c1", "inspecting 2022.3.22f1c1"}));
  EXPECT_EQ(requests(), 0u);
}

TEST_F(UnityEditorInstallTest, AForeignCachedInstallerIsSetAsideAndADownloadRecorded) {
  cache("2022.3.22f1", kForeign);
  // A script entry is host, path and answer, separated by tabs.
  server_.set_script({"downloads.qor.test\t" + kInstallerPath + "\tbody-file=global.exe"});
  EXPECT_EQ(install(policy({EditorSource::official}, {EditorEdition::global})), "D:\\Unity\\2022.3.22f1");
  const std::string g = n(kGlobal);
  // The 7 foreign bytes get a starting line, 0/7, but no finishing one, because the digest matches
  // neither edition. The download then counts from 0/32 to 32/32 and is verified like a cached
  // file.
  EXPECT_EQ(sink_.lines,
            (std::vector<std::string>{
                "verifying 2022.3.22f1 0/" + n(kForeign), "cache_rejected 2022.3.22f1 qor.deployment.editor_integrity_failed",
                "resolving_source official 2022.3.22f1", "downloading official 2022.3.22f1",
                "downloading official 2022.3.22f1 0/" + g, "downloading official 2022.3.22f1 " + g + "/" + g,
                "verifying 2022.3.22f1 0/" + g, "verifying 2022.3.22f1 " + g + "/" + g, "installing 2022.3.22f1",
                "inspecting 2022.3.22f1"}));
  EXPECT_EQ(test_support::read_file(folder("2022.3.22f1") / ("UnitySetup64-" + kStamp + ".rejected.exe")), kForeign);
  EXPECT_EQ(test_support::read_file(folder("2022.3.22f1") / "UnitySetup64-2022.3.22f1.exe"), kGlobal);
  EXPECT_FALSE(fs::exists(folder("2022.3.22f1") / ("UnitySetup64-" + kStamp + "-0.partial.exe")));
  // Compared byte for byte, so key order, indentation and the missing final line break all matter.
  EXPECT_EQ(test_support::read_file(folder("2022.3.22f1") / "acquisition.json"),
            "{\n  \"source\": \"official\",\n  \"sourcePage\": \"https://www.qor.test/releases/editor/whats-new/2022.3.22f1\","
            "\n  \"downloadRoute\": \"" + kGlobalUrl + "\",\n  \"version\": \"2022.3.22f1\",\n  \"edition\": \"global\","
            "\n  \"requestedChangeset\": \"887be4894c44\",\n  \"expectedMd5\": \"" + support::md5_hex(kGlobal) +
            "\",\n  \"fileSha256\": \"" + support::sha256_hex(kGlobal) + "\"\n}");
  EXPECT_NE(server_.header_log().find("Referer: https://www.qor.test/releases/editor/whats-new/2022.3.22f1"),
            std::string::npos);
}

TEST_F(UnityEditorInstallTest, SourcesThatFailFallBackToTheHub) {
  const std::string official = "downloads.qor.test\t" + kInstallerPath + "\t";
  const std::string mirror = "mirror.qor.test\t" + kMirrorPath + "\t";
  const std::string start = "resolving_source official 2022.3.22f1";
  const std::string get = "downloading official 2022.3.22f1";
  struct Case {
    const char* name;
    std::vector<std::string> script;
    std::vector<EditorSource> sources;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"regional redirect",
       {official + "status=302\theader=Location: http://download.cn.qor.test" + kInstallerPath},
       {EditorSource::official},
       {start, get, "source_failed official 2022.3.22f1 qor.deployment.editor_regional_redirect"}},
      {"other redirect",
       {official + "status=302\theader=Location: http://elsewhere.qor.test" + kInstallerPath},
       {EditorSource::official},
       {start, get, "source_failed official 2022.3.22f1 qor.deployment.editor_redirect_failed"}},
      {"404", {official + "status=404"}, {EditorSource::official},
       {start, get, "source_failed official 2022.3.22f1 qor.deployment.editor_http_failed"}},
      {"short body",
       {official + "body-file=global.exe\tlength=" + std::to_string(kGlobal.size() + 10)},
       {EditorSource::official},
       {start, get, get + " 0/" + std::to_string(kGlobal.size() + 10),
        "source_failed official 2022.3.22f1 qor.deployment.editor_integrity_failed"}},
      {"mirror link with a character reference",
       {mirror + "body=<a href=\"https://downloads.qor.test/download_unity/887be4894c44/Windows64EditorInstaller/"
                 "UnitySetup64-2022.3.22f1.exe&amp;\">x</a>"},
       {EditorSource::mirror},
       {"resolving_source china_mirror 2022.3.22f1",
        "source_failed china_mirror 2022.3.22f1 qor.deployment.editor_source_changed"}},
      {"mirror link in another case",
       {mirror + "body=<a href=\"HTTPS://DOWNLOADS.QOR.TEST" + kInstallerPath + "\">x</a>"},
       {EditorSource::mirror},
       {"resolving_source china_mirror 2022.3.22f1",
        "source_failed china_mirror 2022.3.22f1 qor.deployment.editor_source_changed"}},
  };
  // The cases share one data folder, so a file left by one would show in the count of a later one.
  // The folder may not exist at all, and a directory_iterator on a missing path throws, hence the
  // check before counting. In the short body case the header promises 42 bytes and 32 arrive.
  for (const auto& c : cases) {
    server_.set_script(c.script);
    sink_ = test::RecordingSink();
    EXPECT_EQ(install(policy(c.sources, {EditorEdition::global})),
              std::unexpected(std::string("qor.deployment.hub_fallback_required")))
        << c.name;
    EXPECT_EQ(sink_.lines, c.lines) << c.name;
    EXPECT_EQ(fs::exists(folder("2022.3.22f1")) ? std::distance(fs::directory_iterator(folder("2022.3.22f1")),
                                                                fs::directory_iterator())
                                                : 0,
              0)
        << c.name << ": no partial file is left";
  }

  // A mirror page that links the official address exactly: the download
  // names the page as its referrer.
  server_.set_script({mirror + "body=<a href=\"" + kGlobalUrl + "\">installer</a>", official + "body-file=global.exe"});
  sink_ = test::RecordingSink();
  EXPECT_EQ(install(policy({EditorSource::mirror}, {EditorEdition::global})), "D:\\Unity\\2022.3.22f1");
  EXPECT_NE(server_.header_log().find("Referer: https://mirror.qor.test" + kMirrorPath), std::string::npos);
  EXPECT_NE(test_support::read_file(folder("2022.3.22f1") / "acquisition.json").find("\"source\": \"china_mirror\""),
            std::string::npos);
}

TEST_F(UnityEditorInstallTest, EndingsOfAnEditionAttempt) {
  cache("2022.3.22f1", kGlobal);
  const std::string g = n(kGlobal);
  const std::vector<std::string> verified = {"verifying 2022.3.22f1 0/" + g, "verifying 2022.3.22f1 " + g + "/" + g};
  const auto both = policy({EditorSource::official}, {EditorEdition::global, EditorEdition::china});

  // The target folder is there already: returned at once, China not tried.
  fs::create_directories(dir_ / "D" / "Unity" / "2022.3.22f1");
  // The folder check comes after verification and before the installer starts, hence no installing
  // line.
  EXPECT_EQ(install(both), std::unexpected(std::string("qor.deployment.plan_changed")));
  EXPECT_EQ(sink_.lines, verified);
  // Has to go before the next step, which would otherwise end with plan_changed again.
  fs::remove(dir_ / "D" / "Unity" / "2022.3.22f1");

  // The user declines the elevation prompt: returned at once.
  const UnityToolContext saved = ctx_;
  ctx_.runner = std::make_shared<DecliningRunner>();
  sink_ = test::RecordingSink();
  EXPECT_EQ(install(both), std::unexpected(std::string("qor.deployment.elevation_declined")));
  auto expected = verified;
  expected.push_back("installing 2022.3.22f1");
  EXPECT_EQ(sink_.lines, expected);
  ctx_ = saved;

  // The installed editor reports another version: the attempt fails and the
  // next edition is tried (its download fails: nothing is served).
  installs_editor("2022.3.22f1", "2021.3.1f1");
  server_.set_script({});
  sink_ = test::RecordingSink();
  EXPECT_EQ(install(both), std::unexpected(std::string("qor.deployment.hub_fallback_required")));
  // Guards the range below, which would run past the end of a shorter list. Only the first six
  // lines are compared, up to the start of the China attempt.
  ASSERT_GE(sink_.lines.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(sink_.lines.begin(), sink_.lines.begin() + 6),
            (std::vector<std::string>{verified[0], verified[1], "installing 2022.3.22f1", "inspecting 2022.3.22f1",
                                      "installation_failed 2022.3.22f1 qor.deployment.verification_failed",
                                      "resolving_source official 2022.3.22f1c1"}));

  // No editions: the Hub at once, without a report.
  sink_ = test::RecordingSink();
  EXPECT_EQ(install(policy({EditorSource::official}, {})),
            std::unexpected(std::string("qor.deployment.hub_fallback_required")));
  EXPECT_TRUE(sink_.lines.empty());
}

TEST(UnityEditorInstallRules, OnlyTheExactOfficialLinkCounts) {
  UnityPins pins;
  pins.download_host = "downloads.qor.test";
  const std::string url = "https://downloads.qor.test" + kInstallerPath;
  EXPECT_EQ(find_official_installer_link("<a href=\"x\">a</a><a href=\"" + url + "\">b</a>", pins), url);
  // A value without its closing quote runs to the end of the page and still counts.
  EXPECT_EQ(find_official_installer_link("<a href=\"" + url, pins), url);
  EXPECT_EQ(find_official_installer_link("<a href='" + url + "'>", pins), std::nullopt);
  // The spaces alone exceed the limit by one byte, so the page is refused although its link is
  // exact.
  EXPECT_EQ(find_official_installer_link(std::string(2000001, ' ') + "href=\"" + url + "\"", pins), std::nullopt);
}

}  // namespace
}  // namespace qor::pm::unity_editor_install_test
