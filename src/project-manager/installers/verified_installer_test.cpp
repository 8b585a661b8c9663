/*
 * Drives the Steam and PICO installers end to end against a loopback server and compares progress
 * reports, returned codes, files on disk and launched bytes. The fixture wires a process runner to
 * a fake launcher, a recording sink and a clock that stands still, so a run gives the same report
 * lines each time. A table of edge cases resets that shared state per row, then arranges, installs
 * and checks in that order. A second fixture swaps the fake for a real host program, to show that
 * the bytes behind the verified descriptor are what runs. The last tests check the path, stamp and
 * redirect rules directly.
 */
#include "project-manager/installers/verified_installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <set>

#include "project-manager/named_test_util.h"
#include "project-manager/installers/installer_test_util.h"
#include "project-manager/installers/vendor_installers.h"
#include "orchestrator/deployment/errors.h"
#include "support/digest.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"

namespace qor::pm::verified_installer_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::ActivitySink;
using orchestrator::DeploymentActivity;
using orchestrator::DeploymentPhase;
using orchestrator::ElevatedLaunch;
using orchestrator::ElevatedLauncher;
using orchestrator::PicoInstallRegion;
using orchestrator::ProcessError;
using test_support::LoopbackServer;
using test_support::TempDir;

// The paths serve twice: as the request the scripted server answers and, behind the download host,
// as the downloadRoute expected in the acquisition record.
const std::string kSteamPath = "/client/installer/SteamSetup.exe";
const std::string kPicoChinaPath =
    "/obj/tron-demo/7276443370203912508/204284404/10.6.6/win32-x64/PICOConnect-v10.6.6-win32-x64.exe";
const std::string kPicoOtherPath =
    "/obj/tron-demo/7322368297905690907/204284616/10.6.6/win32-x64/PICOConnect-v10.6.6-win32-x64.exe";
// The two codes split failures by kind. Integrity covers content that was received and found
// wrong, such as an empty body, one over the limit, a wrong signer or a wrong digest. Download
// covers a refused status, redirect or announced length, and a transfer that ends early.
const std::string kIntegrity = "qor.deployment.installer_integrity_failed";
const std::string kDownload = "qor.deployment.installer_download_failed";
// 2025-12-17T08:00:00.123456789Z
constexpr std::int64_t kStampNanos = 1765958400123456789;
// Must spell the same digits as kStampNanos. It is compared with acquisition_stamp and forms part
// of the expected names of rejected files.
const std::string kStamp = "1765958400123456789";

// "phase", then " completed/total" when counted ("-" for no total), then
// " cause" when one is given.
std::string line_of(const DeploymentActivity& a) {
  // The enum value is used directly as an index into the word table, so the names must stand in
  // the order of the enumerators.
  std::string out(codec::Words<DeploymentPhase>::names[static_cast<std::size_t>(a.phase)]);
  if (a.completed_bytes) {
    // With a total this gives "downloading 0/2560", without one "downloading 0/-". A report with
    // no completed count stays a bare word, even if it carries a total.
    out += " " + std::to_string(*a.completed_bytes) + "/" + (a.total_bytes ? std::to_string(*a.total_bytes) : "-");
  }
  if (a.cause) out += " " + *a.cause;
  return out;
}

// Records every report; answers `answer` to the report whose line equals
// `answer_at` (once).
class RecordingSink final : public ActivitySink {
 public:
  // The line is stored before the answer is chosen, so a report that triggers a cancel is itself
  // the last entry the tests expect to see.
  std::optional<std::string> report(const DeploymentActivity& a) override {
    lines.push_back(line_of(a));
    // Once false, this stays false for the life of the sink, so one check after the run covers
    // every report made during it.
    all_official = all_official && a.source == orchestrator::EditorSource::official && !a.editor_version;
    if (answer_at && lines.back() == *answer_at) {
      // Cleared before returning, so a later report with the same text gets no answer. A full run
      // makes the "verifying 0/n" report twice, and just the first would match.
      answer_at.reset();
      return answer;
    }
    // An empty answer lets the run go on, while a returned code stops it and becomes its result.
    return std::nullopt;
  }
  std::vector<std::string> lines;
  bool all_official = true;
  std::optional<std::string> answer_at;
  std::string answer = "qor.deployment.cancelled";
};

// Both clocks stand still. The fixed system time makes the name of a rejected file predictable,
// and the fixed steady time keeps time-based progress reports out of the expected lines.
class FixedClock final : public AcquisitionClock {
 public:
  // The cast to the clock's own unit keeps all nine decimals only where system_clock counts
  // nanoseconds. A coarser clock would drop digits and the stamp would no longer equal kStamp.
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(kStampNanos)));
  }
  // Never advances: only the fixed reports are made.
  std::chrono::steady_clock::time_point steady_now() const override { return {}; }
};

// Stands in for the elevation prompt: records what it was asked to start,
// with the bytes of the descriptor it was handed, and answers as told.
class FakeLauncher final : public ElevatedLauncher {
 public:
  std::expected<std::optional<std::int32_t>, ProcessError> launch(const ElevatedLaunch& l) const override {
    std::string bytes;
    char piece[4096];
    // Reads by explicit offset from zero, so the bytes are complete wherever the descriptor's own
    // position stands, and that position is left unchanged. End of file and a read error both end
    // the loop, so an unreadable descriptor is recorded as empty bytes.
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(l.program_fd, piece, sizeof piece, at);
      if (n <= 0) break;
      bytes.append(piece, static_cast<std::size_t>(n));
      at += n;
    }
    // The bytes come from the descriptor and the name from the launch request. Keeping both lets a
    // test check the path and the content separately.
    launched.push_back({l.program, l.parameters, l.wait_ms, bytes});
    return answer;
  }
  struct Launched {
    std::string program, parameters;
    std::uint64_t wait_ms;
    std::string bytes;
  };
  // Mutable because launch is const in the interface, yet has to add to this list.
  mutable std::vector<Launched> launched;
  // Three outcomes are possible: a number is the exit code, an empty optional means the installer
  // was still running when the wait ended, and an error means it could not be started. The default
  // is a clean exit with code 0.
  std::expected<std::optional<std::int32_t>, ProcessError> answer = std::optional<std::int32_t>(0);
};
using LaunchAnswer = std::expected<std::optional<std::int32_t>, ProcessError>;

