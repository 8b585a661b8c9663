#pragma once
// Verified installer acquisition: how a vendor's installer is obtained,
// proved, kept, recorded and run.
//
// An acquisition prepares the install folder (a plain folder chain below the
// provider data folder), reuses an installer already there when it still
// verifies (else moves it aside as "<stem>-<stamp>.rejected.exe"),
// downloads a fresh copy into "<stem>-<stamp>.partial.exe" (created new,
// deleted on every way out), verifies size, SHA-256 and Authenticode signer,
// places it under its final name by hard link (never replacing), writes
// acquisition.json, verifies the final file once more through one descriptor
// opened without following links, and runs exactly that descriptor elevated
// with "/S". Progress and failures go to the caller's ActivitySink; the one
// result is a deployment code, or nothing on success. Nothing is retried.
//
// Runs on the calling thread, which it blocks for the whole download and run.
// The caller holds the deployment mutex, so one acquisition runs at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/deployment/backend.h"
#include "orchestrator/process/runner.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "support/json/json.h"
#include "support/transfer/http_client.h"

namespace qor::pm {

// Either an exact size with a bound on an announced length, or a window of 1
// to `max_bytes` bytes.
struct SizeRule {
  enum class Kind { exact, window };
  Kind kind = Kind::window;
  std::uint64_t expected = 0;           // exact: the size; window: unused
  std::uint64_t announced_bound = 0;    // exact: an announced length must not exceed this
  std::uint64_t max_bytes = 0;          // window: the largest size
  static SizeRule exact_size(std::uint64_t size, std::uint64_t bound) { return {Kind::exact, size, bound, 0}; }
  static SizeRule window_of(std::uint64_t max) { return {Kind::window, 0, 0, max}; }
  // The largest running total the rule allows.
  std::uint64_t most() const { return kind == Kind::exact ? expected : max_bytes; }
  // Whether a final size (or an announced length) fits.
  bool fits(std::uint64_t size) const { return kind == Kind::exact ? size == expected : size >= 1 && size <= max_bytes; }
};

// What verification checks besides the size: the pinned digest (64 lowercase
// hexadecimal digits, compared byte for byte; none: computed and recorded
// only) and the accepted signer names. An empty pin or name list fails.
struct VerificationRule {
  SizeRule size;
  std::optional<std::string> pinned_sha256;
  std::vector<std::string> signer_names;
};

// Where one installer comes from.
struct DownloadSource {
  std::string download_url;   // https, on the vendor's download host
  std::string official_page;  // sent as Referer, recorded as sourcePage
  std::string redirect_host;  // the one host redirects may lead to
  std::string refusal_text;   // names the installer when a redirect is refused
  std::chrono::seconds total_limit{1800};
};

// One installer's whole acquisition.
struct InstallerAcquisition {
  std::optional<support::RootName> data_folder;  // the provider data folder as named; none: nowhere to keep it
  std::filesystem::path relative_path;           // final installer path below it
  std::string stem;                     // of partial and rejected names
  DownloadSource source;
  VerificationRule verification;
  // acquisition.json members in order; "fileSha256" and "leafSigner" are
  // filled in after the verification (give them with any value).
  std::vector<std::pair<std::string, support::json::Value>> record;
  // How long the installer may run before it is left running on its own.
  orchestrator::RunDuration run_limit{1800, 0};
};

// The clocks of an acquisition: the system time for the stamp, the
// monotonic time for the once-a-second reports.
class AcquisitionClock {
 public:
  virtual ~AcquisitionClock() = default;
  virtual std::chrono::system_clock::time_point system_now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};
const AcquisitionClock& system_acquisition_clock();

// An absolute path in which every component that exists (checked with lstat,
// from the path up to the root) is a folder, not a link or anything else.
bool is_plain_directory_chain(const std::filesystem::path& path);
// The same for the path `relative` below the open folder `root`: every name
// on it that exists is a folder (looked at below `root`, no link followed).
bool is_plain_directory_chain_below(const support::BeneathDir& root, std::string_view relative);

// Follows a redirect only while at most two addresses were visited, to an
// address whose scheme is exactly https and whose host is exactly
// `allowed_host`. (`refusal_text` is what a refusal would say; it goes no
// further than the failed request.)
support::transfer::RedirectRule installer_redirect_policy(std::string allowed_host, std::string refusal_text);

// The stamp: nanoseconds since 1970 in decimal; none before 1970.
std::optional<std::string> acquisition_stamp(std::chrono::system_clock::time_point now);

// The digest of the file open at `fd` after the checks of verification, or a
// code; reports `verifying` to `sink`. The descriptor stays the caller's.
std::expected<std::string, std::string> verify_installer_fd(int fd, const VerificationRule& rule,
                                                            orchestrator::ActivitySink& sink,
                                                            const AcquisitionClock& clock);
// The same on the file `name` of the open folder `folder` (opened without
// following a link).
std::expected<std::string, std::string> verify_installer_file(const support::BeneathDir& folder,
                                                              std::string_view name,
                                                              const VerificationRule& rule,
                                                              orchestrator::ActivitySink& sink,
                                                              const AcquisitionClock& clock);

// Runs the installer open at `fd` (the verified one; `final_path` names it)
// elevated with "/S" for up to `limit` and maps the outcome to nothing or a
// code. A run past its limit leaves the installer running and hands it back
// through `still_running` when given.
std::optional<std::string> run_verified_installer(const std::filesystem::path& final_path, int fd,
                                                  const orchestrator::ProcessRunner& runner,
                                                  orchestrator::ActivitySink& sink,
                                                  std::shared_ptr<const orchestrator::RunningInstaller>* still_running = nullptr,
                                                  orchestrator::RunDuration limit = {1800, 0});

// The complete acquisition and run; every report carries the source
// `official`. Nothing on success, else one deployment code. An installer
// that outlived its time limit is handed back through `still_running` when
// given (the code is then qor.deployment.installer_timed_out).
std::optional<std::string> acquire_and_run_installer(
    const InstallerAcquisition& acquisition, const orchestrator::ProcessRunner& runner,
    orchestrator::ActivitySink& sink, const AcquisitionClock& clock = system_acquisition_clock(),
    std::shared_ptr<const orchestrator::RunningInstaller>* still_running = nullptr);

}  // namespace qor::pm
