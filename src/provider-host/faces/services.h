#pragma once
// The services the host keeps for its route families, as far as the generic
// family, the capabilities list and the overlay look at them. Each service is
// optional in the host state; where the subsystem behind a service is not part
// of this build, the service is an interface that nothing implements yet, so
// the host sees it as absent and its routes answer "unavailable".

#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bdl-store/warehouse.h"
#include "orchestrator/environment/editor_selection.h"
#include "orchestrator/fingerprint_passes.h"
#include "orchestrator/task_store/task_rows.h"
#include "orchestrator/wyk_production/project_identity_probe.h"
#include "support/cancel_flag.h"
#include "support/fs/root_name.h"
#include "support/fs/root_sources.h"
#include "support/guarded.h"
#include "support/json/json.h"
#include "support/waking_queue.h"
#include "orchestrator/store_folder.h"

namespace qor::orchestrator {
struct TaskRuntime;
class ProcessRunner;
class DeploymentBackend;
struct EnvironmentLocations;
struct ExternalToolServices;
}
namespace qor::acquisition {
struct LibraryDownloadService;
class DependencyQueries;
struct TermsService;
}
namespace qor::pm {
struct NetworkService;
class PlaySessionController;
}
namespace qor::pm::vpm {
class VpmPackagesBackend;
}

namespace qor::bdl {
class BdlStore;
}

namespace qor::bridge {
struct MaterialPipelineContext;
class BridgeCommandRunner;
}