// The nine reports of a successful download and install: three for the download, two for each of
// the two verifications, then installing and inspecting. Callers depend on these positions: one
// drops the last entry, another skips the first three.
std::vector<std::string> full_run(std::uint64_t size) {
  const std::string n = std::to_string(size);
  return {"downloading",       "downloading 0/" + n, "downloading " + n + "/" + n,
          "verifying 0/" + n,  "verifying " + n + "/" + n,
          "verifying 0/" + n,  "verifying " + n + "/" + n,
          "installing",        "inspecting"};
}

// Joins expected report lists, for example a rejected cache followed by a full run. The left list
// is taken by value, so the caller's own list is not changed.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Helpers and state are public because the edge case table reaches them through a plain reference
// to this class, from lambdas and from a free function.
class VerifiedInstallerTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "the loopback server did not start";
    // Has to come before any install, since the code under test finds the loopback server through
    // the environment.
    server_.export_environment();
    // The Steam file is built and signed for each test, which works because Steam is checked by
    // signer and size limit. The PICO files are copied from stored fixtures instead, because their
    // size and digest are pinned and must match exactly.
    steam_ = test::signed_pe(dir_.path(), "QOR test Steam setup", test::steam_signer());
    ASSERT_FALSE(steam_.empty());
    test_support::write_file(server_.files() / "steam.exe", steam_);
    for (const char* region : {"china_mainland", "other"}) {
      const std::string name = std::string("pico-") + region + ".exe";
      fs::copy_file(test::installer_fixtures() / name, server_.files() / name);
    }
    // Read back from the served copies, so later comparisons are against the very bytes the server
    // hands out.
    pico_china_ = test_support::read_file(server_.files() / "pico-china_mainland.exe");
    pico_other_ = test_support::read_file(server_.files() / "pico-other.exe");
  }

  void script(const std::vector<std::string>& lines) { server_.set_script(lines); }
  // The Steam installer answers normally.
  void serve_steam() { script({"downloads.qor.test\t" + kSteamPath + "\tbody-file=steam.exe"}); }
  void serve_pico() {
    // Both regions are scripted together, so a test that installs one after the other needs no
    // second script.
    script({"downloads.qor.test\t" + kPicoChinaPath + "\tbody-file=pico-china_mainland.exe",
            "downloads.qor.test\t" + kPicoOtherPath + "\tbody-file=pico-other.exe"});
  }

  std::optional<std::string> steam() {
    return install_steam(data(), runner_, sink_, clock_);
  }
  std::optional<std::string> pico(PicoInstallRegion region) {
    return install_pico_connect(data(), region, runner_, sink_, clock_);
  }

  std::optional<std::string> run(InstallerAcquisition a) { return acquire_and_run_installer(a, runner_, sink_, clock_); }
  fs::path server_files() const { return server_.files(); }
  Named data() const { return named(dir_ / "data"); }
  fs::path steam_folder() const { return data() / "environment" / "steam"; }
  // Region and version are both folder levels, which is what keeps an install for one region from
  // touching the other's files.
  fs::path pico_folder(const char* region) const { return data() / "environment" / "pico-connect" / region / "v10.6.6"; }

  // Every file left in `folder`.
  static std::set<std::string> files_in(const fs::path& folder) {
    std::set<std::string> out;
    // A folder that does not exist gives an empty set, since directory_iterator would throw on it.
    if (!fs::exists(folder)) return out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
  }
  // The number of requests the server saw.
  std::size_t requests() const {
    const std::string log = server_.log();
    // The log holds one line per request, so counting newlines counts requests.
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }

  // Declaration order matters. The server lives in a folder below dir_ and the runner is built
  // from launcher_, so each must come after what it uses. Destruction runs in reverse, so the
  // server is gone before its folder is removed.
  TempDir dir_;
  LoopbackServer server_{dir_ / "server"};
  std::string steam_, pico_china_, pico_other_;
  // Shared with the runner, so a test can change the answer or read the launches while the runner
  // holds the same object.
  std::shared_ptr<FakeLauncher> launcher_ = std::make_shared<FakeLauncher>();
  orchestrator::SystemProcessRunner runner_{nullptr, launcher_, nullptr};
  RecordingSink sink_;
  FixedClock clock_;
};

