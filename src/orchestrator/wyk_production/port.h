#pragma once
// The production port: the one way production lines, recipes and release
// reach the library, a line's Unity work project and the Unity editor. The
// work-project adapter implements it in the provider; tests use a scripted
// fake. This header also holds every record that crosses the port.
//
// Contract shared by all operations:
// - Callable in any order, from any thread, several at once (for different
//   lines, or a route beside a task). Implementations keep no state between
//   calls that a caller could observe, apart from what they leave on disk.
// - Arguments are borrowed for the call; results belong to the caller. The
//   line is read, never written.
// - Every failure is an AppErrorV1: as a rule a production error (errors.h)
//   with the adapter's own short code; callers return it unchanged unless
//   their own rules say otherwise. A run stopped because the relay or the
//   task asked for it fails with production_cancelled_error().
// - list_production_editors, delete_snapshot and is_project_open never fail.

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/assembly_selection.h"
#include "orchestrator/production_docs/editor_and_outfits.h"
#include "orchestrator/production_docs/fit_transforms.h"
#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/production_docs/run_sources.h"
#include "orchestrator/production_docs/unity_progress.h"
#include "orchestrator/task_contract.h"
#include "orchestrator/task_runtime/task_context.h"
#include "support/codec/codec.h"

namespace qor::orchestrator {

// The progress sink of a line's current step while Unity works for it. The
// port calls report() with each progress it derives from the Unity run and
// polls is_cancel_requested() to stop the run. A relay serves one port call
// at a time; report() may come from another thread than the caller's.
class UnityProgressRelay {
 public:
  virtual ~UnityProgressRelay() = default;
  // Records `progress` as the line's Unity progress and publishes it as the
  // task's progress when due. Never fails.
  virtual void report(const UnityProgress& progress) = 0;
  // True once the line's task has a cancellation request.
  virtual bool is_cancel_requested() = 0;
  // The key of the step the relay serves (such as "inspect").
  virtual std::string_view step_key() const = 0;
};

// What a Unity operation of the port answers on success.
struct UnityExchangeOutcome {
  std::vector<PrefabCandidate> prefabs;  // `data.prefabs` of the bridge result
  std::string project_fingerprint;       // the editor's fingerprint, never empty
  std::string editor_version;            // the editor version that actually ran
  // {facts, packageVersions, diagnostics, officialSdkChecks, visualReview}:
  // what lines store as their `result`.
  codec::Value facts = codec::Value::object();
  bool operator==(const UnityExchangeOutcome&) const = default;
};

// One local production input the library offers. Only the first five
// members go on the wire (`sourceId`, `itemId`, `itemName`, `name`,
// `productIds`, in that order); the file location never leaves the process.
struct ProductionSource {
  std::string source_id;
  std::string item_id;
  std::string item_name;
  std::string name;  // the package's path inside its library item, "/" separated
  std::vector<std::string> product_ids;
  std::filesystem::path file_path;           // the package file, or the ZIP archive holding it
  std::optional<std::string> archive_entry;  // the entry name inside that archive, as the archive gives it
  bool operator==(const ProductionSource&) const = default;
};

// The fit of one outfit: its source and the objects to place.
struct GarmentFit {
  std::string source_id;
  std::vector<FitObject> objects;
  bool operator==(const GarmentFit&) const = default;
};

// Where a recipe assembly writes into an existing avatar. Written with all
// three keys, `newAvatarKey` as null when none.
struct RecipeApplyTarget {
  std::string avatar_global_object_id;
  std::optional<std::string> new_avatar_key;
  std::vector<std::string> write_source_ids;
  bool operator==(const RecipeApplyTarget&) const = default;
};

// A face-tracking creator patch to run interactively. Written with all
// three keys.
struct FaceTrackingPatch {
  std::string menu_id;
  std::string avatar_global_object_id;
  bool confirm_trusted_code = false;  // always true when lines send it
  bool operator==(const FaceTrackingPatch&) const = default;
};

// What the upload task asks the port to upload.
struct AvatarUploadRequest {
  std::string upload_id;
  std::string avatar_name;
  std::optional<std::string> thumbnail;  // a preview path relative to the work project
  bool operator==(const AvatarUploadRequest&) const = default;
};

// One progress report of a running upload.
struct UploadLine {
  std::optional<double> progress;  // within 0 to 1 when known
  std::string stage;               // "starting", "sdk_panel", "sign_in", "checking", "building", "uploading", "finishing"
  std::string status;              // at most 200 visible characters
  bool operator==(const UploadLine&) const = default;
};

// Called on the uploading thread for each progress report.
using UploadProgressCallback = std::function<void(const UploadLine&)>;

// The editor's answer to an upload. "failed" and "cancelled" are answers,
// not errors: the caller reads `reason`.
struct UploadReceipt {
  std::string outcome;  // "succeeded", "failed" or "cancelled"
  std::string detail;
  std::vector<std::string> errors;  // at most 32
  std::optional<std::string> blueprint_id;
  std::optional<std::string> reason;
  std::optional<std::string> sdk_sign_in;  // "panel" or "qor_session"
  std::optional<codec::Value> sdk_review;  // only a review that passed the adapter's checks
  bool first_upload = false;
  bool operator==(const UploadReceipt&) const = default;
};

// The port's operations, in the order of its dispatch table.
class WykProductionPort {
 public:
  virtual ~WykProductionPort() = default;

