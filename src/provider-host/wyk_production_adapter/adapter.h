#pragma once
// WykProductionAdapter: the provider's one implementation of the production
// port. It holds only what start-up gives it and never changes afterwards,
// so one shared instance serves every thread; every other piece of state
// lives on disk (the production data folder, the work projects and their
// .qor folders).
//
// Every port operation answers here; the Unity operations go through the
// bridge exchange (bridge_exchange.h) and the hand-offs (editor_handoffs.h),
// the snapshot and fingerprint ones through work_scene_ops.h, source import
// through source_import.h.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bdl-store/store.h"
#include "orchestrator/environment/check_items.h"
#include "orchestrator/environment/locations.h"
#include "orchestrator/wyk_production/port.h"
#include "project-manager/editor_verify.h"
#include "provider-host/faces/unity_hub.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "provider-host/wyk_production_adapter/unity_host.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "unity-bridge/editor_handoff.h"

namespace qor::host {

// Observes the Unity Hub installation (the "unity_hub" environment item).
using UnityHubObserver = std::function<orchestrator::EnvironmentCheckItemV1()>;

// What the adapter reaches the system through; tests replace parts of it.
struct WykAdapterSystem {
  std::shared_ptr<const pm::EditorVersionReader> version_reader;  // this host's reader by default
  pm::EditorLayout editor_layout;                                  // this host's layout by default
  std::shared_ptr<const bridge::EditorHandoff> editor_host;       // the system hand-off by default
  HubStartEnvironment hub_start;                                   // the system's by default
  // What the Unity operations wait with and run through (unity_host.h).
  support::ClockHandle clock;                                          // the system clock by default
  std::function<void(std::chrono::milliseconds)> sleep;                // a thread sleep by default
  std::shared_ptr<const orchestrator::ProcessRunner> process_runner;  // the system runner by default
  std::function<std::optional<std::string>(const char*)> environment;  // the process environment by default
};
WykAdapterSystem system_wyk_adapter_system();

// True while a running editor holds the opened project's
// `Temp/UnityLockfile`: the file exists and an exclusive, non-blocking flock
// on a fresh descriptor is refused (an editor holds it, or it cannot be
// opened at all). A missing file, or one nobody holds, is not open. Never
// fails, never deletes.
bool is_unity_project_open(const support::BeneathDir& project);

// Brings the work project's editor package up to this provider's texts
// (bridge::install_editor_package: only files that differ are written);
// project_failed with the I/O error's text.
std::expected<void, orchestrator::AppErrorV1> install_work_project_package(const support::BeneathDir& project);

class WykProductionAdapter final : public orchestrator::WykProductionPort {
 public:
  // `trees`: the production data folder (".../wyk-production"), the root
  // every line's work project lies below, and the warehouse.
  // `editors_roots`: where editors are listed; empty means this host's Unity
  // Hub editors folder. `configured_editor`: QOR_UNITY_EDITOR when set.
  // `hub_observer`: none when start-up has no environment reader.
  WykProductionAdapter(ProductionTrees trees, std::vector<std::string> editors_roots,
                       std::optional<std::string> configured_editor, std::shared_ptr<bdl::BdlStore> store,
                       std::shared_ptr<const UnityHubObserver> hub_observer,
                       WykAdapterSystem system = system_wyk_adapter_system());

  const std::filesystem::path& data_folder() const { return trees_.data_folder.path(); }
  // The line's work project `project_root`, opened below the data folder (a
  // link on the way refused, EINVAL when it lies elsewhere).
  std::expected<support::BeneathDir, support::BeneathError> open_line_project(std::string_view project_root) const;
  const std::vector<std::string>& editors_roots() const { return editors_roots_; }

  // Starts the line's editor interactively on its work project (only
  // "-projectPath" and the root; null streams, own process group, the
  // credential variables removed, not waited for). Success without starting
  // anything when the project is open; open_failed with the start's error
  // text when it cannot start, or with the I/O text when the work project
  // cannot be opened below the data folder (a link on the way: ELOOP's).
  std::expected<void, orchestrator::AppErrorV1> launch_unity_editor(const orchestrator::ProductionRun& run) const;

  // Makes sure Unity Hub (and its licensing client) runs; the start-up's
  // answer. Without a Hub observer there is no target and the answer is the
  // licensing client's presence alone.
  bool ensure_unity_hub() const;

  // The editor gate: verify_editor on the line's editor path, its error
  // unchanged.
  std::expected<orchestrator::ProductionEditor, orchestrator::AppErrorV1> gate_editor(
      const orchestrator::ProductionRun& line);

  // What the bridge exchange and the hand-offs reach through: this
  // adapter's editor gate, Hub start-up, launch and system.
  WykUnityHost unity_host() const;

  // Proves that the prepared sources are still in the library with the
  // bytes they were prepared with (check_source_drift over this adapter's
  // store and package cache); the operations that assemble call it first.
  std::expected<void, orchestrator::AppErrorV1> check_source_drift(
      const std::vector<orchestrator::PreparedSource>& prepared);