TEST_F(VerifiedInstallerTest, AFreshSteamInstallIsDownloadedVerifiedRecordedAndRun) {
  serve_steam();
  EXPECT_EQ(steam(), std::nullopt);
  // The order of the list is part of the check: both verifications must be finished before
  // installing is reported.
  EXPECT_EQ(sink_.lines, full_run(steam_.size()));
  EXPECT_TRUE(sink_.all_official);
  EXPECT_EQ(files_in(steam_folder()), (std::set<std::string>{"SteamSetup.exe", "acquisition.json"}));
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary file.
  EXPECT_TRUE(test_support::read_file(steam_folder() / "SteamSetup.exe") == steam_);
  // The record is compared as exact text, so key order, two-space indent and the missing final
  // newline all count.
  EXPECT_EQ(test_support::read_file(steam_folder() / "acquisition.json"),
            "{\n"
            "  \"source\": \"official\",\n"
            "  \"sourcePage\": \"https://www.qor.test/about/\",\n"
            "  \"downloadRoute\": \"https://downloads.qor.test/client/installer/SteamSetup.exe\",\n"
            "  \"fileSha256\": \"" + support::sha256_hex(steam_) + "\",\n"
            "  \"leafSigner\": \"QOR Test Steam Publisher\"\n"
            "}");
  ASSERT_EQ(launcher_->launched.size(), 1u);
  EXPECT_EQ(launcher_->launched[0].program, (steam_folder() / "SteamSetup.exe").string());
  EXPECT_EQ(launcher_->launched[0].parameters, "/S");
  // 1,800,000 ms is 30 minutes.
  EXPECT_EQ(launcher_->launched[0].wait_ms, 1'800'000u);
  EXPECT_TRUE(launcher_->launched[0].bytes == steam_);
  // The request: the user agent and the official page as referrer.
  const std::string headers = server_.header_log();
  EXPECT_NE(headers.find("  User-Agent: QOR-N1\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("  Referer: https://www.qor.test/about/\n"), std::string::npos) << headers;
}

// A record left behind that shares its bytes with another name (a hard
// link) is replaced as a name: the other name keeps its bytes.
TEST_F(VerifiedInstallerTest, AnOldRecordSharingItsBytesIsReplacedNotWrittenThrough) {
  serve_steam();
  fs::create_directories(steam_folder());
  const fs::path elsewhere = dir_ / "user-notes.txt";
  test_support::write_file(elsewhere, "the user's own notes");
  // Both names now refer to the same data on disk. Opening the record and writing into it would
  // change the notes too, whereas putting a new file under the name leaves them alone.
  fs::create_hard_link(elsewhere, steam_folder() / "acquisition.json");
  EXPECT_EQ(steam(), std::nullopt);
  EXPECT_EQ(test_support::read_file(elsewhere), "the user's own notes");
  EXPECT_NE(test_support::read_file(steam_folder() / "acquisition.json").find(support::sha256_hex(steam_)),
            std::string::npos);
  EXPECT_EQ(files_in(steam_folder()), (std::set<std::string>{"SteamSetup.exe", "acquisition.json"}));
}

TEST_F(VerifiedInstallerTest, AFreshPicoInstallRecordsItsRegionAndPins) {
  serve_pico();
  EXPECT_EQ(pico(PicoInstallRegion::other), std::nullopt);
  EXPECT_EQ(sink_.lines, full_run(pico_other_.size()));
  EXPECT_TRUE(test_support::read_file(pico_folder("other") / "PICOConnect-v10.6.6-win32-x64.exe") == pico_other_);
  const std::string sha = support::sha256_hex(pico_other_);
  // Compared with Steam, the PICO record adds region, version, expectedSize and expectedSha256.
  // The expected digest and the file's digest are equal here because a file with any other digest
  // is refused.
  EXPECT_EQ(test_support::read_file(pico_folder("other") / "acquisition.json"),
            "{\n"
            "  \"source\": \"official\",\n"
            "  \"sourcePage\": \"https://www.qor.test/global/software/pico-link\",\n"
            "  \"region\": \"other\",\n"
            "  \"downloadRoute\": \"https://downloads.qor.test" + kPicoOtherPath + "\",\n"
            "  \"version\": \"10.6.6\",\n"
            "  \"expectedSize\": " + std::to_string(pico_other_.size()) + ",\n"
            "  \"expectedSha256\": \"" + sha + "\",\n"
            "  \"fileSha256\": \"" + sha + "\",\n"
            "  \"leafSigner\": \"QOR Test PICO Publisher\"\n"
            "}");
}

// One row: what is on disk and what the server answers, how the sink and the
// launcher behave, then the exact reports, the code, and what is left.
struct EdgeCase {
  const char* name;
  // Arrange, install, reports and check all receive the fixture when the row runs, so they see
  // that row's state rather than the state at the time the table was built.
  std::function<void(VerifiedInstallerTest&)> arrange;
  std::function<std::optional<std::string>(VerifiedInstallerTest&)> install;
  // Called after the install, and compared as a complete list: an extra, missing or reordered
  // report fails the row.
  std::function<std::vector<std::string>(VerifiedInstallerTest&)> reports;
  std::optional<std::string> code;
  // Does nothing by default, so a row that has no extra conditions can stop at its code.
  std::function<void(VerifiedInstallerTest&)> check = [](VerifiedInstallerTest&) {};
};

// Steam's folder holds `bytes` as its installer before the run.
void steam_on_disk(VerifiedInstallerTest& t, const std::string& bytes);

TEST_F(VerifiedInstallerTest, EdgeCases) {
  using T = VerifiedInstallerTest;
  const auto n = [&](const std::string& bytes) { return std::to_string(bytes.size()); };
  const auto steam_run = [](T& t) { return t.steam(); };
  const auto pico_other_run = [](T& t) {
    return t.pico(PicoInstallRegion::other);
  };
  const auto steam_redirects = [](std::vector<std::string> hops) {
    // The hops are captured by value because the returned function runs long after this call has
    // ended.
    return [hops](T& t) {
      std::vector<std::string> lines;
      std::string from = kSteamPath;
      for (std::size_t i = 0; i < hops.size(); ++i) {
        // The path answered next is built from the index, not read from the header, so hop number
        // i must point to /hop followed by i. Hops to /hop1 and /hop2 give three script lines: the
        // Steam path to /hop1, /hop1 to /hop2, and /hop2 with the file.
        lines.push_back("downloads.qor.test\t" + from + "\tstatus=302\theader=Location: " + hops[i]);
        from = "/hop" + std::to_string(i + 1);
      }
      lines.push_back("downloads.qor.test\t" + from + "\tbody-file=steam.exe");
      t.script(lines);
    };
  };
  const auto failed_download = [](const std::string& code) {
    // No counted "downloading 0/..." line appears here: these failures are decided from the
    // response status and headers, before the body is started.
    return [code](T&) { return std::vector<std::string>{"downloading", "source_failed " + code}; };
  };
  // The signer name differs from the accepted "QOR Test Steam Publisher" in its last letter alone,
  // so the file is correctly signed and still has to be rejected by an exact name comparison.
  const std::string other_signed = test::signed_pe(
      dir_.path(), "QOR test Steam setup", test::make_signer(dir_ / "near", "near", "QOR Test Steam Publishes"));
  // Same size and signer as the pinned PICO file, another digest.
  std::string pico_twin;
  {
    fs::create_directories(dir_ / "twin");
    const fs::path in = dir_ / "twin" / "in.exe";
    test_support::write_file(in, test::make_pe("QOR test PICO Connect installer for otheR"));
    ASSERT_TRUE(test::sign_installer(in, dir_ / "twin" / "out.exe", test::pico_signer()));
    pico_twin = test_support::read_file(dir_ / "twin" / "out.exe");
    // These two checks guard the meaning of the rows that use the twin. With another size the
    // download would fail on its announced length, and with equal bytes it would be accepted, so
    // the digest check would never be reached.
    ASSERT_EQ(pico_twin.size(), pico_other_.size());
    ASSERT_NE(pico_twin, pico_other_);
  }

  // The launcher answers `answer` after a fresh download: the run's reports
  // end with `installing`, then an `installation_failed` report when `reported`.
  const auto launcher_row = [&](const char* name, LaunchAnswer answer, const std::string& code, bool reported) {
    return EdgeCase{name,
                    [answer](T& t) {
                      t.serve_steam();
                      // Set during arrange, because the table loop puts the default answer back
                      // before each row.
                      t.launcher_->answer = answer;
                    },
                    steam_run,
                    [&, code, reported](T&) {
                      // The installer did not finish successfully, so the closing inspecting
                      // report is removed. Declined and required elevation add nothing after
                      // installing, while the other failures add one installation_failed line with
                      // the same code.
                      auto lines = full_run(steam_.size());
                      lines.pop_back();
                      if (reported) lines.push_back("installation_failed " + code);
                      return lines;
                    },
                    code};
  };
  // The rows run in this order but do not build on each other, since the loop clears the data
  // folder and the shared fakes before each one.
  const std::vector<EdgeCase> cases = {
      {"reuse: no download, no record, two verifications",
       [&](T& t) {
         // The file on disk is the one the server would also send, so the requests count and the
         // missing record are what show that nothing was downloaded.
         steam_on_disk(t, steam_);
         t.serve_steam();
       },
       steam_run,
       [&](T&) {
         return std::vector<std::string>{"verifying 0/" + n(steam_), "verifying " + n(steam_) + "/" + n(steam_),
                                         "verifying 0/" + n(steam_), "verifying " + n(steam_) + "/" + n(steam_),
                                         "installing", "inspecting"};
       },
       std::nullopt,
       [&](T& t) {
         auto& e = t;
         EXPECT_EQ(e.requests(), 0u);
         EXPECT_EQ(e.files_in(e.steam_folder()), std::set<std::string>{"SteamSetup.exe"});
         EXPECT_EQ(e.launcher_->launched.size(), 1u);
       }},
      {"cache_rejected: the kept file is renamed aside and downloaded afresh",
       [&](T& t) {
         steam_on_disk(t, other_signed);
         t.serve_steam();
       },
       steam_run,
       [&](T&) {
         // A check that fails reports its start but no "n/n" line. The rejected copy therefore
         // adds two lines in front of the nine of a full run.
         return std::vector<std::string>{"verifying 0/" + n(other_signed), "cache_rejected " + kIntegrity} +
                full_run(steam_.size());
       },
       std::nullopt,
       [&](T& t) {
         auto& e = t;
         // The clock's stamp goes between the stem and the ending. The old bytes are kept under
         // this name, not deleted.
         const std::string rejected = "SteamSetup-" + kStamp + ".rejected.exe";
         EXPECT_EQ(e.files_in(e.steam_folder()),
                   (std::set<std::string>{"SteamSetup.exe", "acquisition.json", rejected}));
         EXPECT_TRUE(test_support::read_file(e.steam_folder() / rejected) == other_signed);
         EXPECT_TRUE(test_support::read_file(e.steam_folder() / "SteamSetup.exe") == e.steam_);
       }},
      {"two redirects on the download host are followed",
       steam_redirects({"https://downloads.qor.test/hop1", "/hop2"}), steam_run,
       [&](T&) { return full_run(steam_.size()); }, std::nullopt},
      {"a third redirect fails",
       steam_redirects({"https://downloads.qor.test/hop1", "/hop2", "/hop3"}), steam_run,
       failed_download(kDownload), kDownload},
      {"a redirect to http fails", steam_redirects({"http://downloads.qor.test/hop1"}), steam_run,
       failed_download(kDownload), kDownload},
      {"a redirect to another host fails", steam_redirects({"https://mirror.qor.test/hop1"}), steam_run,
       failed_download(kDownload), kDownload},
      {"206 with a body", [](T& t) {
         // The body is complete, yet the status alone is enough to refuse it.
         t.script(
             {"downloads.qor.test\t" + kSteamPath + "\tstatus=206\tbody-file=steam.exe"});
       },
       steam_run, failed_download(kDownload), kDownload},
      {"204", [](T& t) {
         t.script({"downloads.qor.test\t" + kSteamPath + "\tstatus=204"});
       },
       steam_run, failed_download(kDownload), kDownload},
      {"Steam announces 0 bytes", [](T& t) {
         t.script(
             {"downloads.qor.test\t" + kSteamPath + "\tbody-file=steam.exe\tlength=0"});
       },
       steam_run, failed_download(kDownload), kDownload},
      {"Steam announces 33,554,433 bytes", [](T& t) {
         // 33,554,432 bytes is 32 MiB, so this is one byte over the limit. It is refused from the
         // header, before any byte is counted.
         t.script(
             {"downloads.qor.test\t" + kSteamPath + "\tbody-file=steam.exe\tlength=33554433"});
       },
       steam_run, failed_download(kDownload), kDownload},
      {"a Steam body past 32 MiB without a length", [](T& t) {
         // The same size as in the row above, but not announced, so the limit can only be noticed
         // while the body arrives. That changes the code from a download failure to an integrity
         // failure and lets the "0/-" report through first.
         t.script(
             {"downloads.qor.test\t" + kSteamPath + "\tbody-bytes=33554433\tno-length"});
       },
       steam_run, [](T&) { return std::vector<std::string>{"downloading", "downloading 0/-", "source_failed " + kIntegrity}; },
       kIntegrity},
      {"a body without a length is taken", [](T& t) {
         t.script(
             {"downloads.qor.test\t" + kSteamPath + "\tbody-file=steam.exe\tno-length"});
       },
       steam_run,
       [&](T&) {
         const std::string s = n(steam_);
         const auto rest = full_run(steam_.size());
         // The first three entries of a full run are the download lines with a known total. They
         // are replaced by lines with "-", and the remaining six stay, because verification takes
         // its total from the file itself.
         return std::vector<std::string>{"downloading", "downloading 0/-", "downloading " + s + "/-"} +
                std::vector<std::string>(rest.begin() + 3, rest.end());
       },
       std::nullopt},
      {"an empty body", [](T& t) {
         // With no announced length, an empty answer is not refused at the header. It is caught
         // once the body has ended, as an integrity failure.
         t.script({"downloads.qor.test\t" + kSteamPath + "\tno-length"});
       },
       steam_run, [](T&) { return std::vector<std::string>{"downloading", "downloading 0/-", "source_failed " + kIntegrity}; },
       kIntegrity},
      {"a body shorter than announced", [&](T& t) {
         // One byte more is announced than is sent. The transfer counts as incomplete and no
         // completed line is reported.
         t.script(
             {"downloads.qor.test\t" + kSteamPath + "\tbody-file=steam.exe\tlength=" + std::to_string(steam_.size() + 1)});
       },
       steam_run,
       [&](T&) {
         return std::vector<std::string>{"downloading", "downloading 0/" + std::to_string(steam_.size() + 1),
                                         "source_failed " + kDownload};
       },
       kDownload},
      {"PICO announces another length than its region's size", [](T& t) {
         t.script(
             {"downloads.qor.test\t" + kPicoOtherPath + "\tbody-file=pico-other.exe\tlength=2559"});
       },
       pico_other_run, failed_download(kDownload), kDownload},
      {"PICO file of the right size and signer with another digest", [&](T& t) {
         // Announced length and signer both match the pin, so the download completes, and the
         // first verification is where it fails.
         test_support::write_file(t.server_files() / "twin.exe", pico_twin);
         t.script({"downloads.qor.test\t" + kPicoOtherPath + "\tbody-file=twin.exe"});
       },
       pico_other_run,
       [&](T&) {
         const std::string s = n(pico_twin);
         return std::vector<std::string>{"downloading", "downloading 0/" + s, "downloading " + s + "/" + s,
                                         "verifying 0/" + s, "source_failed " + kIntegrity};
       },
       kIntegrity},
      {"that PICO file found on disk is moved aside and downloaded again", [&](T& t) {
         auto& e = t;
         fs::create_directories(e.pico_folder("other"));
         test_support::write_file(e.pico_folder("other") / "PICOConnect-v10.6.6-win32-x64.exe", pico_twin);
         e.serve_pico();
       },
       pico_other_run,
       [&](T&) {
         return std::vector<std::string>{"verifying 0/" + n(pico_twin), "cache_rejected " + kIntegrity} +
                full_run(pico_other_.size());
       },
       std::nullopt,
       [&](T& t) {
         auto& e = t;
         EXPECT_TRUE(test_support::read_file(e.pico_folder("other") / ("PICOConnect-" + kStamp + ".rejected.exe")) ==
                     pico_twin);
       }},
      {"cancel while downloading", [](T& t) {
         auto& e = t;
         e.serve_steam();
         // Stops at the first counted report. A cancelled run returns the sink's code and makes no
         // source_failed report.
         e.sink_.answer_at = "downloading 0/" + std::to_string(e.steam_.size());
       },
       steam_run, [&](T&) { return std::vector<std::string>{"downloading", "downloading 0/" + n(steam_)}; },
       "qor.deployment.cancelled"},
      {"cancel while hashing", [](T& t) {
         auto& e = t;
         e.serve_steam();
         // Matches the first verification after the download, so the file has arrived in full but
         // nothing is launched.
         e.sink_.answer_at = "verifying 0/" + std::to_string(e.steam_.size());
       },
       steam_run,
       [&](T&) {
         const std::string s = n(steam_);
         return std::vector<std::string>{"downloading", "downloading 0/" + s, "downloading " + s + "/" + s,
                                         "verifying 0/" + s};
       },
       "qor.deployment.cancelled"},
      launcher_row("the elevation prompt declined (1223)",
                   std::unexpected(ProcessError{ProcessError::Kind::os, 1223, "cancelled by the user"}),
                   "qor.deployment.elevation_declined", false),
      launcher_row("elevation required (740)",
                   std::unexpected(ProcessError{ProcessError::Kind::os, 740, "elevation required"}),
                   "qor.deployment.elevation_required", false),
      launcher_row("another start failure", std::unexpected(ProcessError{ProcessError::Kind::os, 2, "not found"}),
                   "qor.deployment.process_failed", true),
      launcher_row("exit code 2", std::optional<std::int32_t>(2), "qor.deployment.install_failed", true),
      launcher_row("the installer outlives its time limit", std::optional<std::int32_t>(),
                   "qor.deployment.installer_timed_out", true),
      {"install folder under a symbolic link", [](T& t) {
         auto& e = t;
         // The link's target is a real, empty folder, so an installer that followed the link could
         // write there. The checks below require that it stays empty and that no request is made,
         // so the location is judged before the download.
         fs::create_directories(e.dir_ / "elsewhere");
         fs::create_directories(e.data());
         fs::create_directory_symlink(e.dir_ / "elsewhere", e.data() / "environment");
         e.serve_steam();
       },
       steam_run, [](T&) { return std::vector<std::string>{}; }, "qor.deployment.invalid_location",
       [](T& t) {
         auto& e = t;
         EXPECT_TRUE(fs::is_empty(e.dir_ / "elsewhere"));
         EXPECT_EQ(e.requests(), 0u);
       }},
      {"PICO other after china_mainland leaves the china_mainland folder alone", [](T& t) {
         auto& e = t;
         e.serve_pico();
         ASSERT_EQ(e.pico(PicoInstallRegion::china_mainland), std::nullopt);
         // Drops the reports of the first install, so the comparison covers just the second one.
         e.sink_.lines.clear();
       },
       pico_other_run, [&](T&) { return full_run(pico_other_.size()); }, std::nullopt,
       [](T& t) {
         auto& e = t;
         const std::string exe = "PICOConnect-v10.6.6-win32-x64.exe";
         EXPECT_EQ(e.files_in(e.pico_folder("china_mainland")), (std::set<std::string>{exe, "acquisition.json"}));
         EXPECT_TRUE(test_support::read_file(e.pico_folder("china_mainland") / exe) == e.pico_china_);
         EXPECT_NE(test_support::read_file(e.pico_folder("china_mainland") / "acquisition.json").find("china_mainland"),
                   std::string::npos);
         EXPECT_TRUE(test_support::read_file(e.pico_folder("other") / exe) == e.pico_other_);
       }},
      {"a pin that differs only in letter case", [](T& t) { t.serve_pico(); },
       [](T& t) {
         auto& e = t;
         auto a = pico_connect_acquisition(e.data(), PicoInstallRegion::other);
         // The file itself is the right one and only the pin's letters are changed, so the row
         // shows that digests are compared exactly, in lower case. The cast to unsigned char is
         // needed because toupper is undefined for negative values.
         for (char& c : *a.verification.pinned_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return e.run(a);
       },
       [&](T&) {
         const std::string s = n(pico_other_);
         return std::vector<std::string>{"downloading", "downloading 0/" + s, "downloading " + s + "/" + s,
                                         "verifying 0/" + s, "source_failed " + kIntegrity};
       },
       kIntegrity},
      {"the sink answers source_failed with its own code", [](T& t) {
         auto& e = t;
         e.script({"downloads.qor.test\t" + kSteamPath + "\tstatus=204"});
         // The sink's answer to the failure report takes the place of the failure's own code: the
         // report line still shows the download code, but the caller gets the cancel code.
         e.sink_.answer_at = "source_failed " + kDownload;
         e.sink_.answer = "qor.deployment.cancelled";
       },
       steam_run, failed_download(kDownload), "qor.deployment.cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh data folder, server script, sink and launcher per row.
    fs::remove_all(data());
    sink_ = RecordingSink();
    launcher_->launched.clear();
    // Needed because the launcher rows change the answer, and it would otherwise carry over into
    // the next row.
    launcher_->answer = std::optional<std::int32_t>(0);
    c.arrange(*this);
    // Cleared after arrange and before install, so a request count covers the tested install
    // alone, even when arrange ran one of its own.
    server_.clear_log();
    const auto code = c.install(*this);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(sink_.lines, c.reports(*this));
    EXPECT_TRUE(sink_.all_official);
    c.check(*this);
    // No partial file survives any row.
    if (fs::exists(data())) {
      // The iterator does not follow directory links by default, so a linked folder is seen as an
      // entry but not entered.
      for (const auto& e : fs::recursive_directory_iterator(data())) {
        EXPECT_EQ(e.path().string().find(".partial.exe"), std::string::npos) << e.path();
      }
    }
  }
}

void steam_on_disk(VerifiedInstallerTest& t, const std::string& bytes) {
  // Creates the file without an acquisition record, which is how a row can tell whether the run
  // wrote one.
  fs::create_directories(t.steam_folder());
  test_support::write_file(t.steam_folder() / "SteamSetup.exe", bytes);
}

// Replaces the file a run names with other bytes just before the run.
class SwappingRunner final : public orchestrator::ProcessRunner {
 public:
  SwappingRunner(const orchestrator::ProcessRunner& inner, fs::path swap_in) : inner_(inner), swap_in_(std::move(swap_in)) {}
  orchestrator::ProcessResult run(const orchestrator::ChildProcessOptions& o) const override {
    // Renaming puts a different file under the program's name and leaves the earlier one reachable
    // through descriptors already open on it. The source is used up, so an instance can swap once
    // and a second run would throw.
    fs::rename(swap_in_, o.program);
    return inner_.run(o);
  }
  orchestrator::ProcessResult run_with(const orchestrator::ChildProcessOptions& o,
                                       const std::function<bool()>& cancel) const override {
    fs::rename(swap_in_, o.program);
    return inner_.run_with(o, cancel);
  }

 private:
  // Held by reference, so the wrapped runner must outlive this one.
  const orchestrator::ProcessRunner& inner_;
  fs::path swap_in_;
};

class InstallerHostTest : public VerifiedInstallerTest {
 public:
  void SetUp() override {
    VerifiedInstallerTest::SetUp();
    const char* bin = std::getenv("QOR_BIN_DIR");
    // Has to be checked first, since building a string from a null pointer is undefined.
    ASSERT_NE(bin, nullptr);
    host_ = std::string(bin) + "/qor-installer-host";
    // The environment variable names a file, not its content. Later calls to scenario rewrite that
    // file and take effect at the next launch without touching the environment.
    scenario("record=" + (dir_ / "host-record").string());
    ::setenv("QOR_INSTALLER_HOST_SCENARIO", (dir_ / "scenario").c_str(), 1);
  }
  // The environment belongs to the whole process, so without this the setting would reach tests
  // that run later.
  void TearDown() override { ::unsetenv("QOR_INSTALLER_HOST_SCENARIO"); }
  void scenario(const std::string& text) { test_support::write_file(dir_ / "scenario", text + "\n"); }
  std::string host_;
};

TEST_F(InstallerHostTest, TheHostGetsTheArgumentsAndTheVerifiedBytes) {
  // This runner starts the real host program, so these tests do not use the fake launcher of the
  // base fixture.
  const orchestrator::SystemProcessRunner real(nullptr, orchestrator::installer_host_launcher(host_), nullptr);
  serve_steam();
  EXPECT_EQ(install_steam(data(), real, sink_, clock_), std::nullopt);
  EXPECT_EQ(test_support::read_file(dir_ / "host-record"), "/S\n");
  EXPECT_TRUE(test_support::read_file(dir_ / "host-record.bytes") == steam_);

  // The installer is swapped at its final name after the last verification:
  // the verified bytes still run.
  fs::remove(dir_ / "host-record.bytes");
  test_support::write_file(dir_ / "swap.exe", test::make_pe("not what was verified"));
  const SwappingRunner swapping(real, dir_ / "swap.exe");
  sink_ = RecordingSink();
  // The data folder still holds the first run's installer, so this run reuses it. The swap happens
  // inside the runner, after the last check and before the host starts.
  EXPECT_EQ(install_steam(data(), swapping, sink_, clock_), std::nullopt);
  EXPECT_EQ(sink_.lines.back(), "inspecting");
  EXPECT_TRUE(test_support::read_file(dir_ / "host-record.bytes") == steam_);
  // Shows that the swap really took place: the name leads to the other bytes although the verified
  // ones were run.
  EXPECT_EQ(test_support::read_file(steam_folder() / "SteamSetup.exe"), test::make_pe("not what was verified"));
}

TEST_F(InstallerHostTest, ExitCodesTimeOutsAndNoHost) {
  test_support::write_file(dir_ / "setup.exe", "setup bytes");
  const int fd = ::open((dir_ / "setup.exe").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto launcher = orchestrator::installer_host_launcher(host_);
  // The parameter text becomes two arguments, and everything after /D= stays one of them, spaces
  // included. The host's record below shows this with one argument per line.
  const orchestrator::ElevatedLaunch with_folder{(dir_ / "setup.exe").string(), "/S /D=C:\\Program Files\\QOR Tool", 60000,
                                                 fd};
  scenario("record=" + (dir_ / "host-record").string() + "\nexit=2");
  auto ended = launcher->launch_followed(with_folder);
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(ended->exit_code, 2);
  // An exit code and a handle to a running host exclude each other: here it has ended, so there is
  // nothing to hand back.
  EXPECT_EQ(ended->still_running, nullptr);
  EXPECT_EQ(test_support::read_file(dir_ / "host-record"), "/S\n/D=C:\\Program Files\\QOR Tool\n");
  EXPECT_EQ(test_support::read_file(dir_ / "host-record.bytes"), "setup bytes");

  // Past the wait the host keeps running and is handed back.
  fs::remove(dir_ / "host-record");
  // The host sleeps 800 ms and the launch waits 50 ms, so the wait ends long before the host does.
  // The record is written after the sleep, so its absence shows that the host has not finished.
  scenario("sleep_ms=800\nrecord=" + (dir_ / "host-record").string());
  ended = launcher->launch_followed({(dir_ / "setup.exe").string(), "/S", 50, fd});
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exit_code, std::nullopt);
  ASSERT_NE(ended->still_running, nullptr);
  EXPECT_FALSE(fs::exists(dir_ / "host-record"));
  // Waiting on the returned handle lets the host finish, so the record is there afterwards and the
  // next part does not overlap with this run.
  ended->still_running->wait();
  EXPECT_TRUE(fs::exists(dir_ / "host-record"));

  // Through the runner: the time-out, with the installer handed back.
  fs::remove(dir_ / "host-record");
  const orchestrator::SystemProcessRunner real(nullptr, launcher, nullptr);
  auto options = orchestrator::default_child_process_options();
  options.program = (dir_ / "setup.exe").string();
  options.program_fd = fd;
  options.args = {"/S"};
  options.elevated = true;
  // The scenario with the 800 ms sleep is still in force, so this limit is the first to run out.
  options.time_limit = orchestrator::RunDuration{0, 50'000'000};
  const auto timed_out = real.run(options);
  // Running out of time is not an error at this level: the result holds a value with timed_out
  // set, no exit code and the handle.
  ASSERT_TRUE(timed_out) << timed_out.error().message;
  EXPECT_TRUE(timed_out->timed_out);
  EXPECT_EQ(timed_out->exit_code, std::nullopt);
  ASSERT_NE(timed_out->still_running, nullptr);
  timed_out->still_running->wait();
  EXPECT_TRUE(fs::exists(dir_ / "host-record"));

  // Without a host there is no elevation.
  const orchestrator::SystemProcessRunner none(nullptr, orchestrator::installer_host_launcher(""), nullptr);
  // Given an empty host path, the start fails and is reported as a failed process, not as a
  // declined elevation.
  EXPECT_EQ(run_verified_installer(dir_ / "setup.exe", fd, none, sink_), "qor.deployment.process_failed");
  ::close(fd);
}

// Only the checked program, open, is handed to the host: a launch that names
// the program without its descriptor starts nothing, directly or through the
// runner.
TEST_F(InstallerHostTest, ALaunchWithoutTheCheckedProgramOpenIsRefused) {
  test_support::write_file(dir_ / "setup.exe", "setup bytes");
  const ProcessError refused{ProcessError::Kind::other, 0, "elevated launch needs the checked program open"};
  const auto launcher = orchestrator::installer_host_launcher(host_);
  // The descriptor is left out of the initializer, so it keeps its default value, which the
  // launcher refuses.
  const auto ended = launcher->launch_followed({(dir_ / "setup.exe").string(), "/S", 60000});
  // The choice keeps error() from being called on a successful result, which is undefined. An
  // unexpected success then compares as an empty error and fails in a readable way.
  EXPECT_EQ(ended ? ProcessError{} : ended.error(), refused);
  // The scenario from SetUp tells the host to write this file, so its absence shows that the host
  // was not started.
  EXPECT_FALSE(fs::exists(dir_ / "host-record"));

  const orchestrator::SystemProcessRunner real(nullptr, launcher, nullptr);
  auto options = orchestrator::default_child_process_options();
  options.program = (dir_ / "setup.exe").string();
  options.args = {"/S"};
  options.elevated = true;
  options.time_limit = orchestrator::RunDuration{60, 0};
  // Does nothing when the file is absent, and gives the second half its own starting point.
  fs::remove(dir_ / "host-record");
  const auto run = real.run(options);
  EXPECT_EQ(run ? ProcessError{} : run.error(), refused);
  EXPECT_FALSE(fs::exists(dir_ / "host-record"));
}

// A chain is plain when the path is absolute and each part that exists is a real directory. Parts
// that do not exist yet are allowed, so a folder still to be created passes, but not below a link
// or a regular file.
TEST(InstallerBuildingBlocks, PlainDirectoryChains) {
  TempDir dir;
  fs::create_directories(dir / "a" / "b");
  test_support::write_file(dir / "file", "x");
  fs::create_directory_symlink(dir / "a", dir / "link");
  const struct {
    fs::path path;
    bool plain;
  } cases[] = {
      {dir / "a" / "b", true},
      {dir / "a" / "b" / "not-yet" / "deeper", true},
      {dir / "link", false},
      {dir / "link" / "b", false},
      {dir / "link" / "b" / "not-yet", false},
      {dir / "file", false},
      {dir / "file" / "below", false},
      {"relative/path", false},
      {"/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(is_plain_directory_chain(c.path), c.plain);
  }
}

TEST(InstallerBuildingBlocks, StampsAndRedirects) {
  using std::chrono::system_clock;
  const auto at = [](std::int64_t ns) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(ns)));
  };
  EXPECT_EQ(acquisition_stamp(at(kStampNanos)), kStamp);
  // Zero is still a valid stamp, while one nanosecond before the epoch gives none, so a stamp
  // never carries a minus sign.
  EXPECT_EQ(acquisition_stamp(at(0)), "0");
  EXPECT_EQ(acquisition_stamp(at(-1)), std::nullopt);

  const auto rule = installer_redirect_policy("downloads.qor.test", "unreviewed Steam installer redirect");
  // The first argument is the number of the redirect, counted from 1. Two are allowed and the
  // third is refused even for a URL that is otherwise accepted.
  EXPECT_TRUE(rule(1, "https://downloads.qor.test/a"));
  EXPECT_TRUE(rule(2, "https://downloads.qor.test/a"));
  EXPECT_FALSE(rule(3, "https://downloads.qor.test/a"));
  EXPECT_FALSE(rule(1, "http://downloads.qor.test/a"));
  EXPECT_FALSE(rule(1, "https://mirror.qor.test/a"));
  // The whole host name has to match. This one merely begins with the allowed name, so a prefix
  // comparison would let it through.
  EXPECT_FALSE(rule(1, "https://downloads.qor.test.evil.test/a"));
  // Text that cannot be parsed as a URL is refused like any other mismatch.
  EXPECT_FALSE(rule(1, "not a url"));
}

}  // namespace
}  // namespace qor::pm
