/*
 * Installs the Unity editor by fetching its Windows installer, checking it and running it, edition
 * by edition in the order of the policy. For an edition, an installer already in the data folder
 * is used if it passes the checks; otherwise the sources are tried in turn, and the accepted file
 * is stored, checked again and run from the descriptor that was checked. Reports to the caller
 * pass through one relay, which hands back the sink's answer and remembers the versions already
 * run. Failures come back as codes: some end the call, others lead to the next source, the next
 * edition or the Hub fallback.
 */
#include "project-manager/deployment/unity_editor_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "project-manager/editor_verify.h"
#include "project-manager/installers/deployment_codes.h"
#include "project-manager/installers/deployment_reports.h"
#include "support/fs/beneath_root.h"
#include "support/fs/atomic_file.h"
#include "support/digest.h"
#include "support/json/json.h"
#include "support/transfer/http_client.h"
#include "support/url/url.h"
#include "support/utf8.h"
#include "support/fs/foreign_files.h"
#include "support/fs/untrusted_file.h"

namespace qor::pm {

namespace {

using orchestrator::ActivitySink;
using orchestrator::DeploymentActivity;
using orchestrator::DeploymentPhase;
using orchestrator::EditorEdition;
using orchestrator::EditorSource;
using Code = std::string;
using Outcome = std::expected<std::string, Code>;

constexpr std::uint64_t kMaxInstaller = 4294967296ull;  // 4 GiB
constexpr std::size_t kMaxPage = 2000000;
constexpr std::size_t kVerifyBlock = 262144;
// Windows' ERROR_CANCELLED and ERROR_ELEVATION_REQUIRED: the user turned the elevation prompt
// down, or the program needs elevation and was started without it.
constexpr int kErrorCancelled = 1223;
constexpr int kErrorElevationRequired = 740;

// This text names the edition's folder in the data folder and below the editor root, appears in
// reports, and is what the installed editor's own version is compared with.
std::string version_text(EditorEdition e) {
  return std::string(e == EditorEdition::global ? EDITOR_VERSION : EDITOR_CHINA_VERSION);
}

const std::vector<std::string>& signers(const UnityPins& pins, EditorEdition e) {
  return e == EditorEdition::global ? pins.global_signers : pins.china_signers;
}

const std::string& pinned_md5(const UnityPins& pins, EditorEdition e) {
  return e == EditorEdition::global ? pins.editor_md5_global : pins.editor_md5_china;
}

std::string release_notes_page(const UnityPins& pins) {
  return "https://" + pins.web_host + "/releases/editor/whats-new/" + std::string(EDITOR_VERSION);
}

// The version and changeset in the query are written out here, percent-encoded, and do not follow
// the EDITOR_VERSION and EDITOR_CHANGESET constants.
std::string mirror_page(const UnityPins& pins) {
  return "https://" + pins.mirror_host + "/download?v=unityhub%3A%2F%2F2022.3.22f1%2F887be4894c44";
}

// The accepted edition of an installer's MD5 for a requested edition.
std::optional<EditorEdition> classify_md5(const UnityPins& pins, const std::string& md5, EditorEdition requested) {
  // The two editions are not symmetric: a global installer serves only a request for global, a
  // China installer serves either request. An empty pin matches nothing.
  if (md5.size() != 32) return std::nullopt;
  if (!pins.editor_md5_global.empty() && md5 == pins.editor_md5_global) {
    if (requested == EditorEdition::global) return EditorEdition::global;
    return std::nullopt;
  }
  if (!pins.editor_md5_china.empty() && md5 == pins.editor_md5_china) return EditorEdition::china;
  return std::nullopt;
}

// Every report passes here: it keeps the current version (a report without
// one gets it, a report with one makes it current) and the versions whose
// installer has run.
class Relay {
 public:
  explicit Relay(ActivitySink& sink) : sink_(sink) {}
  // Returns the sink's answer: nothing to go on, or the code with which the caller ends its work.
  std::optional<Code> report(DeploymentActivity a) {
    if (a.editor_version) {
      current_ = *a.editor_version;
    } else {
      a.editor_version = current_;
    }
    // Noted before the sink is asked, so a version counts as run even when the sink's answer then
    // stops the installer from starting.
    if (a.phase == DeploymentPhase::installing) already_run_.push_back(*a.editor_version);
    return sink_.report(a);
  }
  void start(std::string version) { current_ = std::move(version); }
  bool has_run(const std::string& version) const {
    for (const auto& v : already_run_) {
      if (v == version) return true;
    }
    return false;
  }

