/*
 * Finds out what can be told about Unity licensing on the host without reading a licence file's
 * contents, picks the editor for a check, and starts Unity Hub on request. HostUnityLicenseProbe
 * reaches the host's hub, process list and editor list through the functions in
 * LicenseProbeSources, so these can be swapped without changing the probe. What could not be
 * determined is kept as an unset value, apart from a plain no. The first factory fills the sources
 * from the environment but lists no editors, so a probe accepts an editor only after the second
 * factory has given it a lister.
 */
#include "provider-host/routes/environment/unity_license_probe.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "orchestrator/environment/unity_hub.h"
#include "project-manager/editor_verify.h"
#include "support/text.h"
#include "support/time.h"
#include "support/utf8.h"
#include "support/fs/foreign_files.h"
#include "support/fs/real_path.h"

namespace qor::host {

namespace {

namespace fs = std::filesystem;
using orchestrator::AppErrorV1;
using orchestrator::Presence;

constexpr std::string_view CLASSIC_ENTITLEMENT = "Unity/licenses/UnityEntitlementLicense.xml";
constexpr std::string_view MSIX_ENTITLEMENT =
    "Packages/UnityTechnologies.UnityHub_2vrhnee42bhxm/LocalCache/Local/Unity/licenses/UnityEntitlementLicense.xml";
constexpr std::string_view LEGACY_ULF = "Unity/Unity_lic.ulf";
constexpr std::string_view HUB_CLI = "Unity/bin/unity.exe";

// A folder whose environment variable is missing stays unset, so the relative part is never looked
// up against the current directory.
std::optional<fs::path> under(const std::optional<fs::path>& folder, std::string_view relative) {
  if (!folder) return std::nullopt;
  return *folder / relative;
}

std::optional<bool> present_flag(FilePresence p) {
  switch (p) {
    case FilePresence::present: return true;
    case FilePresence::absent: return false;
    case FilePresence::unknown: break;
  }
  return std::nullopt;
}

// A missing list also gives false, so callers that must tell "not running" from "not known" have
// to test names first.
bool any_named(const ProcessNames& names, std::initializer_list<std::string_view> wanted) {
  if (!names) return false;
  for (const auto& name : *names)
    for (auto w : wanted)
      if (support::equals_ignore_ascii_case(name, w)) return true;
  return false;
}

std::optional<std::string> canonical_path(const std::string& path) {
  auto resolved = support::real_path(path);
  if (!resolved) return std::nullopt;
  return resolved->string();
}

// Exact text is required, so a neighbour such as 2022.3.22f2 is not accepted.
bool is_check_editor_version(std::string_view version) {
  return version == "2022.3.22f1" || version == "2022.3.22f1c1";
}

}  // namespace

// Builds the code from the reason: "editor_unavailable" becomes
// "qor.unity_license.editor_unavailable" in the validation category. Only the reason "unavailable"
// gets the category of that name.
AppErrorV1 unity_license_error(std::string_view reason) {
  auto error = orchestrator::app_error_new(
      "qor.unity_license." + std::string(reason),
      reason == "unavailable" ? orchestrator::ErrorCategory::unavailable : orchestrator::ErrorCategory::validation,
      "errors.unityLicense.failed", "unity-license");
  error.recoverable = true;
  return error;
}

LicenseFileObservation observe_license_file(const std::optional<fs::path>& path) {
  if (!path) return {};
  const auto looked = support::foreign_link_status(*path);
  // A failed lookup is unknown, while a lookup that worked but found no entry is absent.
  if (!looked || !*looked) return {std::nullopt, looked ? FilePresence::absent : FilePresence::unknown, false};
  const struct stat& st = **looked;
  // A folder or a link under the expected name is not taken for a licence file; it gives the same
  // default observation as an unset path.
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return {};
  // Both parts are added before converting to the clock's own unit, so the fraction survives: 10 s
  // and 250000000 ns make 10.25 s, which the text shows as .250.
  const auto since = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const support::SystemTime modified(std::chrono::duration_cast<support::SystemTime::duration>(since));
  return {support::format_utc_timestamp_millis(modified), FilePresence::present, st.st_size > 0};
}

LicenseObservation HostUnityLicenseProbe::observe_license_state() const {
  const std::array<std::optional<fs::path>, 3> paths = {under(sources_.local_app_data, CLASSIC_ENTITLEMENT),
                                                        under(sources_.local_app_data, MSIX_ENTITLEMENT),
                                                        under(sources_.program_data, LEGACY_ULF)};
  // Runs parallel to paths: the same index must name the same file in both, because the loop pairs
  // them by position.
  constexpr std::array<LicenseFileKind, 3> kinds = {LicenseFileKind::classic_entitlement,
                                                    LicenseFileKind::msix_entitlement, LicenseFileKind::legacy_ulf};
  LicenseObservation out;
  bool times_known = true;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto seen = observe_license_file(paths[i]);
    out.files[i] = LicenseFile{kinds[i], present_flag(seen.presence), seen.modified_at};
    out.non_empty[i] = seen.non_empty;
    if (seen.presence == FilePresence::present && !seen.modified_at) times_known = false;
  }
  const auto hub = sources_.observe_hub();
  // Both running flags below come from this one list, so they describe the same moment.
  const ProcessNames names = sources_.list_process_names();
  const auto cli = observe_license_file(under(sources_.local_app_data, HUB_CLI));

