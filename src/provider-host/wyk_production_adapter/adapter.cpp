/*
 * Carries out the steps of a production run by joining three things: the work project on disk, the
 * library store and the Unity Editor. Methods that touch the project open it below the data folder
 * first, those that read the library test store_ first, and both then pass the work to free
 * functions and turn failures into app errors. Steps done inside the editor go through
 * run_bridge_exchange or the hand-off functions, using the callbacks that unity_host() bundles.
 * Those callbacks point back at the adapter, so it must outlive any exchange it starts.
 */
#include "provider-host/wyk_production_adapter/adapter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "orchestrator/environment/locations.h"
#include "orchestrator/environment/unity_hub.h"
#include "orchestrator/io_error.h"
#include "orchestrator/task_runtime/task_context.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "provider-host/wyk_production_adapter/bridge_exchange.h"
#include "provider-host/wyk_production_adapter/editor_handoffs.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "provider-host/wyk_production_adapter/package_cache.h"
#include "provider-host/wyk_production_adapter/production_editors.h"
#include "provider-host/wyk_production_adapter/recipe_materials.h"
#include "provider-host/wyk_production_adapter/source_import.h"
#include "provider-host/wyk_production_adapter/work_project_preparation.h"
#include "provider-host/wyk_production_adapter/work_scene_ops.h"
#include "unity-bridge/editor_package.h"
#include "support/fs/beneath_root.h"