 private:
  ActivitySink& sink_;
  std::string current_;                   // the version reports are about
  std::vector<std::string> already_run_;  // versions whose installer ran in this call
};

DeploymentActivity with_cause(DeploymentActivity a, const Code& cause) {
  a.cause = cause;
  return a;
}

// Removes a partial download below the data folder on every way out.
struct Unlink {
  const support::BeneathDir& root;  // outlives the guard
  std::string relative;             // the partial file below root
  ~Unlink() { (void)root.remove_entry(relative); }
};

struct Accepted {
  EditorEdition edition;
  std::string sha256;
};

// Size, MD5 for the requested edition, signer: the accepted edition and the
// SHA-256, or a code. Reads the file open at `fd`; the signer check reads the
// same open file.
std::expected<Accepted, Code> verify_editor_installer_fd(const UnityToolContext& ctx, int fd,
                                                         EditorEdition requested, Relay& relay) {
  // Size and type come from the open descriptor, so they belong to the file that is read and not
  // to whatever the name leads to later. An empty file and one over 4 GiB are refused before any
  // hashing.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxInstaller) {
    return std::unexpected(deploy_code::editor_integrity_failed);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (auto code = relay.report(deployment_activity(DeploymentPhase::verifying, {}, 0, size))) {
    return std::unexpected(*code);
  }
  support::Hasher md5(support::DigestAlgorithm::md5);
  support::Hasher sha(support::DigestAlgorithm::sha256);
  std::vector<char> block(kVerifyBlock);
  std::uint64_t read_total = 0;
  auto last = ctx.clock->steady_now();
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so the same open
    // file can be read again from the start. A read broken off by a signal is simply repeated.
    const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(read_total));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(deploy_code::editor_integrity_failed);
    if (n == 0) break;
    read_total += static_cast<std::uint64_t>(n);
    // Bounds a file that grows while it is being read; the size taken above no longer limits it.
    if (read_total > kMaxInstaller) return std::unexpected(deploy_code::editor_integrity_failed);
    md5.update(block.data(), static_cast<std::size_t>(n));
    sha.update(block.data(), static_cast<std::size_t>(n));
    const auto now = ctx.clock->steady_now();
    if (now - last >= std::chrono::seconds(1)) {
      last = now;
      if (auto code = relay.report(deployment_activity(DeploymentPhase::verifying, {}, read_total, size))) {
        return std::unexpected(*code);
      }
    }
  }
  const auto accepted = classify_md5(ctx.pins, md5.finish_hex(), requested);
  if (!accepted) return std::unexpected(deploy_code::editor_integrity_failed);
  // The signers are those of the accepted edition, not the requested one: a China installer found
  // for a global request must carry a China signer. A length other than the first one means that
  // the file changed during the read.
  if (read_total != size || !ctx.signer_check(open_file_name(fd), signers(ctx.pins, *accepted))) {
    return std::unexpected(deploy_code::editor_integrity_failed);
  }
  // Carries the accepted edition's version, which the relay makes current, so later reports
  // without a version speak of the edition in hand.
  auto done = deployment_activity(DeploymentPhase::verifying, {}, size, size);
  done.editor_version = version_text(*accepted);
  if (auto code = relay.report(done)) return std::unexpected(*code);
  return Accepted{*accepted, sha.finish_hex()};
}

std::expected<Accepted, Code> verify_editor_installer(const UnityToolContext& ctx, const support::BeneathDir& root,
                                                      const std::string& relative, EditorEdition requested,
                                                      Relay& relay) {
  // A link on the way or at the name is refused and a FIFO never holds the open.
  auto fd = support::UntrustedFile::open_beneath(root, relative);
  if (!fd) return std::unexpected(deploy_code::editor_integrity_failed);
  return verify_editor_installer_fd(ctx, fd->fd(), requested, relay);
}

support::transfer::Client editor_client() {
  support::transfer::ClientSettings settings;
  settings.user_agent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) QOR-N1";
  settings.connect_timeout = std::chrono::seconds(30);
  settings.read_timeout = std::chrono::seconds(60);
  settings.max_addresses = 6;  // at most 6 redirects
  return support::transfer::Client(settings);
}