  if (hub.presence == Presence::detected) {
    // Only the string "package" under "via" means an MSIX hub. Facts that are no object, or a
    // missing or non-string value, fall back to classic.
    const auto via = hub.facts.is_object() ? hub.facts.find("via") : hub.facts.end();
    const bool package = hub.facts.is_object() && via != hub.facts.end() && via->is_string() &&
                         via->get_ref<const std::string&>() == "package";
    out.hub_type = package ? HubType::msix : HubType::classic;
  } else {
    // A failed detection ends up here as well, so none means "no hub" only when complete is true.
    out.hub_type = HubType::none;
  }
  // Without a process list both flags stay unset instead of claiming that nothing runs.
  if (names) {
    out.hub_running = any_named(names, {"unity hub.exe", "unityhub.exe"});
    out.licensing_client_running = is_licensing_client_running(names);
  }
  out.hub_cli_present = present_flag(cli.presence);
  // An unavailable process list does not clear this; it shows in the unset flags alone.
  out.complete = hub.presence != Presence::detection_failed && times_known;
  return out;
}

bool any_canonical_path_matches(const std::vector<std::pair<std::string, std::string>>& editors,
                                const std::string& canonical) {
  const std::string wanted = support::to_utf8_lossy(canonical);
  for (const auto& [root, version] : editors) {
    const auto listed = canonical_path(root);
    // A listed editor whose path no longer resolves is skipped, so one stale entry does not hide
    // the others.
    if (!listed) continue;
    if (support::equals_ignore_ascii_case(support::to_utf8_lossy(*listed), wanted)) return true;
  }
  return false;
}

// Accepts a root only if it resolves, matches a listed editor and passes verification with a
// permitted version. Each failure gives the same error, so the caller does not learn which step
// refused.
std::expected<CheckEditor, AppErrorV1> HostUnityLicenseProbe::resolve_check_editor(
    const std::string& editor_root) const {
  const auto refused = [] { return std::unexpected(unity_license_error("editor_unavailable")); };
  const auto canonical = canonical_path(editor_root);
  if (!canonical) return refused();
  // An empty lister would throw when called, so it is replaced by an empty result, which is
  // refused below.
  const DetectedEditors editors = sources_.list_editors ? sources_.list_editors() : DetectedEditors{};
  if (!editors || !any_canonical_path_matches(*editors, *canonical)) return refused();
  // The version comes from verifying the folder itself, not from the lister, whose version text is
  // ignored.
  auto verified = pm::verify_editor_at(*canonical);
  if (!verified || !is_check_editor_version(verified->version.text)) return refused();
  return CheckEditor{verified->executable, verified->version.text};
}

bool HostUnityLicenseProbe::ensure_hub_started(const std::function<bool()>& cancelled) const {
  // Asked first so that a check already cancelled does not even observe the hub; the same callback
  // is passed on for the start itself.
  if (cancelled()) return false;
  const auto hub = sources_.observe_hub();
  return ensure_unity_hub_started_cancellable(resolve_unity_hub_launch_target(hub.facts), cancelled,
                                              sources_.hub_start);
}

std::shared_ptr<const HostUnityLicenseProbe> create_unity_license_probe(
    const orchestrator::EnvironmentVariables& env, orchestrator::EnvironmentLocations locations) {
  LicenseProbeSources sources;
  // A missing variable leaves the folder unset, which makes its files unobserved rather than an
  // error.
  if (const auto it = env.find("LOCALAPPDATA"); it != env.end()) sources.local_app_data = it->second;
  if (const auto it = env.find("ProgramData"); it != env.end()) sources.program_data = it->second;
  // The closure owns the locations, so the probe may outlive the caller's arguments.
  sources.observe_hub = [locations = std::move(locations)] { return orchestrator::observe_unity_hub(locations); };
  sources.list_process_names = [] { return list_process_names(); };
  sources.list_editors = [] { return DetectedEditors{}; };
  sources.hub_start = system_hub_start_environment();
  return std::make_shared<const HostUnityLicenseProbe>(std::move(sources));
}

std::shared_ptr<const HostUnityLicenseProbe> unity_license_probe_with_editor_lister(
    const std::shared_ptr<const HostUnityLicenseProbe>& probe, EditorLister lister) {
  // Works on a copy, so the given probe keeps its old lister and can still be used by others.
  LicenseProbeSources sources = probe->sources();
  sources.list_editors = std::move(lister);
  return std::make_shared<const HostUnityLicenseProbe>(std::move(sources));
}

}  // namespace qor::host
