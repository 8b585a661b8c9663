#pragma once
// The long-lived context every material run, warehouse item materialisation
// and fingerprint inspection works through, the small records passed between
// the steps of the material pipeline, and the single road from the pipeline
// to the editor: one bridge command per editor step, recorded as bridge job
// evidence, every outcome other than success turned into a MaterialFailure
// with a fixed code.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/disk_space.h"
#include "orchestrator/production_docs/build_evidence.h"
#include "orchestrator/store_folder.h"
#include "orchestrator/task_contract.h"
#include "support/cancel_flag.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "unity-bridge/bridge_runner.h"

namespace qor::bridge {

using support::CancelFlag;

// The production editor version staging projects are made for.
inline constexpr std::string_view MATERIAL_EDITOR_VERSION = "2022.3.22f1";
// Each bridge command of the pipeline may run this long.
inline constexpr std::uint64_t MATERIAL_BRIDGE_LIMIT_SECONDS = 1200;

// The VPM operations the pipeline needs, over whatever VPM backend the host
// holds. Each error is the backend's own application error.
class MaterialVpm {
 public:
  virtual ~MaterialVpm() = default;
  // Keeps what a registration holds for the run that made it; dropped when
  // the run has installed the package.
  using RegistrationHold = std::shared_ptr<const void>;
  // Makes the package folder `below` (plain names) the artifacts folder
  // known to the backend: `artifacts` is that folder as the run opened it
  // from `artifact_root`, the name its request gave. While the hold lives
  // the backend reads and installs the package through the folder opened
  // now; afterwards it reopens it the way it was opened (the root as named,
  // the names below it with no link followed), never by a stored path.
  virtual std::expected<RegistrationHold, orchestrator::AppErrorV1> register_local_package(
      const support::BeneathDir& artifacts, const support::RootName& artifact_root, const std::string& below) const = 0;
  // Previews installing `package_id` (no version) into the open `project`,
  // loaded below that folder; answers the preview's digest.
  virtual std::expected<std::string, orchestrator::AppErrorV1> preview_install(
      const support::BeneathDir& project, const std::string& package_id) const = 0;
  // Applies that install below the open `project`, refused when the preview
  // no longer has `digest`. Answers the copies of the project's it replaced
  // but kept, rather than deleting, because they were not what an install
  // had put there (a change of the user's), each with where it now lies.
  using KeptCopies = std::vector<orchestrator::KeptPackageCopyV01>;
  // Until kept_copies_named says the run's record naming them is stored,
  // the kept copies stay marked for the next change of the project to name,
  // should the run be killed first.
  virtual std::expected<KeptCopies, orchestrator::AppErrorV1> apply_install(const support::BeneathDir& project,
                                                                            const std::string& package_id,
                                                                            const std::string& digest) const = 0;
  // The record naming `kept` (apply_install's answer) is stored.
  virtual void kept_copies_named(const support::BeneathDir& project, const KeptCopies& kept) const {
    (void)project;
    (void)kept;
  }
  // Makes a new Unity project named `name` in `parent` from the backend's
  // default template. A folder of that name that is already there (one that
  // holds only the provider's own `.qor` state, say) is made into the
  // project without losing what it holds; `into`, when given, is that
  // folder as the caller holds it open, filled whatever the name in
  // `parent` leads to by then.
  virtual std::expected<void, orchestrator::AppErrorV1> create_project(const support::RootName& parent,
                                                                       const std::string& name,
                                                                       const support::BeneathDir* into) const = 0;
  // Resolves the declared VPM dependencies of the open `project` offline
  // and applies what that needs below it. Answers the entries it could not
  // resolve, two texts each (package id, then the reason's code); empty
  // when all resolved.
  virtual std::expected<std::vector<std::pair<std::string, std::string>>, orchestrator::AppErrorV1>
  resolve_project(const support::BeneathDir& project) const = 0;
};

// Built once at start-up when the production face is present; shared
// read-only by every run for the life of the process.
struct MaterialPipelineContext {
  std::shared_ptr<const BridgeCommandRunner> bridge_runner;  // never null
  std::shared_ptr<const MaterialVpm> packages;               // never null
  orchestrator::StoreFolder records;                         // <data>/records
  // The provider's data folder, as its configuration names it: the staging
  // projects and the package identities are reached below it. Unset: no
  // staging can be made.
  std::optional<support::RootName> data_folder;
  std::string editor_version{MATERIAL_EDITOR_VERSION};
  std::optional<support::RootName> staging_template;         // unset at start-up
  // The package service named as the registry in staging projects' manifests
  // (the build's VPM package service; tests name any https origin).
  std::string staging_registry = "https://packages.vpm.example.com";
  // The current UTC time as RFC 3339 text with milliseconds.
  std::function<std::string()> clock;
  // The free space of a disk, which bounds what an extraction may write.
  platform::DiskSpaceProbe disk_space = platform::available_disk_bytes;
};

// A Unity project as the pipeline addresses it: the user's project, named
// as a root where the request names it (it may not exist yet: the pipeline
// can make it). The steps open it once and reach everything below it.
struct TargetProject {
  std::string project_id;
  support::RootName root;
  // The project folder the caller holds open (its mutation lock), when it
  // holds one; the caller keeps it open for the whole run. Every step acts
  // below it and never opens `root` by its name, which a rename in the
  // folder above can give to another folder; the editor, which must be
  // given a path, runs only while `root` still names this folder.
  const support::BeneathDir* held = nullptr;
  bool operator==(const TargetProject&) const = default;
};

enum class MaterialFailureKind : std::uint8_t { cancelled, failed };

// One step's failure: "qor.material.<reason>" with an optional ": <detail>",
// or a VPM backend error's code.
struct MaterialFailure {
  std::string text;
  MaterialFailureKind kind = MaterialFailureKind::failed;
  bool operator==(const MaterialFailure&) const = default;

