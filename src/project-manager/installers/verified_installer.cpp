/*
 * Takes a vendor's installer from a download address to a finished elevated run, in two stages.
 * acquire opens the folder below the data folder, reuses or downloads the installer, and hands the
 * open folder and the final path back. acquire_and_run_installer then opens that file once,
 * verifies it through that descriptor and gives the same descriptor to the runner. In the steps
 * that return an optional code, empty means go on and a string ends the work. The ActivitySink
 * takes part in this control flow: a code it answers to a progress report stops the step that sent
 * it.
 */
#include "project-manager/installers/verified_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "project-manager/installers/deployment_codes.h"
#include "project-manager/installers/deployment_reports.h"
#include "project-manager/installers/installer_signer.h"
#include "support/fs/beneath_root.h"
#include "support/fs/atomic_file.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "support/url/url.h"
#include "support/fs/foreign_files.h"
#include "support/fs/untrusted_file.h"

namespace qor::pm {

namespace {

using orchestrator::ActivitySink;
using orchestrator::DeploymentActivity;
using orchestrator::DeploymentPhase;
using orchestrator::EditorSource;
using Code = std::string;

// The file is hashed in pieces of this size, so memory use does not grow with the installer.
constexpr std::size_t kInstallerVerifyBlock = 262144;
constexpr std::size_t kBodyWindow = 8u << 20;
constexpr auto kReportEvery = std::chrono::seconds(1);
// These two are compared with the os_code of a run that gave no result, and only when the error
// kind is os; they separate a declined elevation from a required one.
constexpr int kInstallerErrorCancelled = 1223;
constexpr int kInstallerErrorElevationRequired = 740;

// Holds no state, so the one shared instance can serve every caller.
class SystemAcquisitionClock final : public AcquisitionClock {
 public:
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
};

// Sets the source of every report before passing it on.
class OfficialSink final : public ActivitySink {
 public:
  explicit OfficialSink(ActivitySink& inner) : inner_(inner) {}
  // Works on a copy because the activity is const. The inner sink's answer goes back unchanged, so
  // a stop code still reaches the step that reported.
  std::optional<std::string> report(const DeploymentActivity& a) override {
    DeploymentActivity with_source = a;
    with_source.source = EditorSource::official;
    return inner_.report(with_source);
  }

 private:
  // Held by reference, so the wrapped sink must outlive this object.
  ActivitySink& inner_;
};

// Reports at most once per whole second, after the fixed first report.
class Throttle {
 public:
  // The interval starts at construction, so build this right after sending the first report.
  explicit Throttle(const AcquisitionClock& clock) : clock_(clock), last_(clock.steady_now()) {}
  // A true answer also restarts the interval, so ask only when a report will follow. Built at 0.0
  // s, calls at 0.4, 1.2, 2.1 and 2.2 s give false, true, false, true.
  bool due() {
    const auto now = clock_.steady_now();
    if (now - last_ < kReportEvery) return false;
    last_ = now;
    return true;
  }