namespace qor::host {

namespace fs = std::filesystem;
namespace orch = orchestrator;

namespace {

// The default folder stands in only for an empty list; it is not added to roots the caller gave.
std::vector<std::string> editors_roots_or_default(std::vector<std::string> roots) {
  if (roots.empty()) roots.push_back(orch::default_install_locations().hub_editors_folder);
  return roots;
}

// A work project that cannot be opened below the data folder: `code` with
// the I/O text (a link on the way: ELOOP's).
orch::AppErrorV1 project_io_error(std::string_view code, const support::BeneathError& error) {
  // The caller picks the code, so the same failed open is reported as open_failed, rebuild_failed,
  // snapshot_failed or restore_failed, depending on the step that needed the project.
  return production_error_from_io(code, orch::io_error_from(error));
}

// An adapter started without the library database cannot read it.
orch::AppErrorV1 library_unavailable_error() {
  return host_wyk_production_error("library_failed", "The library database is not open.");
}

// Fills each unset part separately, so a caller may supply just a clock and still get working
// defaults for the rest. Later code dereferences version_reader and editor_host without a null
// test and relies on this having run.
WykAdapterSystem completed(WykAdapterSystem system) {
  const WykAdapterSystem defaults = system_wyk_adapter_system();
  if (!system.version_reader) system.version_reader = defaults.version_reader;
  // The layout has no null state, so an empty list of executable names counts as unset. The whole
  // layout is then replaced, including other fields the caller may have filled.
  if (system.editor_layout.executable_names.empty()) system.editor_layout = defaults.editor_layout;
  if (!system.editor_host) system.editor_host = defaults.editor_host;
  // Judged by its launch function alone: without one, the complete hub_start is taken from the
  // defaults.
  if (!system.hub_start.launch) system.hub_start = defaults.hub_start;
  if (!system.clock) system.clock = defaults.clock;
  if (!system.sleep) system.sleep = defaults.sleep;
  if (!system.process_runner) system.process_runner = defaults.process_runner;
  if (!system.environment) system.environment = defaults.environment;
  return system;
}

}  // namespace

WykAdapterSystem system_wyk_adapter_system() {
  // The values are matched to the members of WykAdapterSystem by position, so a member added or
  // moved there needs the same change here.
  return {std::make_shared<pm::HostEditorVersionReader>(),
          pm::host_editor_layout(),
          bridge::new_shared_bridge_context(),
          system_hub_start_environment(),
          support::new_system_clock(),
          thread_sleeper(),
          std::make_shared<const orch::SystemProcessRunner>(),
          process_environment()};
}

// The lock file's presence alone is not proof of a running editor. A file left behind by a crashed
// editor carries no flock, since the system drops it when the process ends; the test lock then
// succeeds and the answer is false. A status that cannot be read also gives false.
bool is_unity_project_open(const support::BeneathDir& project) {
  // The editor's lock file below the project, no link followed on the way.
  const auto there = project.status("Temp/UnityLockfile");
  // The editor makes a file there; a link is none of its locks.
  if (!there || !*there || S_ISLNK((*there)->st_mode)) return false;
  auto fd = project.open_for_reading("Temp/UnityLockfile");
  // The file was seen a moment ago but cannot be opened, so its lock cannot be tested. The project
  // then counts as open. LOCK_NB below makes the test return at once when the editor holds the
  // lock, where a plain flock would wait until the editor quits.
  if (!fd) return true;
  // The editor holds an exclusive flock on the file while it runs; taking
  // ours for a moment tells whether anyone does. Closing releases it.
  return ::flock(fd->get(), LOCK_EX | LOCK_NB) != 0;
}

std::expected<void, orch::AppErrorV1> install_work_project_package(const support::BeneathDir& project) {
  if (auto installed = bridge::install_editor_package(project); !installed)
    return std::unexpected(production_error_from_io("project_failed", std::move(installed.error())));
  return {};
}

// The store and the hub observer may be null and are tested where they are used. The system parts
// go through completed(), so they need no such test later.
WykProductionAdapter::WykProductionAdapter(ProductionTrees trees, std::vector<std::string> editors_roots,
                                           std::optional<std::string> configured_editor,
                                           std::shared_ptr<bdl::BdlStore> store,
                                           std::shared_ptr<const UnityHubObserver> hub_observer,
                                           WykAdapterSystem system)
    : trees_(std::move(trees)), editors_roots_(editors_roots_or_default(std::move(editors_roots))),
      configured_editor_(std::move(configured_editor)), store_(std::move(store)),
      hub_observer_(std::move(hub_observer)), system_(completed(std::move(system))) {}

std::expected<support::BeneathDir, support::BeneathError> WykProductionAdapter::open_line_project(
    std::string_view project_root) const {
  // Opens the project anew on each call and keeps no handle, so a folder moved or replaced since
  // the last step is judged as it is now.
  return open_work_project(trees_.data_folder, fs::path(project_root));
}

std::expected<void, orch::AppErrorV1> WykProductionAdapter::launch_unity_editor(const orch::ProductionRun& run) const {
  // The editor is started only on a work project that lies below the data
  // folder, no link on the way.
  auto project = open_line_project(run.project_root);
  if (!project) return std::unexpected(project_io_error("open_failed", project.error()));
  // A project that is already open counts as success. Starting again would fail, because Unity
  // does not let two editors open the same project.
  if (is_unity_project_open(*project)) return {};
  auto started = system_.editor_host->open_editor(run.editor.path, run.project_root);
  if (!started) return std::unexpected(host_wyk_production_error("open_failed", std::move(started.error().io.message)));
  return {};
}

bool WykProductionAdapter::ensure_unity_hub() const {
  std::optional<UnityHubLaunchTarget> target;
  // Two things can be absent: the shared pointer itself and the function it points to. In either
  // case the target stays empty and the start is still attempted without one.
  if (hub_observer_ && *hub_observer_) target = resolve_unity_hub_launch_target((*hub_observer_)().facts);
  return ensure_unity_hub_started(target, system_.hub_start);
}

WykUnityHost WykProductionAdapter::unity_host() const {
  // Each lambda here holds a bare this pointer, so the bundle must not be kept beyond the
  // adapter's life; the methods below build a new one for each call. The Hub callback drops its
  // bool result, so a Hub that does not start is not reported as an error through it. The entries
  // are matched to WykUnityHost by position.
  return {[this](std::string_view path) {
            return verify_production_editor(path, *system_.version_reader, system_.editor_layout);
          },
          [this] { (void)ensure_unity_hub(); },
          [this](const orch::ProductionRun& run) { return launch_unity_editor(run); },
          system_.process_runner,
          system_.clock,
          system_.sleep,
          system_.environment,
          [this](std::string_view project_root) { return open_line_project(project_root); }};
}

namespace {

// The hand-offs' view of a production task.
HandOffTask hand_off_task(orch::TaskContext& task) {
  // Both callbacks hold the task by reference. The result may be used only while that task is
  // alive, which is so for callers that keep it as a local during one call.
  return {[&task]() -> std::expected<void, orch::AppErrorV1> { return orch::check_task_cancelled(task, "wyk-production"); },
          [&task](support::json::Value payload) { orch::report_task_progress(task, std::move(payload)); }};
}

}  // namespace

std::expected<orch::ProductionEditor, orch::AppErrorV1> WykProductionAdapter::gate_editor(
    const orch::ProductionRun& line) {
  // Checks the path stored in the run again, because the editor may have been removed or changed
  // since it was chosen.
  return verify_editor(line.editor.path);
}

std::vector<orch::ProductionEditor> WykProductionAdapter::list_production_editors() {
  return list_production_editors_in(configured_editor_, editors_roots_, *system_.version_reader,
                                    system_.editor_layout);
}

std::expected<orch::ProductionEditor, orch::AppErrorV1> WykProductionAdapter::verify_editor(
    std::string_view editor_path) {
  return verify_production_editor(editor_path, *system_.version_reader, system_.editor_layout);
}

bool WykProductionAdapter::is_project_open(std::string_view project_root) {
  auto project = open_line_project(project_root);
  // A project that cannot be opened gives false too, so false does not prove that the project
  // exists.
  return project && is_unity_project_open(*project);
}

std::expected<std::vector<orch::ProductionSource>, orch::AppErrorV1> WykProductionAdapter::list_local_inputs() {
  if (!store_) return std::unexpected(library_unavailable_error());
  // The host:: prefix is needed: inside the class the bare name finds this member function, which
  // hides the free function of the same name. The same goes for the three methods that follow.
  return host::list_local_inputs(*store_, trees_.warehouse);
}

std::expected<std::map<std::string, orch::ProductionSource>, orch::AppErrorV1>
WykProductionAdapter::resolve_recipe_materials(const std::vector<orch::RecipeMaterial>& materials) {
  if (!store_) return std::unexpected(library_unavailable_error());
  return host::resolve_recipe_materials(*store_, trees_, materials);
}

std::expected<std::map<std::string, std::vector<std::string>>, orch::AppErrorV1>
WykProductionAdapter::find_material_sources(const std::vector<orch::RecipeMaterial>& materials,
                                            const std::map<std::string, std::vector<std::string>>& chosen) {
  if (!store_) return std::unexpected(library_unavailable_error());
  return host::find_material_sources(*store_, materials, chosen);
}

std::expected<void, orch::AppErrorV1> WykProductionAdapter::check_source_drift(
    const std::vector<orch::PreparedSource>& prepared) {
  if (!store_) return std::unexpected(library_unavailable_error());
  return host::check_source_drift(*store_, trees_, prepared);
}

std::expected<void, orch::AppErrorV1> WykProductionAdapter::prepare_work_project(const orch::ProductionRun& line,
                                                                                 orch::TaskContext& task) {
  // The editor is verified before anything is written, so a run with an unusable editor leaves the
  // project untouched.
  if (auto editor = gate_editor(line); !editor) return std::unexpected(std::move(editor.error()));
  if (auto files = write_work_project_files(trees_.data_folder, line); !files) return files;
  // Only the package step receives this callback. The file writing before it and the bridge
  // package after it run without a cancellation check from here.
  auto cancelled = [&task]() -> std::expected<void, orch::AppErrorV1> {
    return orch::check_task_cancelled(task, "wyk-production");
  };
  if (auto packages = install_work_project_packages(trees_.data_folder, line, cancelled); !packages) return packages;
  // Opened only after the files are written, since on a first preparation there may be no project
  // folder to open before that.
  auto project = open_line_project(line.project_root);
  if (!project) return std::unexpected(production_error_from_io("project_failed", orch::io_error_from(project.error())));
  return install_work_project_package(*project);
}

std::expected<std::vector<orch::PreparedSource>, orch::AppErrorV1> WykProductionAdapter::import_sources(
    const orch::ProductionRun& line, orch::TaskContext& task) {
  if (!store_) return std::unexpected(library_unavailable_error());
  // The null last argument means that no earlier sources are being replaced; replace_sources makes
  // the same call with the address of its list.
  return import_local_sources(*store_, trees_, line, task_import_hooks(task), nullptr);
}

std::expected<std::vector<orch::PreparedSource>, orch::AppErrorV1> WykProductionAdapter::replace_sources(
    const orch::ProductionRun& line, const std::vector<orch::PreparedSource>& replaced, orch::TaskContext& task) {
  if (!store_) return std::unexpected(library_unavailable_error());
  return import_local_sources(*store_, trees_, line, task_import_hooks(task), &replaced);
}

std::expected<void, orch::AppErrorV1> WykProductionAdapter::reset_work_scene(const orch::ProductionRun& line) {
  auto project = open_line_project(line.project_root);
  // A project that does not exist has no scene to reset, so this is success. The test must stand
  // before the general one, which turns every other failure, such as a link on the way, into
  // rebuild_failed.
  if (!project && project.error().error_number == ENOENT) return {};
  if (!project) return std::unexpected(project_io_error("rebuild_failed", project.error()));
  return reset_work_scene_at(*project);
}

std::expected<orch::UnityExchangeOutcome, orch::AppErrorV1> WykProductionAdapter::inspect_in_unity(
    const orch::ProductionRun& line, orch::UnityProgressRelay& relay) {
  auto project = open_line_project(line.project_root);
  // When the project cannot be opened, the default-constructed expected holds a value, namely an
  // empty optional, and not an error. The scene test below then fails at *found.
  const auto found = project ? project->status("Assets/QOR/Production.unity")
                             : std::expected<std::optional<struct stat>, support::BeneathError>();
  const bool scene = found && *found;
  BridgeExchangeRequest request;
  // An existing scene is inspected; in every other case the editor is asked to prepare one. A
  // missing project, a failed status and an absent scene file all lead to wyk_prepare, and any
  // real fault is left for the exchange to report.
  request.operation = scene ? bridge::BridgeOperation::wyk_inspect : bridge::BridgeOperation::wyk_prepare;
  return run_bridge_exchange(unity_host(), line, request, relay);
}

std::expected<orch::UnityExchangeOutcome, orch::AppErrorV1> WykProductionAdapter::assemble(
    const orch::ProductionRun& line, const orch::AssemblySelection& selection,
    const std::vector<orch::GarmentFit>& fits, orch::UnityProgressRelay& relay) {
  // Sources are compared with the library before the editor is involved, so a drifted source ends
  // the step with no exchange started. It also means that assembling fails with library_failed
  // when the adapter has no store.
  if (auto unchanged = check_source_drift(line.sources); !unchanged) return std::unexpected(std::move(unchanged.error()));
  return run_bridge_exchange(unity_host(), line, {bridge::BridgeOperation::wyk_assemble, &selection, fits}, relay);
}

std::expected<orch::UnityExchangeOutcome, orch::AppErrorV1> WykProductionAdapter::assemble_recipe(
    const orch::ProductionRun& line, const orch::AssemblySelection& selection,
    const std::vector<orch::GarmentFit>& fits, const orch::RecipeApplyTarget& target, orch::UnityProgressRelay& relay) {
  if (auto unchanged = check_source_drift(line.sources); !unchanged) return std::unexpected(std::move(unchanged.error()));
  // The request carries the addresses of the selection and the target. Both belong to the caller
  // and stay valid because the exchange returns its outcome before this method does.
  return run_bridge_exchange(unity_host(), line, {bridge::BridgeOperation::wyk_assemble, &selection, fits, &target},
                             relay);
}

std::expected<std::string, orch::AppErrorV1> WykProductionAdapter::line_project_fingerprint(
    std::string_view project_root, bool older_form) const {
  auto project = open_line_project(project_root);
  // A missing project gets its own code, so callers can tell it from one that exists but cannot be
  // opened, which becomes project_unreadable.
  if (!project && project.error().error_number == ENOENT)
    return std::unexpected(host_wyk_production_error_text("project_missing", wyk_detail::PROJECT_MISSING));
  if (!project) return std::unexpected(project_io_error("project_unreadable", project.error()));
  // The flag alone separates the two public fingerprint methods: project_fingerprint passes false
  // and project_fingerprint_v1 passes true. Values from the two forms should not be compared with
  // each other.
  return work_project_fingerprint(*project, older_form);
}

std::expected<std::string, orch::AppErrorV1> WykProductionAdapter::project_fingerprint(std::string_view project_root) {
  return line_project_fingerprint(project_root, false);
}

std::expected<std::string, orch::AppErrorV1> WykProductionAdapter::project_fingerprint_v1(
    std::string_view project_root) {
  return line_project_fingerprint(project_root, true);
}

std::expected<orch::UnityExchangeOutcome, orch::AppErrorV1> WykProductionAdapter::run_sdk_fixes(
    const orch::ProductionRun& line, const std::vector<std::string>& fixes, orch::UnityProgressRelay& relay) {
  BridgeExchangeRequest request{bridge::BridgeOperation::wyk_sdk_fix};
  // Stored as a pointer, not a copy, so the list must stay unchanged until the exchange returns.
  request.sdk_fixes = &fixes;
  return run_bridge_exchange(unity_host(), line, request, relay);
}

std::expected<std::string, orch::AppErrorV1> WykProductionAdapter::protect_project(const orch::ProductionRun& line) {
  auto project = open_line_project(line.project_root);
  // Unlike in reset_work_scene, a missing project is an error here, since there is nothing to take
  // a snapshot of.
  if (!project) return std::unexpected(project_io_error("snapshot_failed", project.error()));
  return protect_work_project(*project);
}

std::expected<orch::UnityExchangeOutcome, orch::AppErrorV1> WykProductionAdapter::apply_face_tracking_patch(
    const orch::ProductionRun& line, const orch::FaceTrackingPatch& patch, orch::UnityProgressRelay& relay) {
  BridgeExchangeRequest request{bridge::BridgeOperation::wyk_ft_patch};
  request.face_tracking_patch = &patch;
  return run_bridge_exchange(unity_host(), line, request, relay);
}

std::expected<void, orch::AppErrorV1> WykProductionAdapter::restore_snapshot(const orch::ProductionRun& line,
                                                                             std::string_view snapshot_id) {
  auto project = open_line_project(line.project_root);
  // A missing project fails as well: the snapshot is restored into an existing work project, and
  // none is created here.
  if (!project) return std::unexpected(project_io_error("restore_failed", project.error()));
  return restore_work_project(*project, snapshot_id);
}

std::expected<std::optional<std::string>, orch::AppErrorV1> WykProductionAdapter::source_sha256(
    std::string_view source_id) {
  // Callers have three outcomes to handle: an error, a value that is an empty optional, and a
  // hash.
  if (!store_) return std::unexpected(library_unavailable_error());
  return local_source_sha256(*store_, trees_, source_id);
}

// The id names the snapshot to keep, not one to delete. The return type has no room for an error,
// so a project that cannot be opened gives an empty list.
std::vector<std::string> WykProductionAdapter::delete_snapshot(const orch::ProductionRun& line,
                                                              std::string_view keep_snapshot_id) {
  auto project = open_line_project(line.project_root);
  if (!project) return {};
  return prune_work_project_snapshots(*project, keep_snapshot_id);
}

std::expected<codec::Value, orch::AppErrorV1> WykProductionAdapter::open_in_unity(const orch::ProductionRun& line,
                                                                                 orch::TaskContext& task) {
  // The local hand_off refers to the task, and both last until the call below returns.
  HandOffTask hand_off = hand_off_task(task);
  return open_work_project_in_unity(unity_host(), line, hand_off);
}

std::expected<orch::UnityExchangeOutcome, orch::AppErrorV1> WykProductionAdapter::bake_turntable(
    const orch::ProductionRun& line, orch::UnityProgressRelay& relay) {
  // Only the operation is set. Unlike the assemble methods, this one does not check for source
  // drift, so a source changed in the library does not stop a bake here.
  return run_bridge_exchange(unity_host(), line, {bridge::BridgeOperation::wyk_turntable}, relay);
}

std::expected<orch::UploadReceipt, orch::AppErrorV1> WykProductionAdapter::upload_avatar(
    const orch::ProductionRun& line, const orch::AvatarUploadRequest& request,
    const orch::UploadProgressCallback& progress, orch::TaskContext& task) {
  HandOffTask hand_off = hand_off_task(task);
  // Upload has its own route through the editor in place of run_bridge_exchange. The progress
  // callback is passed separately from the hand-off, which brings the task's cancellation check
  // and its own progress report.
  return upload_avatar_through_editor(unity_host(), line, request, progress, hand_off);
}

}  // namespace qor::host