Code send_failure(const support::transfer::Failure& f) {
  return f.kind == support::transfer::FailureKind::timed_out ? deploy_code::editor_download_timeout
                                                             : deploy_code::editor_download_failed;
}

std::optional<std::uint64_t> parse_length(const std::string& text) {
  // Nineteen digits at most: 9999999999999999999 still fits in 64 unsigned bits, while twenty
  // digits might not. A sign, a space or an empty text gives nothing.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Where an unfollowed redirect leads: a host of the China distribution is
// regional, anything else a failed redirect.
Code redirect_code(const UnityPins& pins, const std::string& request_url, const std::optional<std::string>& location) {
  if (!location) return deploy_code::editor_redirect_failed;
  for (unsigned char c : *location) {
    if (c != '\t' && (c < 32 || c > 126)) return deploy_code::editor_redirect_failed;
  }
  auto base = support::url::parse(request_url);
  if (!base) return deploy_code::editor_redirect_failed;
  // Resolved against the requested address, so a relative Location keeps the host that sent it.
  auto next = support::url::parse(*location, &*base);
  if (!next || pins.china_domain.empty()) return deploy_code::editor_redirect_failed;
  const std::string& host = next->host;
  // The leading dot keeps the match at a label boundary. With cn.example as the domain,
  // dl.cn.example is regional; dl-cn.example is not, since its last eleven characters are
  // -cn.example and not .cn.example.
  const std::string suffix = "." + pins.china_domain;
  if (host == pins.china_domain ||
      (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)) {
    return deploy_code::editor_regional_redirect;
  }
  return deploy_code::editor_redirect_failed;
}

// Downloads `url` into `file` with `referer`; nothing, or a code.
std::optional<Code> download(const UnityToolContext& ctx, const std::string& url, const std::string& referer,
                             EditorSource source, support::NewFile& file, Relay& relay) {
  // Sent without byte counts, before the request goes out; the report with 0 bytes follows once
  // the answer's status and length have been accepted.
  if (auto code = relay.report(deployment_activity(DeploymentPhase::downloading, source))) return code;
  auto client = editor_client();
  support::transfer::Request request;
  request.url = url;
  request.headers = {{"Referer", referer}};
  request.deadline = support::transfer::Clock::now() + std::chrono::seconds(7200);
  request.body_window = std::size_t{8} << 20;
  const std::atomic<bool> never{false};
  auto response = client.send(request, never);
  if (!response) return send_failure(response.error());
  const long status = (*response)->status();
  // A redirect status here is one the client did not follow; its target only decides which code is
  // returned.
  if (status >= 300 && status <= 399) return redirect_code(ctx.pins, (*response)->url(), (*response)->header("Location"));
  if (status != 200) return deploy_code::editor_http_failed;
  // Stays empty when the server announces no length; then only the 4 GiB limit and the later
  // checks judge the body. A zero, non-numeric or over-limit length ends the download at once.
  std::optional<std::uint64_t> declared;
  if (auto length = (*response)->header("Content-Length")) {
    declared = parse_length(*length);
    if (!declared || *declared == 0 || *declared > kMaxInstaller) return deploy_code::editor_download_failed;
  }
  if (auto code = relay.report(deployment_activity(DeploymentPhase::downloading, source, 0, declared))) return code;
  std::uint64_t total = 0;
  auto last = ctx.clock->steady_now();
  for (;;) {
    auto chunk = (*response)->read_chunk(never);
    if (!chunk) {
      // A body cut off before its announced length is a short body.
      const bool short_body = chunk.error().kind == support::transfer::FailureKind::failed && declared &&
                              total < *declared;
      return short_body ? deploy_code::editor_integrity_failed : send_failure(chunk.error());
    }
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    total += bytes.size();
    if (total > kMaxInstaller) return deploy_code::editor_integrity_failed;
    if (!file.write(bytes)) return deploy_code::editor_download_failed;
    const auto now = ctx.clock->steady_now();
    if (now - last >= std::chrono::seconds(1)) {
      last = now;
      if (auto code = relay.report(deployment_activity(DeploymentPhase::downloading, source, total, declared))) {
        return code;
      }
    }
  }
  if (total == 0 || (declared && *declared != total)) return deploy_code::editor_integrity_failed;
  // Sent regardless of the one-second spacing, so the last report shows the full count.
  if (auto code = relay.report(deployment_activity(DeploymentPhase::downloading, source, total, declared))) return code;
  // The caller reads the file back by name next, so its bytes must be written out and the file
  // closed first.
  if (!file.sync_and_close()) return deploy_code::editor_download_failed;
  return std::nullopt;
}

// The address a mirror page links to, or a code.
std::expected<std::string, Code> mirror_link(const UnityPins& pins) {
  auto client = editor_client();
  support::transfer::Request request;
  request.url = mirror_page(pins);
  request.deadline = support::transfer::Clock::now() + std::chrono::seconds(30);
  const std::atomic<bool> never{false};
  auto response = client.send(request, never);
  if (!response || (*response)->status() < 200 || (*response)->status() > 299) {
    return std::unexpected(deploy_code::editor_download_failed);
  }
  if (auto length = (*response)->header("Content-Length")) {
    auto declared = parse_length(*length);
    if (!declared || *declared > kMaxPage) return std::unexpected(deploy_code::editor_download_failed);
  }
  std::string body;
  for (;;) {
    auto chunk = (*response)->next_chunk(never);
    if (!chunk) return std::unexpected(deploy_code::editor_download_failed);
    if (!*chunk) break;
    body += **chunk;
    if (body.size() > kMaxPage) break;  // too long to hold the link: no link
  }
  auto link = find_official_installer_link(support::to_utf8_lossy(body), pins);
  // The page was read but does not link to the expected address, which is kept apart from a page
  // that could not be fetched.
  if (!link) return std::unexpected(deploy_code::editor_source_changed);
  return *link;
}

std::optional<Code> write_acquisition_record(const support::BeneathDir& root, const std::string& folder, EditorSource source,
                                             const std::string& page, const std::string& route,
                                             const UnityPins& pins, const Accepted& accepted) {
  support::json::Value record = support::json::Value::object();
  record["source"] = std::string(codec::Words<EditorSource>::names[static_cast<std::size_t>(source)]);
  record["sourcePage"] = page;
  record["downloadRoute"] = route;
  // Version, edition and expected MD5 are those of the accepted file, which can be the China
  // edition although global was requested.
  record["version"] = version_text(accepted.edition);
  record["edition"] = accepted.edition == EditorEdition::global ? "global" : "china";
  record["requestedChangeset"] = std::string(EDITOR_CHANGESET);
  record["expectedMd5"] = pinned_md5(pins, accepted.edition);
  record["fileSha256"] = accepted.sha256;
  if (!support::write_file_atomic(root, folder + "/acquisition.json", support::json::write_pretty(record))) {
    return deploy_code::editor_download_failed;
  }
  return std::nullopt;
}

// Renames a refused installer (`file` below `root`) to
// "UnitySetup64-<stamp>.rejected.exe" beside it.
std::optional<Code> set_aside(const support::BeneathDir& root, const std::string& file, const std::string& stamp) {
  // The new name stays in the same folder: with stamp S, a/b/c.exe becomes
  // a/b/UnitySetup64-S.rejected.exe. The refused file is kept, and its old name is free for a
  // fresh download.
  const std::size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : file.substr(0, slash + 1);
  if (!root.rename(file, folder + "UnitySetup64-" + stamp + ".rejected.exe")) return deploy_code::editor_download_failed;
  return std::nullopt;
}

// The installer folder of `installer` below the data folder, made when
// missing; nothing when a name on the way is not a plain folder.
std::optional<std::string> installer_folder(const support::BeneathDir& root, const std::filesystem::path& data_root,
                                            const std::filesystem::path& installer) {
  auto relative = support::relative_below(data_root, installer.parent_path());
  if (!relative || !root.make_folders(*relative)) return std::nullopt;
  return relative;
}

// Whether anything stands at `relative` below the open data folder (a link
// included: verified, which refuses it, and set aside as a name).
bool editor_name_taken(const support::BeneathDir& root, const std::string& relative) {
  // A status that cannot be read counts as taken, so a doubtful name goes through verification
  // instead of being treated as free.
  const auto st = root.status(relative);
  return !st || *st;
}

// Takes no reports: the silent re-check of a file about to run.
class QuietSink final : public ActivitySink {
 public:
  std::optional<std::string> report(const DeploymentActivity&) override { return std::nullopt; }
};

// Runs the installer open at `fd` (verified as `edition`; `installer` names
// it) into the editor folder and checks the editor.
Outcome run_and_inspect(const UnityToolContext& ctx, const std::filesystem::path& installer, int fd,
                        EditorEdition edition, std::string_view editor_root, Relay& relay) {
  const std::string version = version_text(edition);
  const std::string target = root_join(editor_root, version);
  // The installer is given the target as the editor root spells it; the checks here use the path
  // it has on this machine.
  const auto host_target = ctx.host_path(target);
  if (!host_target || !is_plain_directory_chain(*host_target)) return std::unexpected(deploy_code::plan_changed);
  // A link at the target, or a status that cannot be read, stops the run before the installing
  // report, so this version is not noted as run.
  if (const auto there = support::foreign_link_status(*host_target); !there || *there) {
    return std::unexpected(deploy_code::plan_changed);
  }

  auto installing = deployment_activity(DeploymentPhase::installing);
  installing.editor_version = version;
  if (auto code = relay.report(installing)) return std::unexpected(*code);
  auto options = orchestrator::default_child_process_options();
  options.program = installer.string();
  options.args = {"/S"};
  options.nsis_install_dir = target;
  options.elevated = true;  // no Windows installer starts here without the installer host
  options.program_fd = fd;
  options.time_limit = ctx.editor_installer_limit;
  options.max_output_bytes = 65536;
  const auto result = ctx.runner->run(options);
  if (!result) {
    const auto& e = result.error();
    // A refused or missing elevation would meet the next edition as well, so it gets codes of its
    // own, on which install_editor_from_installer ends.
    if (e.kind == orchestrator::ProcessError::Kind::os && e.os_code == kErrorCancelled) {
      return std::unexpected(deploy_code::elevation_declined);
    }
    if (e.kind == orchestrator::ProcessError::Kind::os && e.os_code == kErrorElevationRequired) {
      return std::unexpected(deploy_code::elevation_required);
    }
    return std::unexpected(deploy_code::process_failed);
  }
  // A time limit does not mean the installer has ended. What is still running is passed to the
  // caller, if there is a place for it, while this run counts as failed.
  if (result->timed_out && result->still_running && ctx.still_running) *ctx.still_running = result->still_running;
  if (result->timed_out || result->cancelled || result->exit_code != 0) {
    return std::unexpected(deploy_code::install_failed);
  }

  auto inspecting = deployment_activity(DeploymentPhase::inspecting);
  inspecting.editor_version = version;
  if (auto code = relay.report(inspecting)) return std::unexpected(*code);
  // Exit code 0 is not enough: the editor found in the folder must state exactly the version of
  // the installer that ran.
  auto verified = verify_editor_at(host_target->string());
  if (!verified || verified->version.text != version) return std::unexpected(deploy_code::verification_failed);
  return target;
}

// One edition: the cached installer, else a download from each source in
// turn; then the run.
Outcome edition_attempt(const UnityToolContext& ctx, const support::RootName& data_folder,
                        std::string_view editor_root, const orchestrator::EditorDownloadPolicy& policy,
                        EditorEdition requested, Relay& relay) {
  const std::filesystem::path& data_root = data_folder.path();
  const auto installer = editor_installer_path(data_root, requested);
  const auto folder = installer.parent_path();
  const auto folder_relative = support::relative_below(data_root, folder);
  if (!folder_relative) return std::unexpected(deploy_code::invalid_location);
  // The data folder is the root, as it is named (its own chain plain
  // folders); the installer folders are looked at, made and written below
  // it, no name on the way followed as a link.
  if (!is_plain_directory_chain(data_root)) return std::unexpected(deploy_code::invalid_location);
  auto root = support::open_or_make_root(data_folder);
  if (!root) return std::unexpected(deploy_code::editor_download_failed);
  // Looked at before the installer folders are made: a link on the way gives invalid_location
  // here, while a failure to make the folders gives editor_download_failed.
  if (!is_plain_directory_chain_below(*root, *folder_relative)) return std::unexpected(deploy_code::invalid_location);
  const auto requested_folder = installer_folder(*root, data_root, installer);
  if (!requested_folder) return std::unexpected(deploy_code::editor_download_failed);
  const std::string installer_name = installer.filename().string();
  const std::string installer_relative = *requested_folder + "/" + installer_name;
  const auto stamp = acquisition_stamp(ctx.clock->system_now());
  if (!stamp) return std::unexpected(deploy_code::editor_download_failed);

  if (editor_name_taken(*root, installer_relative)) {
    // The file verified here is the file that runs: one descriptor for both.
    auto opened = support::UntrustedFile::open_beneath(*root, installer_relative);
    // When the name cannot be opened as a plain file, the prepared integrity failure stands and
    // the entry is set aside like a damaged installer.
    const int fd = opened ? opened->fd() : -1;
    std::expected<Accepted, Code> cached = std::unexpected(deploy_code::editor_integrity_failed);
    if (fd >= 0) cached = verify_editor_installer_fd(ctx, fd, requested, relay);
    if (cached) return run_and_inspect(ctx, installer, fd, cached->edition, editor_root, relay);
    // Any other code is an answer of the sink and ends the attempt; only a failed check leads on
    // to a download.
    if (cached.error() != deploy_code::editor_integrity_failed) return std::unexpected(cached.error());
    if (auto code = relay.report(
            with_cause(deployment_activity(DeploymentPhase::cache_rejected), deploy_code::editor_integrity_failed))) {
      return std::unexpected(*code);
    }
    if (auto code = set_aside(*root, installer_relative, *stamp)) return std::unexpected(*code);
  }

  for (std::size_t index = 0; index < policy.sources.size(); ++index) {
    const EditorSource source = policy.sources[index];
    if (auto code = relay.report(deployment_activity(DeploymentPhase::resolving_source, source))) {
      return std::unexpected(*code);
    }
    std::string url = official_editor_installer_url(ctx.pins, requested);
    std::string page = release_notes_page(ctx.pins);
    // The mirror supplies only the page: the link taken from it equals the official global
    // address. The page's address also becomes the Referer and the recorded source page.
    if (source == EditorSource::mirror) {
      page = mirror_page(ctx.pins);
      auto link = mirror_link(ctx.pins);
      if (!link) {
        if (auto code =
                relay.report(with_cause(deployment_activity(DeploymentPhase::source_failed, source), link.error()))) {
          return std::unexpected(*code);
        }
        continue;
      }
      url = *link;
    }
    // The index keeps the names of two sources apart under one stamp: the second source writes the
    // name ending in -1.partial.exe.
    const std::string partial_name = "UnitySetup64-" + *stamp + "-" + std::to_string(index) + ".partial.exe";
    const std::string partial_relative = *requested_folder + "/" + partial_name;
    auto file = support::NewFile::create(*root, partial_relative);
    if (!file) return std::unexpected(deploy_code::editor_download_failed);
    // Declared inside the loop, so the partial file goes before the next source begins.
    Unlink drop{*root, partial_relative};
    std::expected<Accepted, Code> accepted = std::unexpected(deploy_code::editor_download_failed);
    if (auto code = download(ctx, url, page, source, *file, relay)) {
      accepted = std::unexpected(*code);
    } else {
      accepted = verify_editor_installer(ctx, *root, partial_relative, requested, relay);
    }
    if (!accepted) {
      // Only cancelled ends the attempt here; any other code, whether from the download or from
      // the checks, is reported and moves on to the next source.
      if (accepted.error() == deploy_code::cancelled) return std::unexpected(deploy_code::cancelled);
      if (auto code =
              relay.report(with_cause(deployment_activity(DeploymentPhase::source_failed, source), accepted.error()))) {
        return std::unexpected(*code);
      }
      continue;
    }

    // The accepted edition decides where the installer is kept.
    const auto final_path = editor_installer_path(data_root, accepted->edition);
    const auto final_folder_relative = support::relative_below(data_root, final_path.parent_path());
    if (!final_folder_relative || !is_plain_directory_chain_below(*root, *final_folder_relative)) {
      return std::unexpected(deploy_code::invalid_location);
    }
    const auto final_folder = installer_folder(*root, data_root, final_path);
    if (!final_folder) return std::unexpected(deploy_code::editor_download_failed);
    const std::string final_relative = *final_folder + "/" + final_path.filename().string();
    // An installer already there wins if it passes the same checks, and the download is dropped.
    // If it fails integrity it is set aside to free the name; other codes end the attempt.
    bool keep_existing = false;
    if (editor_name_taken(*root, final_relative)) {
      auto kept = verify_editor_installer(ctx, *root, final_relative, accepted->edition, relay);
      if (kept) {
        keep_existing = true;
      } else if (kept.error() == deploy_code::editor_integrity_failed) {
        if (auto code = set_aside(*root, final_relative, *stamp)) return std::unexpected(*code);
      } else {
        return std::unexpected(kept.error());
      }
    }
    if (!keep_existing) {
      if (!support::link_new_name(*root, partial_relative, final_relative)) {
        return std::unexpected(deploy_code::editor_download_failed);
      }
      // Written only for a newly stored installer; a kept one is left with whatever record stands
      // beside it.
      if (auto code = write_acquisition_record(*root, *final_folder, source, page, url, ctx.pins, *accepted)) {
        return std::unexpected(*code);
      }
    }
    (void)root->remove_entry(partial_relative);  // its bytes live on under the final name
    // Read once more, quietly, through the descriptor that runs.
    auto opened = support::UntrustedFile::open_beneath(*root, final_relative);
    QuietSink quiet;
    // A relay of its own keeps this second check from the caller's sink and from the current
    // version and run list of the outer relay.
    Relay quiet_relay(quiet);
    if (!opened) return std::unexpected(deploy_code::editor_integrity_failed);
    auto again = verify_editor_installer_fd(ctx, opened->fd(), accepted->edition, quiet_relay);
    // The final name was opened anew after the file was stored, so the contents are checked again
    // and must give the same edition before they run.
    if (!again || again->edition != accepted->edition) return std::unexpected(deploy_code::editor_integrity_failed);
    return run_and_inspect(ctx, final_path, opened->fd(), accepted->edition, editor_root, relay);
  }
  // Reached when no source gave an acceptable installer, and also when the policy lists none.
  return std::unexpected(deploy_code::hub_fallback_required);
}

}  // namespace

