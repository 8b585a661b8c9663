#pragma once
// The Unity licence probe: what the provider can see of the Unity editor's
// licence without starting Unity (three licence files, the installed Unity
// Hub, the running Hub and licensing-client processes, the Unity command-line
// tool), the editor a licence check runs, and the Hub start before a check.
//
// Created once at start-up and shared, immutable, by the snapshot query (main
// thread) and the check task (task threads). Nothing is cached: every
// observation looks again. File facts come from lstat (a final symbolic link
// is not followed), canonical paths from realpath.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orchestrator/environment/check_items.h"
#include "orchestrator/environment/locations.h"
#include "orchestrator/task_contract.h"
#include "provider-host/faces/unity_hub.h"
#include "provider-host/routes/environment/unity_license_records.h"

namespace qor::host {

enum class FilePresence { absent, present, unknown };

struct LicenseFileObservation {
  std::optional<std::string> modified_at;  // millisecond UTC text of the last write
  FilePresence presence = FilePresence::unknown;
  bool non_empty = false;
  friend bool operator==(const LicenseFileObservation&, const LicenseFileObservation&) = default;
};

// No path: unknown. lstat failing with ENOENT or ENOTDIR: absent; any other
// failure, a folder or a symbolic link: unknown. Otherwise present with its
// modification time, non-empty when it holds a byte.
LicenseFileObservation observe_license_file(const std::optional<std::filesystem::path>& path);

struct LicenseObservation {
  std::array<LicenseFile, 3> files;   // classic, MSIX, legacy
  std::array<bool, 3> non_empty{};    // of the same three files
  bool complete = false;              // Hub observed, and every present file has a time
  HubType hub_type = HubType::none;
  std::optional<bool> hub_running;               // none: processes not listed
  std::optional<bool> licensing_client_running;  // none: processes not listed
  std::optional<bool> hub_cli_present;           // none: unknown
  friend bool operator==(const LicenseObservation&, const LicenseObservation&) = default;
};

// The editor a check runs: its executable and version text.
struct CheckEditor {
  std::string executable;
  std::string version;
  friend bool operator==(const CheckEditor&, const CheckEditor&) = default;
};

// The editors the system detected, as (root path, version text), or a failure.
using DetectedEditors = std::expected<std::vector<std::pair<std::string, std::string>>, std::string>;
using EditorLister = std::function<DetectedEditors()>;

class UnityLicenseProbe {
 public:
  virtual ~UnityLicenseProbe() = default;
  // Never fails: what cannot be observed is unknown, null or absent.
  virtual LicenseObservation observe_license_state() const = 0;
  // The verified executable and version of a listed editor of version
  // 2022.3.22f1 or 2022.3.22f1c1 at `editor_root`; else the licence error
  // "editor_unavailable".
  virtual std::expected<CheckEditor, orchestrator::AppErrorV1> resolve_check_editor(
      const std::string& editor_root) const = 0;
  // Starts Unity Hub when the licensing client is missing (false at once when
  // `cancelled` already answers true); true when the client runs afterwards.
  virtual bool ensure_hub_started(const std::function<bool()>& cancelled) const = 0;
};

// What the host's probe reads; every function is called afresh each time.
struct LicenseProbeSources {
  std::optional<std::filesystem::path> local_app_data;  // LOCALAPPDATA; none when unset
  std::filesystem::path program_data = "C:/ProgramData";  // ProgramData, or this default
  std::function<orchestrator::EnvironmentCheckItemV1()> observe_hub;
  std::function<ProcessNames()> list_process_names;
  EditorLister list_editors;  // the default lists nothing
  HubStartEnvironment hub_start;
};

class HostUnityLicenseProbe final : public UnityLicenseProbe {
 public:
  explicit HostUnityLicenseProbe(LicenseProbeSources sources) : sources_(std::move(sources)) {}
  LicenseObservation observe_license_state() const override;
  std::expected<CheckEditor, orchestrator::AppErrorV1> resolve_check_editor(
      const std::string& editor_root) const override;
  bool ensure_hub_started(const std::function<bool()>& cancelled) const override;
  const LicenseProbeSources& sources() const { return sources_; }

 private:
  const LicenseProbeSources sources_;
};

// The probe over `env` (LOCALAPPDATA, ProgramData), the Hub observation of
// `locations`, the system process list and Hub start, and an editor lister
// that lists nothing.
std::shared_ptr<const HostUnityLicenseProbe> create_unity_license_probe(
    const orchestrator::EnvironmentVariables& env, orchestrator::EnvironmentLocations locations);

// A probe like `probe` whose editor lister is `lister`.
std::shared_ptr<const HostUnityLicenseProbe> unity_license_probe_with_editor_lister(
    const std::shared_ptr<const HostUnityLicenseProbe>& probe, EditorLister lister);

// True when some listed editor's root, canonicalised (skipped when that
// fails), equals `canonical` ignoring ASCII letter case.
bool any_canonical_path_matches(const std::vector<std::pair<std::string, std::string>>& editors,
                                const std::string& canonical);

// The licence error of `reason`: "qor.unity_license.<reason>", category
// unavailable for "unavailable" and validation otherwise, message key
// "errors.unityLicense.failed", correlation "unity-license", recoverable.
orchestrator::AppErrorV1 unity_license_error(std::string_view reason);

}  // namespace qor::host