  // The packages the library offers for production, in display order.
  virtual std::expected<std::vector<ProductionSource>, AppErrorV1> list_local_inputs() = 0;
  // For each recipe material id, the local input holding exactly its bytes;
  // recipe_material_missing when one has none.
  virtual std::expected<std::map<std::string, ProductionSource>, AppErrorV1> resolve_recipe_materials(
      const std::vector<RecipeMaterial>& materials) = 0;
  // For each material id, the marketplace item numbers of the chosen local
  // inputs that hold it; materials without one are absent.
  virtual std::expected<std::map<std::string, std::vector<std::string>>, AppErrorV1> find_material_sources(
      const std::vector<RecipeMaterial>& materials,
      const std::map<std::string, std::vector<std::string>>& chosen) = 0;
  // Every verified production editor, without duplicates, sorted.
  virtual std::vector<ProductionEditor> list_production_editors() = 0;
  // The editor at `editor_path` when it is a production editor, else
  // editor_unavailable.
  virtual std::expected<ProductionEditor, AppErrorV1> verify_editor(std::string_view editor_path) = 0;
  // Creates the line's managed work project from the template.
  virtual std::expected<void, AppErrorV1> prepare_work_project(const ProductionRun& line, TaskContext& task) = 0;
  // Imports the line's chosen inputs; the prepared sources in order.
  virtual std::expected<std::vector<PreparedSource>, AppErrorV1> import_sources(const ProductionRun& line,
                                                                               TaskContext& task) = 0;
  // Removes `replaced` and the work scene, then imports the line's choices.
  virtual std::expected<std::vector<PreparedSource>, AppErrorV1> replace_sources(
      const ProductionRun& line, const std::vector<PreparedSource>& replaced, TaskContext& task) = 0;
  // Removes the work scene of the line's project.
  virtual std::expected<void, AppErrorV1> reset_work_scene(const ProductionRun& line) = 0;
  // Inspects the project in Unity (or prepares it, the first time).
  virtual std::expected<UnityExchangeOutcome, AppErrorV1> inspect_in_unity(const ProductionRun& line,
                                                                           UnityProgressRelay& relay) = 0;
  // Assembles `selection` in Unity with `fits` applied to their outfits.
  virtual std::expected<UnityExchangeOutcome, AppErrorV1> assemble(const ProductionRun& line,
                                                                   const AssemblySelection& selection,
                                                                   const std::vector<GarmentFit>& fits,
                                                                   UnityProgressRelay& relay) = 0;
  // The same, writing into the existing avatar `target` names.
  virtual std::expected<UnityExchangeOutcome, AppErrorV1> assemble_recipe(const ProductionRun& line,
                                                                          const AssemblySelection& selection,
                                                                          const std::vector<GarmentFit>& fits,
                                                                          const RecipeApplyTarget& target,
                                                                          UnityProgressRelay& relay) = 0;
  // The project's fingerprint text in its current form (opaque to lines).
  virtual std::expected<std::string, AppErrorV1> project_fingerprint(std::string_view project_root) = 0;
  // The older "sha256:" form, uncached.
  virtual std::expected<std::string, AppErrorV1> project_fingerprint_v1(std::string_view project_root) = 0;
  // Applies the SDK fixes, in the given order, in Unity.
  virtual std::expected<UnityExchangeOutcome, AppErrorV1> run_sdk_fixes(const ProductionRun& line,
                                                                        const std::vector<std::string>& fixes,
                                                                        UnityProgressRelay& relay) = 0;
  // Takes a snapshot of the project; its id.
  virtual std::expected<std::string, AppErrorV1> protect_project(const ProductionRun& line) = 0;
  // Runs a creator patch in an interactive editor and waits for the user.
  virtual std::expected<UnityExchangeOutcome, AppErrorV1> apply_face_tracking_patch(const ProductionRun& line,
                                                                                    const FaceTrackingPatch& patch,
                                                                                    UnityProgressRelay& relay) = 0;
  // Puts the snapshot `snapshot_id` back into the project.
  virtual std::expected<void, AppErrorV1> restore_snapshot(const ProductionRun& line,
                                                           std::string_view snapshot_id) = 0;
  // The SHA-256 (64 lowercase hex digits) of a local input, none when the
  // library has no input of that id.
  virtual std::expected<std::optional<std::string>, AppErrorV1> source_sha256(std::string_view source_id) = 0;
  // Removes every snapshot but `keep_snapshot_id`; one report line per
  // snapshot folder met.
  virtual std::vector<std::string> delete_snapshot(const ProductionRun& line, std::string_view keep_snapshot_id) = 0;
  // Hands the project to an interactive editor for the SDK; the editor's receipt.
  virtual std::expected<codec::Value, AppErrorV1> open_in_unity(const ProductionRun& line, TaskContext& task) = 0;
  // Renders the turntable frames in Unity.
  virtual std::expected<UnityExchangeOutcome, AppErrorV1> bake_turntable(const ProductionRun& line,
                                                                         UnityProgressRelay& relay) = 0;
  // Uploads the avatar through the SDK; `progress` gets each report.
  virtual std::expected<UploadReceipt, AppErrorV1> upload_avatar(const ProductionRun& line,
                                                                 const AvatarUploadRequest& request,
                                                                 const UploadProgressCallback& progress,
                                                                 TaskContext& task) = 0;
  // True while a running editor holds the project's lock file.
  virtual bool is_project_open(std::string_view project_root) = 0;
};

using WykProductionPortHandle = std::shared_ptr<WykProductionPort>;

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::ProductionSource> {
  using T = qor::orchestrator::ProductionSource;
  static constexpr std::string_view name = "ProductionSource";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("sourceId", &T::source_id), required("itemId", &T::item_id),
                          required("itemName", &T::item_name), required("name", &T::name),
                          required("productIds", &T::product_ids));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::orchestrator::RecipeApplyTarget> {
  using T = qor::orchestrator::RecipeApplyTarget;
  static constexpr std::string_view name = "RecipeApplyTarget";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("avatarGlobalObjectId", &T::avatar_global_object_id),
                                            optional("newAvatarKey", &T::new_avatar_key),
                                            required("writeSourceIds", &T::write_source_ids));
    return m;
  }
};

template <>
struct qor::codec::Record<qor::orchestrator::FaceTrackingPatch> {
  using T = qor::orchestrator::FaceTrackingPatch;
  static constexpr std::string_view name = "FaceTrackingPatch";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("menuId", &T::menu_id),
                                            required("avatarGlobalObjectId", &T::avatar_global_object_id),
                                            required("confirmTrustedCode", &T::confirm_trusted_code));
    return m;
  }
};
