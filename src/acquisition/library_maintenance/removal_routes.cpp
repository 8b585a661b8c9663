/*
 * Answers the library removal methods: preview, submit, status, list of pending removals, and
 * resolve. A client first asks for a preview, then submits the copy ids with the preview's hash.
 * The submission builds the plan again and starts a task only if the hash still matches and no
 * other work holds the files. The plan travels as the fingerprint of the task's receipt, and the
 * status and pending methods read it back from there. Errors are plain words, which
 * removal_failure_kind sorts into classes.
 */
#include "acquisition/library_maintenance/removal_routes.h"

#include <algorithm>
#include <set>

#include "acquisition/library_maintenance/removal_plan.h"
#include "acquisition/library_maintenance/removal_task.h"
#include "bdl-store/library_evidence.h"
#include "orchestrator/task_runtime/task_submission_named.h"
#include "orchestrator/task_store/command_idempotency.h"
#include "orchestrator/task_store/task_rows.h"

namespace qor::acquisition {

namespace {

namespace oc = orchestrator;
namespace fs = std::filesystem;
using support::json::Value;
using Answer = std::expected<Value, std::string>;

const std::string ROUTE_INVALID = "invalid_params";
const std::string ROUTE_STORE_FAILED = "store_failed";
// Equal to 2^53 - 1, up to which a double holds every integer exactly.
constexpr std::uint64_t MAX_REVISION = 9007199254740991ULL;

// Decodes the parameters and accepts schema version "0.1" alone. A malformed record and a wrong
// version both give an empty result, which the callers report as invalid_params.
template <class T>
std::optional<T> decoded(const Value& params) {
  auto r = codec::decode<T>(params);
  if (!r || r->schema_version != "0.1") return std::nullopt;
  return std::move(*r);
}

Answer preview(LibraryDownloadService& service, const Value& params, RecipeDraftStore& drafts,
               const oc::RecipeDocumentStore* recipes) {
  if (params.is_object()) {
    // An explicit null is refused before decoding, so that leaving copyIds out is the only way to
    // ask for all copies.
    if (auto it = params.find("copyIds"); it != params.end() && it->is_null()) return std::unexpected(ROUTE_INVALID);
  }
  auto request = decoded<RemovalPreviewRequest>(params);
  if (!request) return std::unexpected(ROUTE_INVALID);
  auto plan = build_removal_plan(service, request->target, request->copy_ids, drafts, recipes);
  if (!plan) return std::unexpected(plan.error());
  return std::move(plan->preview);
}

// The checks run from cheap to costly, and nothing is submitted until all have passed. A repeated
// call with the same id and request starts no second task but returns the status of the first.
Answer remove_files(LibraryDownloadService& service, const Value& params, RecipeDraftStore& drafts,
                    const oc::RecipeDocumentStore* recipes) {
  auto request = decoded<RemovalRequest>(params);
  if (!request || !is_valid_removal_id(request->removal_id) || !is_valid_removal_target(request->target) ||
      !are_valid_copy_ids(request->copy_ids)) {
    return std::unexpected(ROUTE_INVALID);
  }
  // Taken before the lookup and kept until the function returns, so that the lookup, the new plan,
  // the conflict checks and the submission happen under one hold of the lock.
  auto held = service.copy_writes->lock();
  auto found = find_removal(*service.task_store, request->removal_id);
  if (!found) return std::unexpected(found.error());
  // Must come before the plan is rebuilt: once the first call has removed files, a new plan would
  // no longer give the same hash, and a harmless repeat would be refused. The whole request is
  // compared, including the order of the copy ids; the same id with different content is a
  // conflict.
  if (*found) {
    if ((*found)->plan.request == *request) return removal_status(service, (*found)->task_id, (*found)->plan);
    return std::unexpected(std::string("removal_conflict"));
  }
  auto plan = build_removal_plan(service, request->target, request->copy_ids, drafts, recipes);
  if (!plan) return std::unexpected(plan.error());
  const Value& hash = plan->preview["previewHash"];
  // Any change since the preview to the planned files, the references or the coverage shows up
  // here, and the client has to fetch a new preview.
  if (!hash.is_string() || hash.get_ref<const std::string&>() != request->preview_hash) {
    return std::unexpected(std::string("preview_changed"));
  }
  // Gathers the products and copies that share the planned files as well, so a download touching
  // only a sharing copy also counts as a conflict.
  std::set<std::string> products, copies;
  for (const auto& f : plan->files) {
    products.insert(f.product_ids.begin(), f.product_ids.end());
    copies.insert(f.affected_copy_ids.begin(), f.affected_copy_ids.end());
  }
  auto busy = active_download_conflicts(service, {copies.begin(), copies.end()}, {products.begin(), products.end()});
  if (!busy) return std::unexpected(busy.error());
  if (*busy) return std::unexpected(std::string("file_busy"));
  // Unfinished removals are compared by location, since two plans can name different copy ids that
  // are stored in one file.
  std::set<fs::path> keys;
  for (const auto& f : plan->files) keys.insert(removal_path_key(f.stored_path));
  auto receipts = oc::task_store_list_idempotency_keys(*service.task_store, REMOVE_FILES_KIND);
  if (!receipts) return std::unexpected(ROUTE_STORE_FAILED);
  for (const auto& r : *receipts) {
    auto task = oc::task_store_get_task(*service.task_store, r.task_id);
    if (!task) return std::unexpected(ROUTE_STORE_FAILED);
    // Finished tasks and receipts without a task row hold no files. Skipping them before parsing
    // also means that their plan text need not be readable.
    if (!*task || oc::task_state_is_terminal((*task)->state)) continue;
    auto other = parse_removal_plan(r.request_fingerprint);
    if (!other) return std::unexpected(ROUTE_STORE_FAILED);
    for (const auto& f : other->files) {
      if (keys.contains(removal_path_key(f.stored_path))) return std::unexpected(std::string("file_busy"));
    }
  }
  // Keeps the request beside the files, because a repeated call is recognised by comparing it with
  // this stored request.
  RemovalPlan stored{*request, plan->files};
  const std::string text = write_removal_plan(stored);
  oc::TaskSpec spec{request->removal_id,
                    box_remove_files_task({service.warehouse_root, plan->files, service.bdl, service.copy_writes})};
  // The removal id names its task as well as its receipt.
  auto receipt = oc::submit_named_task_idempotent(service.runtime, request->removal_id, std::move(spec),
                                                  {std::string(REMOVE_FILES_KIND), request->removal_id, text});
  if (!receipt) return std::unexpected(ROUTE_STORE_FAILED);
  return removal_status(service, receipt->task_id, stored);
}

Answer status(LibraryDownloadService& service, const Value& params) {
  auto request = decoded<RemovalStatusRequest>(params);
  if (!request || !is_valid_removal_id(request->removal_id)) return std::unexpected(ROUTE_INVALID);
  auto found = find_removal(*service.task_store, request->removal_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(std::string("removal_not_found"));
  return removal_status(service, (*found)->task_id, (*found)->plan);
}

// Lists the unconfirmed removals that concern the target. One unreadable plan or failed status
// fails the whole answer instead of leaving an item out.
Answer pending(LibraryDownloadService& service, const Value& params) {
  auto request = decoded<PendingRemovalsRequest>(params);
  if (!request || !is_valid_removal_target(request->target)) return std::unexpected(ROUTE_INVALID);
  auto receipts = oc::task_store_list_idempotency_keys(*service.task_store, REMOVE_FILES_KIND);
  if (!receipts) return std::unexpected(ROUTE_STORE_FAILED);
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["target"] = codec::encode(request->target);
  reply["items"] = Value::array();
  for (const auto& r : *receipts) {
    auto plan = parse_removal_plan(r.request_fingerprint);
    if (!plan) return std::unexpected(ROUTE_STORE_FAILED);
    const RemovalTarget& t = request->target;
    // A removal also concerns targets it was not submitted for. If a product removal planned a
    // file with entry_id "e1", asking for entry "e1" finds it too.
    const bool concerns =
        plan->request.target == t || std::ranges::any_of(plan->files, [&](const PlannedFile& f) {
          return t.kind == "entry" ? f.entry_id == t.id
                                   : std::ranges::find(f.product_ids, t.id) != f.product_ids.end();
        });
    if (!concerns) continue;
    auto doc = removal_status(service, r.task_id, *plan);
    if (!doc) return doc;
    if ((*doc)["state"] == "unconfirmed") reply["items"].push_back(std::move(*doc));
  }
  return reply;
}

// Revision 0, which is also the field's initial value, is refused, so the caller must name a
// revision it has actually seen.
Answer resolve(LibraryDownloadService& service, const Value& params) {
  auto request = decoded<RemovalResolveRequest>(params);
  if (!request || !is_valid_removal_id(request->removal_id) || request->observed_revision < 1 ||
      request->observed_revision > MAX_REVISION) {
    return std::unexpected(ROUTE_INVALID);
  }
  return resolve_removal(service, request->removal_id, request->observed_revision);
}

}  // namespace

// An unknown method name is answered with invalid_params, the same word as bad parameters.
Answer handle_library_removal_route(LibraryDownloadService& service, std::string_view method, const Value& params,
                                    RecipeDraftStore& drafts, const oc::RecipeDocumentStore* recipes) {
  if (method == "library.removalPreview") return preview(service, params, drafts, recipes);
  if (method == "library.removeFiles") return remove_files(service, params, drafts, recipes);
  if (method == "library.removalStatus") return status(service, params);
  if (method == "library.pendingRemovals") return pending(service, params);
  if (method == "library.resolveRemoval") return resolve(service, params);
  return std::unexpected(ROUTE_INVALID);
}

// Tells whether new work on the given copies or product collides with one stored plan. A match on
// product, planned copy, sharing copy or location is enough. The removal's task state is not
// looked at, so the caller chooses which plans still count.
std::expected<bool, std::string> pending_removal_conflicts(const std::string& plan_text,
                                                           const std::vector<std::string>& copy_ids,
                                                           const std::string& product_id, bdl::BdlStore& store) {
  auto plan = parse_removal_plan(plan_text);
  if (!plan) return std::unexpected(ROUTE_STORE_FAILED);
  auto rows = bdl::list_library_evidence(store);
  if (!rows) return std::unexpected(ROUTE_STORE_FAILED);
  const std::set<std::string> wanted(copy_ids.begin(), copy_ids.end());
  // Only copies with an evidence row contribute a location; the others can still match by id
  // below.
  std::set<fs::path> keys;
  for (const auto& row : *rows) {
    if (wanted.contains(row.copy_id)) keys.insert(removal_path_key(row.stored_path));
  }
  for (const auto& f : plan->files) {
    if (std::ranges::find(f.product_ids, product_id) != f.product_ids.end()) return true;
    if (wanted.contains(f.copy_id)) return true;
    if (std::ranges::any_of(f.affected_copy_ids, [&](const std::string& id) { return wanted.contains(id); })) {
      return true;
    }
    // Checked last, because it resolves a path while the tests before it only compare ids. With no
    // known locations it is skipped.
    if (!keys.empty() && keys.contains(removal_path_key(f.stored_path))) return true;
  }
  return false;
}

// Words not listed here, such as "copy_not_found" or "too_many_files", count as refused. A new
// word for a conflict or an internal failure must be added above, or it will be reported as a
// refusal.
RemovalFailureKind removal_failure_kind(std::string_view word) {
  if (word == "file_busy" || word == "preview_changed" || word == "removal_conflict") {
    return RemovalFailureKind::conflict;
  }
  if (word == "store_failed" || word == "reference_read_failed") return RemovalFailureKind::internal;
  return RemovalFailureKind::refused;
}

}  // namespace qor::acquisition