  // The port.
  std::expected<std::vector<orchestrator::ProductionSource>, orchestrator::AppErrorV1> list_local_inputs() override;
  std::expected<std::map<std::string, orchestrator::ProductionSource>, orchestrator::AppErrorV1>
  resolve_recipe_materials(const std::vector<orchestrator::RecipeMaterial>& materials) override;
  std::expected<std::map<std::string, std::vector<std::string>>, orchestrator::AppErrorV1> find_material_sources(
      const std::vector<orchestrator::RecipeMaterial>& materials,
      const std::map<std::string, std::vector<std::string>>& chosen) override;
  std::vector<orchestrator::ProductionEditor> list_production_editors() override;
  std::expected<orchestrator::ProductionEditor, orchestrator::AppErrorV1> verify_editor(
      std::string_view editor_path) override;
  std::expected<void, orchestrator::AppErrorV1> prepare_work_project(const orchestrator::ProductionRun& line,
                                                                     orchestrator::TaskContext& task) override;
  std::expected<std::vector<orchestrator::PreparedSource>, orchestrator::AppErrorV1> import_sources(
      const orchestrator::ProductionRun& line, orchestrator::TaskContext& task) override;
  std::expected<std::vector<orchestrator::PreparedSource>, orchestrator::AppErrorV1> replace_sources(
      const orchestrator::ProductionRun& line, const std::vector<orchestrator::PreparedSource>& replaced,
      orchestrator::TaskContext& task) override;
  std::expected<void, orchestrator::AppErrorV1> reset_work_scene(const orchestrator::ProductionRun& line) override;
  std::expected<orchestrator::UnityExchangeOutcome, orchestrator::AppErrorV1> inspect_in_unity(
      const orchestrator::ProductionRun& line, orchestrator::UnityProgressRelay& relay) override;
  std::expected<orchestrator::UnityExchangeOutcome, orchestrator::AppErrorV1> assemble(
      const orchestrator::ProductionRun& line, const orchestrator::AssemblySelection& selection,
      const std::vector<orchestrator::GarmentFit>& fits, orchestrator::UnityProgressRelay& relay) override;
  std::expected<orchestrator::UnityExchangeOutcome, orchestrator::AppErrorV1> assemble_recipe(
      const orchestrator::ProductionRun& line, const orchestrator::AssemblySelection& selection,
      const std::vector<orchestrator::GarmentFit>& fits, const orchestrator::RecipeApplyTarget& target,
      orchestrator::UnityProgressRelay& relay) override;
  std::expected<std::string, orchestrator::AppErrorV1> project_fingerprint(std::string_view project_root) override;
  std::expected<std::string, orchestrator::AppErrorV1> project_fingerprint_v1(std::string_view project_root) override;
  std::expected<orchestrator::UnityExchangeOutcome, orchestrator::AppErrorV1> run_sdk_fixes(
      const orchestrator::ProductionRun& line, const std::vector<std::string>& fixes,
      orchestrator::UnityProgressRelay& relay) override;
  std::expected<std::string, orchestrator::AppErrorV1> protect_project(const orchestrator::ProductionRun& line) override;
  std::expected<orchestrator::UnityExchangeOutcome, orchestrator::AppErrorV1> apply_face_tracking_patch(
      const orchestrator::ProductionRun& line, const orchestrator::FaceTrackingPatch& patch,
      orchestrator::UnityProgressRelay& relay) override;
  std::expected<void, orchestrator::AppErrorV1> restore_snapshot(const orchestrator::ProductionRun& line,
                                                                 std::string_view snapshot_id) override;
  std::expected<std::optional<std::string>, orchestrator::AppErrorV1> source_sha256(
      std::string_view source_id) override;
  std::vector<std::string> delete_snapshot(const orchestrator::ProductionRun& line,
                                           std::string_view keep_snapshot_id) override;
  std::expected<codec::Value, orchestrator::AppErrorV1> open_in_unity(
      const orchestrator::ProductionRun& line, orchestrator::TaskContext& task) override;
  std::expected<orchestrator::UnityExchangeOutcome, orchestrator::AppErrorV1> bake_turntable(
      const orchestrator::ProductionRun& line, orchestrator::UnityProgressRelay& relay) override;
  std::expected<orchestrator::UploadReceipt, orchestrator::AppErrorV1> upload_avatar(
      const orchestrator::ProductionRun& line, const orchestrator::AvatarUploadRequest& request,
      const orchestrator::UploadProgressCallback& progress, orchestrator::TaskContext& task) override;
  bool is_project_open(std::string_view project_root) override;

 private:
  std::expected<std::string, orchestrator::AppErrorV1> line_project_fingerprint(std::string_view project_root,
                                                                                bool older_form) const;

  const ProductionTrees trees_;                                  // the production data folder, the warehouse
  const std::vector<std::string> editors_roots_;                // never empty
  const std::optional<std::string> configured_editor_;          // QOR_UNITY_EDITOR
  const std::shared_ptr<bdl::BdlStore> store_;                  // the library database
  const std::shared_ptr<const UnityHubObserver> hub_observer_;  // may be null
  const WykAdapterSystem system_;                               // every handle non-null
};

}  // namespace qor::host