 private:
  const AcquisitionClock& clock_;
  std::chrono::steady_clock::time_point last_;  // the last report's time
};

// Deletes the partial file on every way out of the download stage.
class InstallerPartialGuard {
 public:
  InstallerPartialGuard(const support::BeneathDir& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  // After a successful placement the final name is a second hard link to the same data, so
  // removing this name leaves the installer in place. The result is dropped because a destructor
  // has no way to return a code.
  ~InstallerPartialGuard() { (void)folder_.remove_entry(name_); }
  InstallerPartialGuard(const InstallerPartialGuard&) = delete;
  InstallerPartialGuard& operator=(const InstallerPartialGuard&) = delete;

 private:
  const support::BeneathDir& folder_;  // outlives the guard
  std::string name_;                   // the partial file's name in folder_
};

// Accepts digits only: a sign, a space or an empty text gives nothing. The limit of 19 digits
// rules out overflow, since 9999999999999999999 is still below 2^64.
std::optional<std::uint64_t> installer_parse_length(const std::string& text) {
  if (text.empty() || text.size() > 19) return {};
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// An exact rule asks for both the bound and equality. With expected 100 and bound 120, an
// announced 100 passes and 110 fails; a bound below the expected size would refuse every announced
// length. A window rule refuses an announced zero.
bool announced_length_fits(const SizeRule& rule, std::uint64_t length) {
  if (rule.kind == SizeRule::Kind::exact) return length <= rule.announced_bound && length == rule.expected;
  return rule.fits(length);
}

// Downloads into `file`; nothing, or a code. Closes the file in every case.
std::optional<Code> download_installer(const DownloadSource& source, const SizeRule& rule, support::NewFile file,
                                       ActivitySink& sink, const AcquisitionClock& clock) {
  // Sent before the request, so the sink can stop the download before it starts.
  if (auto code = sink.report(deployment_activity(DeploymentPhase::downloading))) return code;
  support::transfer::Client client(support::transfer::ClientSettings{
      "QOR-N1", std::chrono::seconds(30), std::chrono::seconds(60), 3});
  support::transfer::Request request;
  request.url = source.download_url;
  request.headers = {{"Referer", source.official_page}};
  // A fixed point in time taken before the send. It uses the transfer clock, so a substitute
  // AcquisitionClock has no influence on it.
  request.deadline = support::transfer::Clock::now() + source.total_limit;
  request.redirect = installer_redirect_policy(source.redirect_host, source.refusal_text);
  request.body_window = kBodyWindow;
  // Stays false: the transfer is not cancelled through this flag. A stop comes from the sink's
  // answers between chunks.
  const std::atomic<bool> never{false};
  auto response = client.send(request, never);
  if (!response || (*response)->status() != 200) return deploy_code::installer_download_failed;
  std::optional<std::uint64_t> announced;
  // A missing length is accepted; the running total and the later verification then judge the
  // size. A length that is present but unreadable or does not fit ends the download before any
  // byte is written.
  if (const auto length = (*response)->header("Content-Length")) {
    announced = installer_parse_length(*length);
    if (!announced || !announced_length_fits(rule, *announced)) return deploy_code::installer_download_failed;
  }
  if (auto code = sink.report(deployment_activity(DeploymentPhase::downloading, {}, 0, announced))) return code;
  Throttle throttle(clock);
  std::uint64_t total = 0;
  for (;;) {
    // The result has two layers: no outer value is a failed transfer, an empty inner value is the
    // end of the body.
    auto chunk = (*response)->next_chunk(never);
    if (!chunk) return deploy_code::installer_download_failed;
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    // Tested before the write, so the file never grows past the limit. With a limit of 1000 and
    // 900 bytes received, a chunk of 101 bytes stops here with 900 on disk.
    if (total + bytes.size() > rule.most()) return deploy_code::installer_integrity_failed;
    if (!file.write(bytes)) return deploy_code::installer_download_failed;
    total += bytes.size();
    if (throttle.due()) {
      if (auto code = sink.report(deployment_activity(DeploymentPhase::downloading, {}, total, announced))) return code;
    }
  }
  // Catches an empty body and one that differs from its announced length. Without an announced
  // length, a body too short for an exact rule gets through here and fails at the size check in
  // verify_installer_fd.
  if (total == 0 || (announced && total != *announced)) return deploy_code::installer_integrity_failed;
  // Not throttled, so the sink gets the final total even when the last report was less than a
  // second ago.
  if (auto code = sink.report(deployment_activity(DeploymentPhase::downloading, {}, total, announced))) return code;
  if (!file.sync_and_close()) return deploy_code::installer_download_failed;
  return std::nullopt;
}

// The file held for verification: never through a link at its name, and a
// FIFO or a device there is refused rather than waited on.
struct VerifiedFile {
  // Owns the descriptor. The struct must stay alive for as long as the number from get() is in
  // use.
  std::optional<support::UntrustedFile> file;
  int get() const { return file ? file->fd() : -1; }
};

// The reason for a failed open is dropped. Callers see -1 from get() and treat it as a failed
// integrity check.
VerifiedFile open_for_verification(const support::BeneathDir& folder, std::string_view name) {
  auto opened = support::UntrustedFile::open_beneath(folder, name);
  if (!opened) return {};
  return {std::move(*opened)};
}

// Whether anything stands at `name` in the open folder (a link included: it
// is then verified, which refuses it, and moved aside as a name).
bool installer_name_taken(const support::BeneathDir& folder, const std::string& name) {
  // A failed lookup counts as taken, so the caller goes on to verify the name instead of assuming
  // that it is free.
  const auto st = folder.status(name);
  return !st || *st;
}

// Keeps the refused file under a new name and frees the final name for the link step. Stem "app"
// and stamp "1500000000" give "app-1500000000.rejected.exe".
std::optional<Code> rename_to_rejected(const support::BeneathDir& folder, const std::filesystem::path& final_path,
                                       const std::string& stem, const std::string& stamp) {
  const std::string rejected = stem + "-" + stamp + ".rejected.exe";
  if (!folder.rename(final_path.filename().string(), rejected)) return deploy_code::installer_download_failed;
  return std::nullopt;
}

// Puts the verified partial file under the final name; nothing or a code.
std::optional<Code> place_verified_installer(const support::BeneathDir& folder, const std::filesystem::path& partial,
                                             const std::filesystem::path& final_path,
                                             const std::string& stem, const std::string& stamp,
                                             const VerificationRule& rule, ActivitySink& sink,
                                             const AcquisitionClock& clock) {
  // acquire looked at this name before the download, and something may have appeared there since.
  // If that file verifies it is kept, and the new partial file goes away with its guard.
  if (installer_name_taken(folder, final_path.filename().string())) {
    auto kept = verify_installer_file(folder, final_path.filename().string(), rule, sink, clock);
    if (kept) return std::nullopt;
    // Only a failed integrity check moves the file aside. Any other code, such as a stop from the
    // sink, says nothing about the file and leaves it where it is.
    if (kept.error() != deploy_code::installer_integrity_failed) return kept.error();
    if (auto code = rename_to_rejected(folder, final_path, stem, stamp)) return code;
  }
  // A link instead of a rename: if an entry appears at the final name after the check above, this
  // fails and does not overwrite it.
  if (!support::link_new_name(folder, partial.filename().string(), final_path.filename().string())) {
    return deploy_code::installer_download_failed;
  }
  return std::nullopt;
}

std::optional<Code> write_record(const support::BeneathDir& folder, const InstallerAcquisition& acquisition,
                                 const std::string& digest) {
  support::json::Value record = support::json::Value::object();
  // The order of the members is the order given in the acquisition. The leaf signer is the first
  // name of the rule, so the order of signer_names matters, and at() throws on an empty list.
  for (const auto& [key, value] : acquisition.record) {
    if (key == "fileSha256") record[key] = digest;
    else if (key == "leafSigner") record[key] = acquisition.verification.signer_names.at(0);
    else record[key] = value;
  }
  if (!folder.write_file("acquisition.json", support::json::write_pretty(record))) {
    return deploy_code::installer_download_failed;
  }
  return std::nullopt;
}

// Steps before the run: report every code but the two quiet ones as
// `source_failed`; the sink may answer with another code.
Code failed_before_run(const Code& code, ActivitySink& sink) {
  if (code == deploy_code::cancelled || code == deploy_code::invalid_location) return code;
  DeploymentActivity a = deployment_activity(DeploymentPhase::source_failed);
  a.cause = code;
  // The sink's answer replaces the code: if a failed download is reported and the sink answers
  // with cancelled, the caller gets cancelled.
  if (auto answered = sink.report(a)) return *answered;
  return code;
}

// Codes about cancelling or elevation pass through without a report. The others, such as a timeout
// or a nonzero exit, are reported as a failed installation, and here too the sink may answer with
// another code.
Code installer_failed_in_run(const Code& code, ActivitySink& sink) {
  if (code == deploy_code::cancelled || code == deploy_code::elevation_required ||
      code == deploy_code::elevation_declined)
    return code;
  DeploymentActivity a = deployment_activity(DeploymentPhase::installation_failed);
  a.cause = code;
  if (auto answered = sink.report(a)) return *answered;
  return code;
}

// Steps 1 to 8 and the reuse check: the final path verified and ready to
// open for the run in the folder `dir` (opened here), or a code (not yet
// reported).
std::optional<Code> acquire(const InstallerAcquisition& acquisition, ActivitySink& sink, const AcquisitionClock& clock,
                            std::filesystem::path& final_path, std::optional<support::BeneathDir>& dir) {
  if (!acquisition.data_folder) return deploy_code::installer_download_failed;
  const support::RootName& data = *acquisition.data_folder;
  final_path = data.path() / acquisition.relative_path;
  const auto folder = final_path.parent_path();
  // A relative path "a/b/setup.exe" gives "a/b". A bare "setup.exe" gives an empty string and is
  // refused below, so the installer must lie in a folder of its own below the data folder.
  const std::string folder_relative = acquisition.relative_path.parent_path().generic_string();
  if (folder.empty() || !final_path.has_filename() || folder_relative.empty()) {
    return deploy_code::installer_download_failed;
  }
  // The data folder's own chain as it is named; below it the download folder
  // is made and opened with no name on the way followed as a link.
  if (!is_plain_directory_chain(data.path())) return deploy_code::invalid_location;
  auto root = support::open_or_make_root(data);
  if (!root) return deploy_code::installer_download_failed;
  auto made = root->make_folders(folder_relative);
  if (!made) {
    // ELOOP and ENOTDIR mean that a name on the way is a link or not a folder, which makes the
    // location invalid; failed_before_run returns that code without a report. Other errors count
    // as a failed download.
    const int error = made.error().error_number;
    return error == ELOOP || error == ENOTDIR ? deploy_code::invalid_location : deploy_code::installer_download_failed;
  }
  // The caller owns the handle because it opens the final file through it after this function
  // returns. The guard below also refers to it.
  dir.emplace(std::move(*made));

  // One stamp serves both the rejected and the partial name of this acquisition. It is made before
  // any file is touched, so a clock set before 1970 changes none.
  const auto stamp = acquisition_stamp(clock.system_now());
  if (!stamp) return deploy_code::installer_download_failed;

  const std::string final_name = final_path.filename().string();
  if (installer_name_taken(*dir, final_name)) {
    auto kept = verify_installer_file(*dir, final_name, acquisition.verification, sink, clock);
    // Reuse ends here: nothing is downloaded and acquisition.json is left as it stands.
    if (kept) return std::nullopt;
    if (kept.error() != deploy_code::installer_integrity_failed) return kept.error();
    DeploymentActivity rejected = deployment_activity(DeploymentPhase::cache_rejected);
    rejected.cause = deploy_code::installer_integrity_failed;
    // Reported before the rename, so a sink that stops here leaves the old file under its name.
    if (auto code = sink.report(rejected)) return code;
    if (auto code = rename_to_rejected(*dir, final_path, acquisition.stem, *stamp)) return code;
  }

  const std::string partial_name = acquisition.stem + "-" + *stamp + ".partial.exe";
  const auto partial = folder / partial_name;
  auto file = support::NewFile::create(*dir, partial_name);
  if (!file) return deploy_code::installer_download_failed;
  // Built only after the creation succeeded. Otherwise a failed creation could delete a file that
  // someone else had put under this name.
  InstallerPartialGuard guard(*dir, partial_name);
  if (auto code = download_installer(acquisition.source, acquisition.verification.size, std::move(*file), sink, clock)) {
    return code;
  }
  // The download has closed its file by now, so this opens the finished file afresh by name. The
  // digest found here is the one that goes into the record.
  auto digest = verify_installer_file(*dir, partial_name, acquisition.verification, sink, clock);
  if (!digest) return digest.error();
  if (auto code = place_verified_installer(*dir, partial, final_path, acquisition.stem, *stamp,
                                           acquisition.verification, sink, clock)) {
    return code;
  }
  // Comes last, so a new record is written only once an installer stands under the final name.
  return write_record(*dir, acquisition, *digest);
}

}  // namespace

const AcquisitionClock& system_acquisition_clock() {
  // Built on first use and kept until the program ends, so the reference is fit to be a default
  // argument.
  static const SystemAcquisitionClock clock;
  return clock;
}

bool is_plain_directory_chain(const std::filesystem::path& path) {
  // A relative path is refused because its walk upwards would not reach the root folder.
  if (!path.is_absolute()) return false;
  // Walks "/a/b", "/a", "/" and stops at the root, which is its own parent. Names that do not
  // exist are accepted; a lookup that fails is not.
  for (std::filesystem::path at = path;; at = at.parent_path()) {
    const auto st = support::foreign_link_status(at);
    if (!st) return false;
    if (*st && !S_ISDIR((*st)->st_mode)) return false;
    if (at == at.parent_path()) return true;
  }
}

// Walks down from the top, unlike the check above: "a/b/c" is looked at as "a", "a/b" and "a/b/c".
// An empty path has no parts and passes.
bool is_plain_directory_chain_below(const support::BeneathDir& root, std::string_view relative) {
  std::string at;
  for (const auto& part : std::filesystem::path(relative)) {
    const std::string name = part.generic_string();
    // A trailing slash yields an empty part, and "." names the same folder again.
    if (name.empty() || name == ".") continue;
    at += (at.empty() ? "" : "/") + name;
    const auto st = root.status(at);
    if (!st) return false;
    if (!*st) return true;  // nothing further down exists either
    if (!S_ISDIR((*st)->st_mode)) return false;
  }
  return true;
}

support::transfer::RedirectRule installer_redirect_policy(std::string allowed_host, std::string refusal_text) {
  (void)refusal_text;  // a refused hop ends the request; only the code travels on
  // The host is moved into the rule, which may therefore outlive this call.
  return [host = std::move(allowed_host)](int visited, const std::string& next) {
    if (visited > 2) return false;
    // An address that cannot be parsed is refused. The host is compared whole, so a subdomain of
    // the allowed host does not pass.
    const auto url = support::url::parse(next);
    return url && url->scheme == "https" && url->host == host;
  };
}

// Exactly 1970 gives "0". A time 1.5 seconds later splits into 1 second and 500000000 nanoseconds
// and gives "1500000000".
std::optional<std::string> acquisition_stamp(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
  // Computed in 128 bits because a signed 64-bit count of nanoseconds since 1970 runs out in the
  // year 2262.
  const unsigned __int128 stamp =
      static_cast<unsigned __int128>(seconds.count()) * 1'000'000'000u + static_cast<unsigned __int128>(nanos.count());
  std::string digits;
  unsigned __int128 rest = stamp;
  // Remainders give the lowest digit first, hence the insertion at the front. The test at the end
  // of the loop lets zero still produce one digit.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    rest /= 10;
  } while (rest != 0);
  return digits;
}

// Goes from the cheap checks to the costly ones: file type, size, digest, signer. A failed check
// gives the integrity code; any other code comes from the sink, and callers rely on that
// difference before they move a file aside.
std::expected<std::string, std::string> verify_installer_fd(int fd, const VerificationRule& rule, ActivitySink& sink,
                                                            const AcquisitionClock& clock) {
  struct stat st {};
  // Only a regular file has a size that can be held against the rule and contents that can be read
  // by offset.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(deploy_code::installer_integrity_failed);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!rule.size.fits(size)) return std::unexpected(deploy_code::installer_integrity_failed);
  if (auto code = sink.report(deployment_activity(DeploymentPhase::verifying, {}, 0, size))) {
    return std::unexpected(*code);
  }
  support::Hasher hasher(support::DigestAlgorithm::sha256);
  std::string block(kInstallerVerifyBlock, '\0');
  Throttle throttle(clock);
  std::uint64_t read = 0;
  for (;;) {
    // Reads at an explicit offset, so the descriptor's own position does not move and its later
    // users find it unchanged.
    const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(read));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(deploy_code::installer_integrity_failed);
    if (n == 0) break;
    read += static_cast<std::uint64_t>(n);
    // The file may grow while it is read; this keeps the work within the rule even then.
    if (read > rule.size.most()) return std::unexpected(deploy_code::installer_integrity_failed);
    hasher.update(block.data(), static_cast<std::size_t>(n));
    if (throttle.due()) {
      if (auto code = sink.report(deployment_activity(DeploymentPhase::verifying, {}, read, size))) {
        return std::unexpected(*code);
      }
    }
  }
  const std::string digest = hasher.finish_hex();
  // The length read must equal the size seen at the start, which catches a file that changed
  // length in between. The signer is checked only when length and digest hold. An empty pin can
  // never equal a digest, so it fails, while no pin skips the comparison.
  if (read != size || (rule.pinned_sha256 && digest != *rule.pinned_sha256) ||
      !check_installer_signer_fd(fd, rule.signer_names, installer_trust_anchors_pem())) {
    return std::unexpected(deploy_code::installer_integrity_failed);
  }
  if (auto code = sink.report(deployment_activity(DeploymentPhase::verifying, {}, size, size))) {
    return std::unexpected(*code);
  }
  return digest;
}

std::expected<std::string, std::string> verify_installer_file(const support::BeneathDir& folder, std::string_view name,
                                                              const VerificationRule& rule, ActivitySink& sink,
                                                              const AcquisitionClock& clock) {
  // This descriptor closes on return, and a later open of the same name might reach another file.
  // Code that goes on to use the file must hold its own descriptor and call verify_installer_fd.
  const VerifiedFile fd = open_for_verification(folder, name);
  if (fd.get() < 0) return std::unexpected(deploy_code::installer_integrity_failed);
  return verify_installer_fd(fd.get(), rule, sink, clock);
}

std::optional<std::string> run_verified_installer(const std::filesystem::path& final_path, int fd,
                                                  const orchestrator::ProcessRunner& runner, ActivitySink& sink,
                                                  std::shared_ptr<const orchestrator::RunningInstaller>* still_running,
                                                  orchestrator::RunDuration limit) {
  // Last chance for the sink to stop: a code here leaves the installer unstarted.
  if (auto code = sink.report(deployment_activity(DeploymentPhase::installing))) return code;
  auto options = orchestrator::default_child_process_options();
  options.program = final_path.string();
  options.args = {"/S"};
  options.elevated = true;
  options.time_limit = limit;
  options.max_output_bytes = 65536;
  // The descriptor still belongs to the caller and must stay open until the run returns.
  options.program_fd = fd;
  const auto result = runner.run(options);
  if (!result) {
    const auto& e = result.error();
    if (e.kind == orchestrator::ProcessError::Kind::os && e.os_code == kInstallerErrorCancelled) {
      return deploy_code::elevation_declined;
    }
    if (e.kind == orchestrator::ProcessError::Kind::os && e.os_code == kInstallerErrorElevationRequired) {
      return deploy_code::elevation_required;
    }
    return deploy_code::process_failed;
  }
  // Tested first, because an installer that is still running has no final exit code.
  if (result->timed_out) {
    // Written only in this case. Callers should start with an empty pointer, as other outcomes
    // leave it untouched.
    if (still_running) *still_running = result->still_running;
    return deploy_code::installer_timed_out;
  }
  if (result->cancelled) return deploy_code::cancelled;
  if (result->exit_code == 0) {
    // The installer has already succeeded here, yet a code from the sink still becomes the result.
    if (auto code = sink.report(deployment_activity(DeploymentPhase::inspecting))) return code;
    return std::nullopt;
  }
  return deploy_code::install_failed;
}

std::optional<std::string> acquire_and_run_installer(const InstallerAcquisition& acquisition,
                                                     const orchestrator::ProcessRunner& runner, ActivitySink& sink,
                                                     const AcquisitionClock& clock,
                                                     std::shared_ptr<const orchestrator::RunningInstaller>* still_running) {
  OfficialSink official(sink);
  std::filesystem::path final_path;
  // Declared here so that the folder opened by acquire stays open for the second look at the file.
  std::optional<support::BeneathDir> dir;
  if (auto code = acquire(acquisition, official, clock, final_path, dir)) return failed_before_run(*code, official);

  // The file verified here is the file that runs: one descriptor, opened
  // without following a link, read for the checks and handed to the run.
  const VerifiedFile fd = open_for_verification(*dir, final_path.filename().string());
  // Nothing has run yet, so this and the next failure are reported as failures of the source.
  if (fd.get() < 0) return failed_before_run(deploy_code::installer_integrity_failed, official);
  // Repeated although acquire has just verified: that check used another descriptor, and for a
  // fresh download also the partial name. Only this pass covers the descriptor that runs.
  if (auto digest = verify_installer_fd(fd.get(), acquisition.verification, official, clock); !digest) {
    return failed_before_run(digest.error(), official);
  }
  if (auto code = run_verified_installer(final_path, fd.get(), runner, official, still_running,
                                           acquisition.run_limit)) {
    return installer_failed_in_run(*code, official);
  }
  return std::nullopt;
}

}  // namespace qor::pm