std::filesystem::path editor_installer_path(const std::filesystem::path& data_root, EditorEdition edition) {
  return data_root / "environment" / "unity-editor" / version_text(edition) / std::string(EDITOR_INSTALLER_NAME);
}

std::string official_editor_installer_url(const UnityPins& pins, EditorEdition edition) {
  const std::string& host = edition == EditorEdition::global ? pins.download_host : pins.china_download_host;
  return "https://" + host + "/download_unity/" + std::string(EDITOR_CHANGESET) + "/Windows64EditorInstaller/" +
         std::string(EDITOR_INSTALLER_NAME);
}

// Walks through the double-quoted href values and returns the one equal, character for character,
// to the official global address. A value with a query added or with escaped characters does not
// match.
std::optional<std::string> find_official_installer_link(std::string_view page, const UnityPins& pins) {
  if (page.size() > kMaxPage) return std::nullopt;
  const std::string wanted = official_editor_installer_url(pins, EditorEdition::global);
  constexpr std::string_view opening = "href=\"";
  std::size_t at = page.find(opening);
  while (at != std::string_view::npos) {
    const std::size_t start = at + opening.size();
    const std::size_t end = page.find('"', start);
    const std::string_view value = page.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (value == wanted) return std::string(value);
    // Goes on from the start of this value, so the position moves forward on each turn and the
    // loop ends.
    at = page.find(opening, start);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> install_editor_from_installer(const UnityToolContext& ctx,
                                                                      const support::RootName& data_root,
                                                                      std::string_view editor_root,
                                                                      const orchestrator::EditorDownloadPolicy& policy,
                                                                      ActivitySink& sink) {
  // One relay for all editions, since the versions already run must be remembered from one attempt
  // to the next.
  Relay relay(sink);
  for (const EditorEdition edition : policy.editor_editions) {
    const std::string version = version_text(edition);
    // When a global request led to the China installer and that run failed, the China edition is
    // passed over here and not run a second time.
    if (relay.has_run(version)) continue;
    relay.start(version);
    auto outcome = edition_attempt(ctx, data_root, editor_root, policy, edition, relay);
    if (outcome) return outcome;
    const Code& code = outcome.error();
    // These codes concern the user's choice or the place and not one installer, so the next
    // edition is not tried.
    if (code == deploy_code::cancelled || code == deploy_code::plan_changed || code == deploy_code::invalid_location ||
        code == deploy_code::elevation_declined || code == deploy_code::elevation_required) {
      return outcome;
    }
    // No installer was obtained, so nothing failed to install and no installation_failed report is
    // sent.
    if (code == deploy_code::hub_fallback_required) continue;
    if (auto answered = relay.report(with_cause(deployment_activity(DeploymentPhase::installation_failed), code))) {
      return std::unexpected(*answered);
    }
  }
  return std::unexpected(deploy_code::hub_fallback_required);
}

}  // namespace qor::pm