  static MaterialFailure failed(std::string text) { return {std::move(text), MaterialFailureKind::failed}; }
  static MaterialFailure cancelled() { return {"qor.material.cancelled", MaterialFailureKind::cancelled}; }
};

// Whether the target is held and its name no longer names the held folder
// (the folder was moved away, another put in its place). A target nobody
// holds is never replaced.
bool target_replaced(const TargetProject& target);

// The failure of a step that finds its target replaced:
// "qor.material.project_replaced: the project folder was replaced while the
// run held it".
MaterialFailure project_replaced_failure();

// The target's folder for one step that acts in it: for a held target a
// description of the held folder's own, while the target's name still names
// it (project_replaced_failure once it does not); for a target nobody
// holds, the folder its name names, opened now, a failed open given to
// `open_failed` for the step's own failure.
std::expected<support::BeneathDir, MaterialFailure> open_target_folder(
    const TargetProject& target, const std::function<MaterialFailure(const support::BeneathError&)>& open_failed);

// The project the runner is handed for `folder`, the target's folder as
// open_target_folder gave it: a held target goes with the held folder's
// identity, so that every editor run is checked against it.
BridgeProject target_bridge_project(const TargetProject& target, const support::BeneathDir& folder);

// The error that reports failure `text`: its code is the text up to the first
// ": ", and what follows, when anything does, is the `detail` parameter, so
// that a code stays one of the known codes whatever the detail says.
orchestrator::AppErrorV1 material_failure_error(std::string_view text, std::string_view message_key,
                                                std::string_view correlation_id);

using BridgeJobs = std::vector<orchestrator::BridgeJobEvidenceV01>;

// The evidence entry of `command` and its `result`.
orchestrator::BridgeJobEvidenceV01 bridge_job_evidence(const BridgeCommand& command, const UnityResult& result);

// Runs `command` in `project`. A runner failure appends nothing: a timeout is
// "qor.material.bridge_timeout", a project found replaced
// project_replaced_failure, any other failure (a stop on request too)
// "qor.material.bridge_failed: " and the failure's text. A result appends its
// evidence whatever its status; failed is "qor.material.bridge_failed",
// rejected "qor.material.bridge_rejected". Every failure has kind failed.
std::expected<UnityResult, MaterialFailure> run_material_bridge_op(const BridgeCommandRunner& runner,
                                                                   const BridgeProject& project,
                                                                   const BridgeCommand& command, BridgeJobs& jobs);

// The failure run_material_bridge_op gives for a project that could not be
// opened: "qor.material.bridge_failed: " and the bridge I/O failure's text.
MaterialFailure project_open_failure(const support::BeneathError& error);

// run_material_bridge_op in `target`, its folder as open_target_folder
// gives it for this command; one that cannot be opened is
// project_open_failure, a replaced one project_replaced_failure.
std::expected<UnityResult, MaterialFailure> run_target_bridge_op(const BridgeCommandRunner& runner,
                                                                 const TargetProject& target,
                                                                 const BridgeCommand& command, BridgeJobs& jobs);

// The dry-run inspect_project command with `command_id` for `project_id`.
BridgeCommand inspect_project_command(std::string_view project_id, std::string command_id);

// Builds that command and runs it with run_material_bridge_op.
std::expected<UnityResult, MaterialFailure> run_inspect_project(const BridgeCommandRunner& runner,
                                                                const BridgeProject& project,
                                                                std::string command_id, BridgeJobs& jobs);

// run_inspect_project in `target`, opened as run_target_bridge_op opens it.
std::expected<UnityResult, MaterialFailure> run_target_inspect(const BridgeCommandRunner& runner,
                                                               const TargetProject& target, std::string command_id,
                                                               BridgeJobs& jobs);

// "project-inspect-" and the clock's time in identifier characters only
// (digits and "-", "T", "Z"), then "-" and a process-wide counter so two
// inspections within one millisecond never share an id.
std::string project_inspect_command_id(std::string_view clock_text);

// The project's current fingerprint as the editor package reports it in
// `data.projectFingerprint` of a dry-run inspection. Errors are external
// failures ("errors.material.executionFailed") whose code is the failure's
// text, or "qor.material.bridge_failed" when the result carries no
// fingerprint text. The project is opened as the root its name names.
std::expected<std::string, orchestrator::AppErrorV1> staging_project_fingerprint(
    const MaterialPipelineContext& context, const TargetProject& project, std::string_view correlation_id);

}  // namespace qor::bridge
