/*
 * Carries out the two maintenance tasks of a warehouse entry, and the file work they need below
 * the warehouse and temporary roots. A submit function wraps a body in a lambda that takes the
 * entry's lock and then runs it. Both bodies start with load_entry, split the entry's copies by
 * role, and turn failures into a TaskAppError through maintenance_error. Generation moves data
 * from the originals to a temporary publish folder, then to vpm/, and records it in the store
 * last. Deletion depends on that record: it rehashes the generated files before it unlinks the
 * first original.
 */
#include "acquisition/warehouse/maintenance.h"

#include "acquisition/roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "acquisition/warehouse/artifact_inspection.h"
#include "acquisition/warehouse/fs_checks.h"
#include "acquisition/warehouse/wire_records.h"
#include "bdl-store/artifacts.h"
#include "orchestrator/task_runtime/task_context.h"
#include "support/fs/beneath_root.h"
#include "support/time.h"

namespace qor::acquisition {

namespace oc = orchestrator;
using support::json::Value;

namespace {

// The one message key shared by the errors built here; the code and the parameters tell the
// failures apart.
constexpr std::string_view MAINTENANCE_KEY = "errors.warehouse.maintenanceFailed";

// Counts publish folders within this process. It starts at 0 in each process, so
// make_publish_folder also puts the process id and a time text in the name.
std::atomic<std::uint64_t> generation_sequence{0};

struct Failure {
  oc::TaskAppError error;
};

// Parameters are added one at a time, since oc::app_error_with_param takes the error by value and
// hands back the extended one. With no `params` the error carries just code, category, key and
// correlation.
oc::TaskAppError maintenance_error(std::string_view code, oc::ErrorCategory category, const std::string& correlation,
                                   std::initializer_list<std::pair<std::string, std::string>> params = {}) {
  auto e = oc::app_error_new(std::string(code), category, std::string(MAINTENANCE_KEY), correlation);
  for (const auto& [k, v] : params) e = oc::app_error_with_param(std::move(e), k, v);
  return e;
}

// Store errors are reported as internal, file errors (file_failure below) as external_failure;
// neither carries the underlying error's text.
oc::TaskAppError store_failure(const std::string& c) {
  return maintenance_error("qor.warehouse.storeFailed", oc::ErrorCategory::internal, c);
}
oc::TaskAppError file_failure(const std::string& c) {
  return maintenance_error("qor.warehouse.maintenanceIoFailed", oc::ErrorCategory::external_failure, c);
}

// The entry, checked to be in generate_vpm, and its copies.
std::expected<std::pair<bdl::WarehouseEntryDetail, std::vector<bdl::ArtifactCopy>>, oc::TaskAppError> load_entry(
    bdl::BdlStore& store, const std::string& id, bdl::ArtifactMode default_mode, const std::string& correlation) {
  // The lookup has two layers: a failed expected means the store could not answer, while an empty
  // value inside it means the id is unknown. They must be tested in this order, because the inner
  // value exists only when the outer one succeeded.
  auto entry = bdl::get_warehouse_item(store, id, default_mode);
  if (!entry) return std::unexpected(store_failure(correlation));
  if (!*entry) {
    return std::unexpected(maintenance_error("qor.warehouse.entry_not_found", oc::ErrorCategory::validation,
                                             correlation, {{"warehouseItemId", id}}));
  }
  // Tests the effective mode that the store reports, not a mode read from the request. This runs
  // before the copies are listed, so an entry in another mode is refused whatever copies it has.
  if ((*entry)->effective_artifact_mode != bdl::ArtifactMode::generate_vpm) {
    return std::unexpected(maintenance_error("qor.warehouse.invalid_state", oc::ErrorCategory::conflict, correlation,
                                             {{"warehouseItemId", id}, {"effectiveMode", "use_original_unitypackage"}}));
  }
  auto copies = bdl::list_artifact_copies(store, id);
  if (!copies) return std::unexpected(store_failure(correlation));
  return std::pair{std::move(**entry), std::move(*copies)};
}

// Keeps the order of `copies`, which becomes the order of the generation sources and of the
// deletions. The result holds its own copies of the rows, so it does not depend on the list passed
// in.
std::vector<bdl::ArtifactCopy> with_role(const std::vector<bdl::ArtifactCopy>& copies, bdl::ArtifactRole role) {
  std::vector<bdl::ArtifactCopy> out;
  for (const auto& c : copies) {
    if (c.role == role) out.push_back(c);
  }
  return out;
}

// Lets a body return an error in one expression, with the conversion to the task result type done
// here.
oc::TaskBodyResult fail(oc::TaskAppError e) { return std::unexpected(std::move(e)); }

// Unlinks one original, found below the warehouse root by its stored path's
// names with none followed as a link: a missing file counts as deleted; a
// folder, a path outside the root or a link on the way is refused; a file
// or a link at the name itself is removed as a name.
bool unlink_original(const std::filesystem::path& stored, const support::RootName& root) {
  auto dir = support::BeneathDir::open_root(root);
  if (!dir) return false;
  auto relative = stored_below(*dir, stored);
  // An empty path or "." names the warehouse root itself, which must not be handed to
  // remove_entry.
  if (!relative || relative->empty() || *relative == ".") return false;
  auto now = dir->status(*relative);
  // A status that fails is a refusal, but a status that succeeds with nothing inside means the
  // file is already gone. The second case returns true so that a repeated deletion can still drop
  // the entry's stored copy.
  if (!now) return false;
  if (!*now) return true;
  if (S_ISDIR((*now)->st_mode)) return false;
  return dir->remove_entry(*relative).has_value();
}

}  // namespace

std::shared_ptr<std::mutex> EntryLocks::for_entry(const std::string& entry_id) {
  // mutex_ covers only the map lookup. The caller locks the returned mutex after this guard is
  // released, so a long task on one entry does not block lookups for others.
  std::lock_guard lock(mutex_);
  // operator[] inserts a null pointer for an id seen for the first time, and the next line fills
  // it. Later calls with that id get the same mutex, which is what makes the tasks exclude each
  // other.
  auto& m = locks_[entry_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// Copies the file `from` to `relative` below the warehouse root as a new file
// (one already there is removed first, never written through), creating its
// folders; no name below the root is followed as a link.
bool copy_into_warehouse(const support::BeneathDir& from, std::string_view from_name, const support::RootName& root,
                         const std::string& relative) {
  // The source is opened before the destination is touched, so an unreadable source leaves an
  // earlier file at the destination in place.
  auto in = open_regular_below(from, from_name);
  if (!in) return false;
  auto dir = support::BeneathDir::open_root(root);
  if (!dir) return false;
  // Splits at the last slash: "whi-1/vpm/a-0.1.0.zip" gives the folder "whi-1/vpm" and the name
  // "a-0.1.0.zip". The caller's path contains a slash, because it joins the entry's folder name
  // and the relative path with one.
  const std::size_t slash = relative.rfind('/');
  auto folder = dir->make_folders(relative.substr(0, slash));
  if (!folder) return false;
  const std::string name = relative.substr(slash + 1);
  if (!folder->remove_entry(name)) return false;
  auto out = folder->create_new(name, 0644);
  if (!out) return false;
  // The close result counts too, since a write error may surface only when the file is closed. A
  // failure here returns false and leaves what was written so far; the next copy to that name
  // removes it first.
  return copy_stream(in->get(), out->get()).has_value() && out->close() == 0;
}

std::expected<std::filesystem::path, std::error_code> make_publish_folder(const std::string& warehouse_item_id) {
  // Two calls for the same item that get the same time text still differ here, for example "-0"
  // and "-1" at the end of the name.
  const auto seq = generation_sequence.fetch_add(1);
  const std::string hex = nanos_hex(16);
  const auto folder = system_temp_folder() / ("qor-genpub-" + warehouse_item_id + "-pid" + std::to_string(::getpid()) +
                                              "-t" + hex + "-" + std::to_string(seq));
  auto temp = support::BeneathDir::open_root(system_temp_root());
  if (!temp) return std::unexpected(std::error_code(temp.error().error_number, std::generic_category()));
  // Only the last part of the path is created, below the opened temporary root. make_new_folder
  // does not accept a folder that is already there, so the caller starts with an empty one of its
  // own.
  if (auto made = temp->make_new_folder(folder.filename().string(), 0700); !made)
    return std::unexpected(std::error_code(made.error().error_number, std::generic_category()));
  return folder;
}

oc::TaskBodyResult run_vpm_generation(bdl::BdlStore& store, VpmGenerationService& generation,
                                      const VpmGenerationRequest& request, oc::TaskContext& context) {
  const std::string& corr = request.correlation_id;
  const std::string& id = request.warehouse_item_id;
  auto loaded = load_entry(store, id, request.default_mode, corr);
  if (!loaded) return fail(loaded.error());
  // These are references into `loaded`, which therefore has to stay alive and unmoved to the end
  // of the body.
  const auto& [entry, copies] = *loaded;
  const auto originals = with_role(copies, bdl::ArtifactRole::original);
  if (originals.empty()) {
    return fail(maintenance_error("qor.warehouse.no_original_material", oc::ErrorCategory::conflict, corr,
                                  {{"warehouseItemId", id}}));
  }
  // An entry takes one generated package. This check and the recording at the end are reliable
  // together only because the caller holds the entry's lock for the whole run.
  if (!with_role(copies, bdl::ArtifactRole::generated_vpm).empty()) {
    return fail(maintenance_error("qor.warehouse.already_generated", oc::ErrorCategory::conflict, corr,
                                  {{"warehouseItemId", id}}));
  }
  // Each source pairs a stored path with the digest recorded for it, in that order, as
  // materialize_warehouse_item expects.
  std::vector<std::pair<std::string, std::string>> sources;
  for (const auto& o : originals) sources.emplace_back(o.stored_path, o.artifact_sha256);
  auto publish = make_publish_folder(id);
  if (!publish) return fail(file_failure(corr));
  const std::filesystem::path entry_folder = request.warehouse_root.path() / entry.folder_name;
  // From here on each way out has to call this by hand, as nothing removes the publish folder
  // automatically. The result is dropped on purpose: a folder that cannot be removed does not
  // change the outcome of the task.
  auto drop_publish = [&] {
    if (auto temp = support::BeneathDir::open_root(system_temp_root())) {
      (void)temp->remove_tree(publish->filename().string());
    }
  };
  // The item's folder below the warehouse root and the publish folder below
  // the temporary root, no link followed on the way to either.
  auto opened_warehouse = support::BeneathDir::open_root(request.warehouse_root);
  // When the root did not open, the failed expected is moved on as the result, so the single check
  // below covers both the root and the folder.
  auto item_folder =
      opened_warehouse ? opened_warehouse->open_folder(entry.folder_name) : std::move(opened_warehouse);
  auto temp_root = support::BeneathDir::open_root(system_temp_root());
  auto publish_dir = temp_root ? temp_root->open_folder(publish->filename().string()) : std::move(temp_root);
  if (!item_folder || !publish_dir) {
    drop_publish();
    return fail(file_failure(corr));
  }
  auto published = generation.materialize_warehouse_item(sources, entry.display_name, *item_folder, *publish_dir, corr,
                                                         support::new_cancel_flag());
  if (!published) {
    drop_publish();
    // A cancelled generation still ends as an error of this task. Its code is replaced by a fixed
    // one, while other failures pass on the service's own code in the "code" parameter.
    const bool cancelled = published.error().cancelled;
    return fail(maintenance_error(
        "qor.warehouse.generation_failed", oc::ErrorCategory::external_failure, corr,
        {{"code", cancelled ? "qor.warehouse.generation_cancelled" : published.error().code},
         {"reason", cancelled ? "cancelled at a package boundary" : "the staging chain refused the generation"}}));
  }
  const std::string archive_name = lossy_text(published->archive.filename());
  // An archive path without a file name gives an empty `relative`; the copy is then skipped,
  // `copied` stays false and the task fails with the file error.
  const std::string relative = archive_name.empty() ? "" : "vpm/" + archive_name;
  const std::filesystem::path destination = entry_folder / relative;
  // The published archive is read below the publish folder it was made in.
  bool copied = false;
  if (!relative.empty()) {
    auto temp = support::BeneathDir::open_root(system_temp_root());
    // Both paths are normalized before they are compared, so that "." and ".." parts do not hide
    // where the archive lies. An archive outside the publish folder yields no relative path and is
    // not copied.
    auto from = temp ? support::relative_below(publish->lexically_normal(), published->archive.lexically_normal())
                     : std::nullopt;
    if (temp && from) {
      if (auto folder = temp->open_folder(publish->filename().string())) {
        copied = copy_into_warehouse(*folder, *from, request.warehouse_root, entry.folder_name + "/" + relative);
      }
    }
  }
  // The publish folder goes as soon as the copy attempt is over, whether it worked or not, so the
  // returns below need no cleanup.
  drop_publish();
  if (!copied) return fail(file_failure(corr));
  auto warehouse = support::BeneathDir::open_root(request.warehouse_root);
  if (!warehouse) return fail(file_failure(corr));
  const std::string destination_relative = entry.folder_name + "/" + relative;
  // The digest is taken from the file now in the warehouse and not from the published one, so
  // damage during the copy shows up in the comparison below. On a mismatch the copied file stays
  // under vpm/ without a generated_vpm record; a later generation replaces it if the archive has
  // the same name.
  auto digest = inspect_artifact_below(*warehouse, destination_relative);
  if (!digest) return fail(file_failure(corr));
  if (*digest != published->archive_sha256) {
    return fail(maintenance_error("qor.warehouse.generation_failed", oc::ErrorCategory::external_failure, corr,
                                  {{"code", "qor.warehouse.copy_drift"},
                                   {"reason", "the copied archive " + *digest + " != published " +
                                                  published->archive_sha256}}));
  }
  const std::string now = support::utc_now_text_millis();
  auto size = file_size_below(*warehouse, destination_relative);
  if (!size) return fail(file_failure(corr));
  std::optional<std::string> suggested;
  if (!archive_name.empty()) suggested = archive_name;
  // The artifact is registered by digest first and attached to the entry second. Until
  // add_artifact_copy succeeds the entry has no generated_vpm copy, so a task that fails earlier
  // can be run again without meeting already_generated.
  if (!bdl::register_local_artifact(store, {*digest, static_cast<std::int64_t>(*size), suggested, std::nullopt, now})) {
    return fail(store_failure(corr));
  }
  if (!bdl::add_artifact_copy(store, bdl::IdSource{}, id, *digest, relative, lossy_text(destination),
                              bdl::ArtifactRole::generated_vpm, now)) {
    return fail(store_failure(corr));
  }
  // The same value is reported as progress and returned as the task's result, so it is encoded
  // once and moved only after the report.
  Value result = codec::encode(
      GenerateVpmResult{corr, id, published->package_id, relative, *digest, request.import_correlation_id});
  oc::report_task_progress(context, result);
  return std::optional<Value>(std::move(result));
}

oc::TaskBodyResult run_delete_originals(bdl::BdlStore& store, const DeleteOriginalsRequest& request,
                                        oc::TaskContext& context) {
  const std::string& corr = request.correlation_id;
  const std::string& id = request.warehouse_item_id;
  auto loaded = load_entry(store, id, request.default_mode, corr);
  if (!loaded) return fail(loaded.error());
  const auto& copies = loaded->second;
  const auto generated = with_role(copies, bdl::ArtifactRole::generated_vpm);
  // Each reason to doubt the generated package ends in this one code, with the detail in "reason";
  // no original has been touched at that point.
  auto missing = [&](std::string reason) {
    return fail(maintenance_error("qor.warehouse.generated_artifact_missing", oc::ErrorCategory::conflict, corr,
                                  {{"warehouseItemId", id}, {"reason", std::move(reason)}}));
  };
  if (generated.empty()) return missing("the entry holds no generated VPM artifact");
  auto warehouse = support::BeneathDir::open_root(request.warehouse_root);
  // Checks all generated copies before the first deletion, so one unreadable or altered file
  // refuses the whole task.
  for (const auto& g : generated) {
    // A failed step is carried forward as the error of the next: root, then relative path, then
    // digest. One test on `digest` thus covers all three, and `*warehouse` is used only when the
    // root opened.
    auto relative = warehouse ? stored_below(*warehouse, g.stored_path)
                              : std::expected<std::string, support::BeneathError>(std::unexpected(warehouse.error()));
    auto digest = relative ? inspect_artifact_below(*warehouse, *relative)
                           : std::expected<std::string, std::error_code>(std::unexpected(
                                 std::error_code(relative.error().error_number, std::generic_category())));
    if (!digest) return missing(g.stored_path + " is unreadable: " + io_error_text(digest.error()));
    if (*digest != g.artifact_sha256) {
      return missing(g.stored_path + " hashes to " + *digest + ", the generation receipt recorded " +
                     g.artifact_sha256);
    }
  }
  // front() is valid because an empty `generated` has already returned. An entry without originals
  // skips the loop and succeeds with a count of 0.
  DeleteOriginalsResult result{corr, id, 0, {}, generated.front().artifact_sha256};
  for (const auto& original : with_role(copies, bdl::ArtifactRole::original)) {
    // Cancellation is looked at between originals, never between unlinking a file and dropping its
    // record. Originals already deleted stay deleted, and the progress event carries their count
    // because the task returns no result value.
    if (oc::is_task_cancel_requested(context)) {
      Value v = Value::object();
      v["kind"] = "warehouse.deleteOriginals.cancelled";
      v["deletedCount"] = result.deleted_count;
      oc::report_task_progress(context, std::move(v));
      return std::optional<Value>();
    }
    // The file goes first and its record second. If the store then fails, the record still names
    // the file, and a new run treats the missing file as deleted and drops the record.
    if (!unlink_original(original.stored_path, request.warehouse_root)) return fail(file_failure(corr));
    if (!bdl::delete_artifact_copy(store, original.copy_id)) return fail(store_failure(corr));
    result.deleted_relative_paths.push_back(original.relative_path);
    ++result.deleted_count;
    Value v = Value::object();
    v["kind"] = "warehouse.deleteOriginals.originalDeleted";
    v["relativePath"] = original.relative_path;
    v["deletedCount"] = result.deleted_count;
    oc::report_task_progress(context, std::move(v));
  }
  return std::optional<Value>(codec::encode(result));
}

std::expected<oc::TaskReceipt, oc::TaskAppError> submit_vpm_generation_task(
    const oc::TaskRuntimeHandle& runtime, std::shared_ptr<bdl::BdlStore> store,
    std::shared_ptr<VpmGenerationService> generation, std::shared_ptr<EntryLocks> locks, VpmGenerationRequest request) {
  // Copied out first because the spec takes the correlation by move while the lambda needs the
  // whole request. The lambda captures the shared pointers by value, so the store, service and
  // locks live as long as the task.
  std::string correlation = request.correlation_id;
  return oc::submit_plain_task(
      runtime, oc::TaskSpec{std::move(correlation), [store, generation, locks, request](oc::TaskContext& c) {
                              // `entry` is declared before `hold` so that the guard is destroyed
                              // first and unlocks a mutex that still exists.
                              auto entry = locks->for_entry(request.warehouse_item_id);
                              std::lock_guard hold(*entry);
                              return run_vpm_generation(*store, *generation, request, c);
                            }});
}

std::expected<oc::TaskReceipt, oc::TaskAppError> submit_delete_originals_task(const oc::TaskRuntimeHandle& runtime,
                                                                              std::shared_ptr<bdl::BdlStore> store,
                                                                              std::shared_ptr<EntryLocks> locks,
                                                                              DeleteOriginalsRequest request) {
  std::string correlation = request.correlation_id;
  return oc::submit_plain_task(runtime,
                               oc::TaskSpec{std::move(correlation), [store, locks, request](oc::TaskContext& c) {
                                              // Uses the same EntryLocks as the generation. The
                                              // two exclude each other only if both submissions
                                              // are given the same object.
                                              auto entry = locks->for_entry(request.warehouse_item_id);
                                              std::lock_guard hold(*entry);
                                              return run_delete_originals(*store, request, c);
                                            }});
}

}  // namespace qor::acquisition
