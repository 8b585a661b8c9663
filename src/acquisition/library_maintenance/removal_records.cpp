/*
 * Maps the removal records to JSON, checks the ids they carry, and reads stored removals back from
 * the task store. Each members() function builds its table once and returns the same static
 * object. The same tables serve the requests, the stored plan text and the planned-file objects
 * that go into the preview digest, so changing a member affects all of them. A removal has no
 * table of its own: its plan is the request fingerprint of an idempotency receipt, and
 * find_removal parses it from there.
 */
#include "acquisition/library_maintenance/removal_records.h"

#include <algorithm>
#include <unordered_set>

#include "acquisition/library_view/query_records.h"
#include "acquisition/warehouse/fs_checks.h"
#include "bdl-store/library_cards.h"
#include "orchestrator/task_store/command_idempotency.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::codec {

using namespace acquisition;

// Also encoded into the preview digest and into every stored plan, so renaming a member changes
// hashes and breaks the reading of stored plans.
const Members<RemovalTarget>& Record<RemovalTarget>::members() {
  static const auto m = codec::members<RemovalTarget>(required("kind", &RemovalTarget::kind),
                                                      required("id", &RemovalTarget::id));
  return m;
}

// copyIds is the only optional member. Leaving it out asks for all copies of the target, whereas
// RemovalRequest must list its copies.
const Members<RemovalPreviewRequest>& Record<RemovalPreviewRequest>::members() {
  using T = RemovalPreviewRequest;
  static const auto m = codec::members<T>(required("schemaVersion", &T::schema_version),
                                          required("target", &T::target), optional("copyIds", &T::copy_ids));
  return m;
}

const Members<RemovalRequest>& Record<RemovalRequest>::members() {
  using T = RemovalRequest;
  static const auto m = codec::members<T>(required("schemaVersion", &T::schema_version),
                                          required("removalId", &T::removal_id), required("target", &T::target),
                                          required("copyIds", &T::copy_ids), required("previewHash", &T::preview_hash));
  return m;
}

const Members<RemovalStatusRequest>& Record<RemovalStatusRequest>::members() {
  using T = RemovalStatusRequest;
  static const auto m =
      codec::members<T>(required("schemaVersion", &T::schema_version), required("removalId", &T::removal_id));
  return m;
}

const Members<RemovalResolveRequest>& Record<RemovalResolveRequest>::members() {
  using T = RemovalResolveRequest;
  static const auto m = codec::members<T>(required("schemaVersion", &T::schema_version),
                                          required("removalId", &T::removal_id),
                                          required("observedRevision", &T::observed_revision, u64));
  return m;
}

const Members<PendingRemovalsRequest>& Record<PendingRemovalsRequest>::members() {
  using T = PendingRemovalsRequest;
  static const auto m =
      codec::members<T>(required("schemaVersion", &T::schema_version), required("target", &T::target));
  return m;
}

// Ten members are required; affectedCopyIds alone is declared as defaulted. The encoded form is
// hashed for the preview, so an added or renamed member makes hashes handed out earlier stop
// matching.
const Members<PlannedFile>& Record<PlannedFile>::members() {
  using T = PlannedFile;
  static const auto m = codec::members<T>(
      required("copyId", &T::copy_id), required("entryId", &T::entry_id), required("fileName", &T::file_name),
      required("role", &T::role), required("artifactSha256", &T::artifact_sha256),
      required("sizeBytes", &T::size_bytes, u64), required("presence", &T::presence),
      required("superseded", &T::superseded), required("storedPath", &T::stored_path),
      required("productIds", &T::product_ids), defaulted("affectedCopyIds", &T::affected_copy_ids));
  return m;
}

const Members<RemovalPlan>& Record<RemovalPlan>::members() {
  static const auto m =
      codec::members<RemovalPlan>(required("request", &RemovalPlan::request), required("files", &RemovalPlan::files));
  return m;
}

}  // namespace qor::codec

namespace qor::acquisition {


// The prefix test comes first so that the size subtraction cannot wrap around for shorter text.
// The prefix has 16 characters, so the longest accepted id has 116.
bool is_valid_removal_id(std::string_view id) {
  constexpr std::string_view prefix = "library-removal-";
  return id.starts_with(prefix) && id.size() - prefix.size() <= 100 &&
         bdl::is_library_identifier(id.substr(prefix.size()));
}

// Other code relies on there being just two kinds: once this check has passed, it tests for one
// kind and takes anything else as the other.
bool is_valid_removal_target(const RemovalTarget& target) {
  if (target.kind == "entry") return bdl::is_library_identifier(target.id);
  if (target.kind == "product") return is_library_product_id(target.id);
  return false;
}

// Duplicates show up as a set smaller than the list: {"a", "a"} gives 1 against 2.
// build_removal_plan depends on this when it compares the number of files found with the number of
// ids asked for.
bool are_valid_copy_ids(const std::vector<std::string>& ids) {
  if (ids.empty() || ids.size() > 200) return false;
  if (!std::ranges::all_of(ids, [](const std::string& id) { return bdl::is_library_identifier(id); })) return false;
  return std::unordered_set<std::string>(ids.begin(), ids.end()).size() == ids.size();
}

// The fallback lets a file that cannot be resolved still be compared by location. If "a.zip" and
// "A.zip" both fail to resolve in the same folder, both give the key "A.ZIP" under the canonical
// parent. The result depends on what is on disk at the time of the call, so plans store the path
// and both sides of a comparison are computed afresh.
std::filesystem::path removal_path_key(const std::filesystem::path& path) {
  if (auto resolved = canonical_path(path)) return *resolved;
  if (path.has_parent_path() && path.has_filename()) {
    if (auto parent = canonical_path(path.parent_path())) {
      return *parent / support::to_ascii_uppercase(support::to_utf8_lossy(path.filename().string()));
    }
  }
  return path;
}

std::string write_removal_plan(const RemovalPlan& plan) { return codec::encode_text(plan); }

std::expected<RemovalPlan, codec::CodecError> parse_removal_plan(std::string_view text) {
  return codec::decode_text<RemovalPlan>(text);
}

// Scans the removal receipts in order and parses only the one whose key matches, so an unreadable
// plan of another removal does not disturb this lookup. The outer error means failure; an empty
// optional means that no such removal exists.
std::expected<std::optional<FoundRemoval>, std::string> find_removal(orchestrator::SqliteTaskStore& store,
                                                                     std::string_view removal_id) {
  auto receipts = orchestrator::task_store_list_idempotency_keys(store, REMOVE_FILES_KIND);
  if (!receipts) return std::unexpected(std::string("store_failed"));
  for (const auto& r : *receipts) {
    if (r.idempotency_key != removal_id) continue;
    auto plan = parse_removal_plan(r.request_fingerprint);
    if (!plan) return std::unexpected(std::string("store_failed"));
    return std::optional<FoundRemoval>(FoundRemoval{r.task_id, std::move(*plan)});
  }
  return std::optional<FoundRemoval>();
}

}  // namespace qor::acquisition