namespace qor::host {

struct DeploymentService;
class ProductionLane;     // unity_license_check.h
class UnityLicenseProbe;  // unity_license_probe.h

// A service whose tasks run in a task runtime of its own. The host forwards
// that runtime's events to the desktop shell and counts its unfinished tasks
// as blocking at shutdown.
class TaskRuntimeOwner {
 public:
  virtual ~TaskRuntimeOwner() = default;
  // The service's runtime; null while the service has none.
  virtual std::shared_ptr<orchestrator::TaskRuntime> task_runtime() const { return nullptr; }
};

// The shared boolean a running material task consults; false until set once.
using support::CancelFlag;
using support::new_cancel_flag;
using support::set_cancel_flag;

// The version class of a Unity editor.
enum class UnityClassification { production_target, migration_source, other_unity_version, tuanjie_family };

// The JSON word of a classification ("production_target", …).
std::string_view unity_classification_word(UnityClassification c);

struct VerifiedEditor {
  std::string editor_root;
  std::string exe_path;
  std::string version;
  UnityClassification classification = UnityClassification::other_unity_version;
  std::string guidance_code;
  bool china_distribution = false;
};

struct EditorRefusal {
  std::optional<std::string> exe_path;  // when the verification got that far
  std::string code;                     // "qor.editor_verify.…"
  std::string detail;
};

// Checks that a folder holds a Unity editor. Implementations must be safe to
// call from the main thread at any time; they may read the file system.
class EditorVerifier {
 public:
  virtual ~EditorVerifier() = default;
  virtual std::variant<VerifiedEditor, EditorRefusal> verify(const std::string& folder) const = 0;
};

// The environment observation of the orchestrator program.
class EnvironmentService : public TaskRuntimeOwner {
 public:
  virtual ~EnvironmentService() = default;
  struct Snapshot {
    support::json::Value items;  // array of environment check items, written unchanged
    std::string captured_at;     // RFC 3339 UTC with milliseconds
  };
  // Runs both observation passes; cannot fail.
  virtual Snapshot capture_environment_snapshot() const = 0;
  // The deployment service, null while the service holds no deployment backend.
  virtual std::shared_ptr<DeploymentService> deployment() const { return nullptr; }
  // The network probe and its clock; null while the service holds none.
  virtual std::shared_ptr<const pm::NetworkService> network_service() const { return nullptr; }
  // The play-session controller; null while the service holds none.
  virtual std::shared_ptr<pm::PlaySessionController> play_controller() const { return nullptr; }
  // The external tool services; null while the service holds none.
  virtual std::shared_ptr<const orchestrator::ExternalToolServices> external_tools() const { return nullptr; }
  // What the scenario check observes through; null while the service holds
  // no deployment backend.
  virtual std::shared_ptr<orchestrator::DeploymentBackend> scenario_backend() const { return nullptr; }
  // The locations the manager-application report observes; null while the
  // service holds none.
  virtual const orchestrator::EnvironmentLocations* manager_app_locations() const { return nullptr; }
};

// The material tasks of the production face that are running, by task id
// ("running"), and the events of finished ones waiting to be sent
// ("completed events").
struct ProductionService {
  orchestrator::StoreFolder records;
  // The material pipeline's context, shared with the warehouse generation.
  std::shared_ptr<const bridge::MaterialPipelineContext> material;
  support::Guarded<std::map<std::string, CancelFlag>> running{"running"};
  // Putting an event in wakes the host loop.
  support::WakingQueue<std::vector<orchestrator::TaskEvent>> completed_events{"completed events"};
  // Version 1 fingerprints of the projects being worked on, computed off the
  // host loop ahead of the plan request that needs them.
  orchestrator::FingerprintPasses fingerprint_passes;
};

// The library's download batches, driven by the events of every task runtime
// the host forwards. Both calls run on an event forwarder thread.
class LibraryDownloadEvents {
 public:
  virtual ~LibraryDownloadEvents() = default;
  // Advances the download batches waiting on `correlation_id`; may append
  // events to the runtime-events queue itself.
  virtual void run_library_download_batch(const std::string& correlation_id) = 0;
  // Starts a reconcile of the stored sources, keyed `key`; the caller drops
  // the outcome.
  virtual void start_reconcile_sources(const std::string& key) = 0;
};

// The warehouse and library service.
class LibraryService : public TaskRuntimeOwner {
 public:
  virtual ~LibraryService() = default;
  // The download batches, when the service holds them; forwarders keep only
  // a weak reference.
  virtual std::shared_ptr<LibraryDownloadEvents> download_events() const { return nullptr; }
  // The dependency-query executor's answer, or nothing when the service holds
  // no executor.
  virtual std::optional<bool> dependency_queries_available() const = 0;
  // The dependency-query executor; null when the service holds none.
  virtual const acquisition::DependencyQueries* dependency_queries() const { return nullptr; }
  // Ends a library download batch whose cancellation was requested; acts only
  // on ids that begin with "library-download-". Failures are the service's.
  virtual void cancel_library_download_task(const std::string& task_id) const = 0;
  // The download batches the library routes serve; null when the service
  // holds none.
  virtual acquisition::LibraryDownloadService* library_downloads() const { return nullptr; }
  // The terms service, on the service's task runtime; null when the service
  // holds none.
  virtual std::shared_ptr<const acquisition::TermsService> terms_service() const { return nullptr; }
};

// Probes a Unity project's identity for the job execution routes.
class ProjectIdentityProbe {
 public:
  virtual ~ProjectIdentityProbe() = default;
  virtual bool is_available() const = 0;
  // The draft of the project at `project_path`; never fails (see
  // orchestrator::ProjectIdentityProber). Any thread.
  virtual orchestrator::ProjectDraftDocumentV01 probe_project_identity(const support::RequestText& project_path) const = 0;
};

class ReleaseHandoffLauncher;

// The job execution service: its folders and tools, and (when the library
// service exists) the library handles it borrows for plan executions and
// inspection runs.
struct JobExecutionService {
  orchestrator::StoreFolder plans;
  orchestrator::StoreFolder records;
  orchestrator::StoreFolder evidence;
  orchestrator::StoreFolder inspections;
  orchestrator::StoreFolder recipes;
  support::ConfiguredText project_root;  // the work project as QOR_PROJECT_ROOT names it; no text when unset
  std::string editor_version;
  std::shared_ptr<ProjectIdentityProbe> identity_probe;  // may be absent
  // True exactly when the three library handles below are present.
  bool has_library_handles = false;
  std::shared_ptr<orchestrator::TaskRuntime> task_runtime;  // the library service's; null without it
  std::shared_ptr<bdl::BdlStore> bdl_store;                 // the library service's; null without it
  std::optional<bdl::ArtifactMode> default_mode;            // the warehouse default; none without it
  // The editor selection decided at start-up, copied into every plan job.
  orchestrator::EditorSelection editor_selection;
  // Runs bridge commands with the configured editor (an empty path for any
  // other selection); never null once the service is built.
  std::shared_ptr<const bridge::BridgeCommandRunner> bridge_runner;
  // The editor production uses: a folder verified when it is used, or an
  // editor already identified by (executable path, version text).
  std::optional<std::string> editor_folder;
  std::optional<std::pair<std::string, std::string>> editor_identified;
  // Opens the work project for the release hand-off; absent: unavailable.
  std::shared_ptr<ReleaseHandoffLauncher> handoff_launcher;
};

// Presence-only services: what they hold belongs to their own route families.
class ProjectCommandService : public TaskRuntimeOwner {
 public:
  virtual ~ProjectCommandService() = default;
};
class WykProductionRoutes {
 public:
  virtual ~WykProductionRoutes() = default;
  // The production task lane the Unity licence check is submitted to; null
  // while the routes hold none.
  virtual std::shared_ptr<ProductionLane> production_lane() const { return nullptr; }
  // The production service's editors as (root path, version text); empty
  // while the routes hold none.
  virtual std::expected<std::vector<std::pair<std::string, std::string>>, std::string> list_available_editors()
      const {
    return {};
  }
};
// What the Unity licence routes and the licence check share; built once at
// start-up in both programs.
struct UnityLicenseContext {
  // The --database file's folder (none: checks cannot be kept); the licence
  // folder "unity-license" is made below it by the first check, no link
  // followed.
  std::optional<support::RootName> data_folder;
  // Where the licence folder lies, for messages and the editor's arguments.
  std::filesystem::path license_root() const {
    return data_folder ? data_folder->path() / "unity-license" : std::filesystem::path();
  }
  std::shared_ptr<const UnityLicenseProbe> probe;
  std::shared_ptr<const orchestrator::ProcessRunner> process_runner;  // runs the check's editor
  std::function<std::string()> clock;  // now as millisecond UTC text
  // Absent without the production face; the check then answers unavailable.
  std::shared_ptr<WykProductionRoutes> wyk_production;
};

// The packages face: the VPM backend's interface (project-manager/vpm/packages_backend.h).
using PackagesFace = pm::vpm::VpmPackagesBackend;

}  // namespace qor::host
