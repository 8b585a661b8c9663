/*
 * Lists, reads, saves and extends recipe selection drafts, and reports the library state of a
 * draft's selections. handle_recipe_draft_routes takes the lock and hands the store to one
 * handler, which checks its params before it touches a document. Reads go through
 * load_recipe_draft, which holds stored content to the same rules as requests, and both writing
 * handlers end in save_recipe_draft. A write names the revision it is based on, so a caller with
 * an outdated draft gets "revision_conflict" instead of overwriting newer work. Failures travel as
 * short code words.
 */
#include "acquisition/library_view/recipe_drafts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "acquisition/library_view/draft_records.h"
#include "acquisition/library_view/maintenance_helpers.h"
#include "acquisition/library_view/query_records.h"
#include "bdl-store/artifacts.h"
#include "bdl-store/library_cards.h"
#include "bdl-store/library_evidence.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::acquisition {

namespace {

namespace oc = orchestrator;
using support::json::Value;
using Answer = std::expected<Value, std::string>;

constexpr std::string_view DRAFT_PREFIX = "recipe-draft-";
// One below DRAFT_MAX_REVISION, so that a write on the largest accepted base can still produce a
// revision that load_recipe_draft takes.
constexpr std::uint64_t MAX_BASE_REVISION = 9007199254740990ULL;
constexpr std::uint64_t DRAFT_MAX_REVISION = 9007199254740991ULL;
constexpr std::size_t MAX_SELECTIONS = 512;
constexpr std::size_t DRAFT_MAX_TEXT = 512;
constexpr std::size_t MAX_TITLE = 120;

const std::string DRAFT_INVALID = "invalid_params";
const std::string DRAFT_STORE_FAILED = "store_failed";

// Only a revision conflict keeps its own word, since the caller can reload and retry; other store
// errors become "store_failed".
std::string store_error_code(const oc::RecipeStoreError& e) {
  return std::holds_alternative<oc::RecipeStoreError::RevisionConflict>(e.value) ? "revision_conflict" : DRAFT_STORE_FAILED;
}

bool check_draft_identity(const std::string& schema, const std::string& id) {
  return schema == "0.1" && is_recipe_draft_id(id);
}

// Counts Unicode scalar values, not bytes, and measures the title before it is trimmed: 119
// letters between two spaces make 121 and are refused.
bool valid_title(const std::string& title) {
  return !support::is_blank(title) && support::count_scalar_values(title) <= MAX_TITLE;
}

// An absent text is valid, and so is an empty one.
bool short_text(const std::optional<std::string>& text) {
  return !text || support::count_scalar_values(*text) <= DRAFT_MAX_TEXT;
}

// One bad selection refuses the whole list. The source decides which form the identity must have:
// a library product id for "cloud", an artifact identity for "local".
bool check_draft_selections(const std::vector<DraftSelection>& selections) {
  // Counts entries before duplicates are removed, so 513 copies of one selection are refused.
  if (selections.size() > MAX_SELECTIONS) return false;
  for (const auto& s : selections) {
    const bool cloud = s.source == "cloud";
    if (!cloud && s.source != "local") return false;
    if (cloud ? !is_library_product_id(s.identity) : !bdl::is_artifact_identity(s.identity)) return false;
    // Only a local selection may name a warehouse item; on a cloud one even a well-formed id is
    // refused.
    if (cloud && s.warehouse_item_id) return false;
    if (support::is_blank(s.display_name) || support::count_scalar_values(s.display_name) > DRAFT_MAX_TEXT) return false;
    if (!short_text(s.variant_name) || !short_text(s.shop_name)) return false;
    if (s.warehouse_item_id && !bdl::is_library_identifier(*s.warehouse_item_id)) return false;
  }
  return true;
}

// Starts from an empty key set, so selections are compared only within the given list.
std::vector<DraftSelection> dedup(std::vector<DraftSelection> selections) {
  std::set<SelectionKey> keys;
  return dedupe_draft_selections(std::move(selections), keys);
}

// The revision and update time come from the store's record, not from the draft document.
struct LoadedDraft {
  RecipeDraft draft;
  std::uint64_t revision = 0;
  std::string updated_at;
};

// Has three outcomes the callers must tell apart: an error word, an empty optional when no
// document exists, or a draft that passed all checks.
std::expected<std::optional<LoadedDraft>, std::string> load_recipe_draft(const oc::RecipeDocumentStore& store,
                                                                         const std::string& id) {
  auto stored = oc::read_recipe_document(store, id);
  if (!stored) return std::unexpected(store_error_code(stored.error()));
  if (!*stored) return std::optional<LoadedDraft>();
  auto draft = codec::decode<RecipeDraft>((*stored)->recipe);
  if (!draft) return std::unexpected(DRAFT_STORE_FAILED);
  const std::uint64_t revision = (*stored)->revision;
  // The document may have been changed on disk, so it is checked like a request. Its own draftId
  // must also equal the id asked for, which refuses a document stored under another draft's id.
  if (draft->kind != "selection_draft" || draft->draft_id != id ||
      !check_draft_identity(draft->schema_version, draft->draft_id) || !check_draft_selections(draft->selections) ||
      !valid_title(draft->title) || revision < 1 || revision > DRAFT_MAX_REVISION) {
    return std::unexpected(DRAFT_STORE_FAILED);
  }
  return std::optional<LoadedDraft>(LoadedDraft{std::move(*draft), revision, (*stored)->updated_at});
}

Value draft_reply(const Value& document, std::uint64_t revision, const std::string& updated_at) {
  Value v = Value::object();
  v["schemaVersion"] = "0.1";
  v["document"] = document;
  v["revision"] = revision;
  v["updatedAt"] = updated_at;
  return v;
}

// Common end of save and addSelection. The second value is the number of selections left after
// duplicates are removed, from which addSelection works out its counts.
std::expected<std::pair<Value, std::size_t>, std::string> save_recipe_draft(const oc::RecipeDocumentStore& store,
                                                                           const std::string& id,
                                                                           const std::string& title,
                                                                           std::vector<DraftSelection> selections,
                                                                           std::uint64_t base_revision) {
  if (!valid_title(title) || base_revision > MAX_BASE_REVISION || !check_draft_selections(selections)) {
    return std::unexpected(DRAFT_INVALID);
  }
  // Read first because the creation time must survive the save. It also means that a damaged draft
  // cannot be overwritten: the load error ends the save.
  auto current = load_recipe_draft(store, id);
  if (!current) return std::unexpected(current.error());
  RecipeDraft draft{"0.1", "selection_draft", id, std::string(support::trim_white_space(title)),
                    *current ? (*current)->draft.created_at : store.clock->now_text(), dedup(std::move(selections))};
  const std::size_t count = draft.selections.size();
  const Value document = codec::encode(draft);
  // The store compares base_revision with the stored revision, so this function needs no check of
  // its own.
  auto written = oc::write_recipe_document(store, id, document, base_revision);
  if (!written) return std::unexpected(store_error_code(written.error()));
  return std::pair{draft_reply(document, written->revision, written->updated_at), count};
}

Answer list_drafts(const oc::RecipeDocumentStore& store, const Value& params) {
  // The object test must come first, as the later ones read members. Exactly one member is
  // allowed, so an extra key is refused.
  if (!params.is_object() || params.size() != 1 || !params.contains("schemaVersion") ||
      params["schemaVersion"] != "0.1") {
    return std::unexpected(DRAFT_INVALID);
  }
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["entries"] = Value::array();
  auto listed = oc::list_recipe_documents(store);
  if (!listed) return std::unexpected(store_error_code(listed.error()));
  for (const auto& entry : *listed) {
    // One unreadable draft fails the whole listing instead of being left out.
    auto loaded = load_recipe_draft(store, entry.recipe_id);
    if (!loaded) return std::unexpected(loaded.error());
    // The store has just listed this id, so a missing document is a store failure here, not
    // "draft_not_found".
    if (!*loaded) return std::unexpected(DRAFT_STORE_FAILED);
    Value e = Value::object();
    e["draftId"] = (*loaded)->draft.draft_id;
    e["title"] = (*loaded)->draft.title;
    e["revision"] = (*loaded)->revision;
    e["updatedAt"] = (*loaded)->updated_at;
    e["selectionCount"] = static_cast<std::uint64_t>((*loaded)->draft.selections.size());
    reply["entries"].push_back(std::move(e));
  }
  return reply;
}

Answer get_draft(const oc::RecipeDocumentStore& store, const Value& params) {
  auto request = codec::decode<DraftGetRequest>(params);
  if (!request || !check_draft_identity(request->schema_version, request->draft_id)) return std::unexpected(DRAFT_INVALID);
  auto loaded = load_recipe_draft(store, request->draft_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(std::string("draft_not_found"));
  return draft_reply(codec::encode((*loaded)->draft), (*loaded)->revision, (*loaded)->updated_at);
}

Answer save_draft(const oc::RecipeDocumentStore& store, const Value& params) {
  auto request = codec::decode<DraftSaveRequest>(params);
  if (!request || !check_draft_identity(request->schema_version, request->draft_id)) return std::unexpected(DRAFT_INVALID);
  // Title, base revision and selections are checked in there, before the store is read.
  auto saved = save_recipe_draft(store, request->draft_id, request->title, std::move(request->selections),
                                 request->base_revision);
  if (!saved) return std::unexpected(saved.error());
  return std::move(saved->first);
}

Answer add_selections(const oc::RecipeDocumentStore& store, const Value& params) {
  auto request = codec::decode<DraftAddRequest>(params);
  // The selections are checked before the draft is loaded, so bad params are reported even when
  // the draft does not exist.
  if (!request || !check_draft_identity(request->schema_version, request->draft_id) ||
      request->base_revision > MAX_BASE_REVISION || !check_draft_selections(request->selections)) {
    return std::unexpected(DRAFT_INVALID);
  }
  auto loaded = load_recipe_draft(store, request->draft_id);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::unexpected(std::string("draft_not_found"));
  // Checked before merging, so that the counts below refer to the draft the caller saw.
  if ((*loaded)->revision != request->base_revision) return std::unexpected(std::string("revision_conflict"));
  // Duplicates within the request go first, so that each distinct selection counts once. With
  // booth:1 stored and booth:1, L, L requested, distinct is 2 and before is 1; the joined list of
  // 3 is saved as 2, giving addedCount 1 and existingCount 1.
  auto requested = dedup(std::move(request->selections));
  const std::size_t before = (*loaded)->draft.selections.size();
  const std::size_t distinct = requested.size();
  auto combined = (*loaded)->draft.selections;
  combined.insert(combined.end(), requested.begin(), requested.end());
  // The size limit applies to the joined list before duplicates go: 511 stored and 2 requested
  // make 513 and give "invalid_params".
  auto saved = save_recipe_draft(store, (*loaded)->draft.draft_id, (*loaded)->draft.title, std::move(combined),
                                 request->base_revision);
  if (!saved) return std::unexpected(saved.error());
  const std::uint64_t added = saved->second - before;
  Value reply = std::move(saved->first);
  reply["addedCount"] = added;
  reply["existingCount"] = static_cast<std::uint64_t>(distinct) - added;
  return reply;
}

}  // namespace

// The prefix test also keeps the substr below within range.
bool is_recipe_draft_id(std::string_view id) {
  if (!id.starts_with(DRAFT_PREFIX)) return false;
  const std::string_view suffix = id.substr(DRAFT_PREFIX.size());
  return suffix.size() <= 100 && orchestrator::is_recipe_document_id(suffix);
}

std::shared_ptr<RecipeDraftStore> new_recipe_draft_store(orchestrator::StoreFolder folder, support::ClockHandle clock) {
  return std::make_shared<RecipeDraftStore>("draft store", oc::RecipeDocumentStore{std::move(folder), std::move(clock)});
}

Answer handle_recipe_draft_routes(RecipeDraftStore& drafts, std::string_view method, const Value& params) {
  // Held until the handler returns, so its load, revision check and write are one step to other
  // callers of this store.
  auto store = drafts.lock();
  if (method == "recipeDraft.list") return list_drafts(*store, params);
  if (method == "recipeDraft.get") return get_draft(*store, params);
  if (method == "recipeDraft.save") return save_draft(*store, params);
  if (method == "recipeDraft.addSelection") return add_selections(*store, params);
  return std::unexpected(DRAFT_INVALID);
}

Answer get_draft_selection_status(bdl::BdlStore& store, const support::RootName& warehouse_root,
                                  RecipeDraftStore& drafts, const Value& params) {
  // Goes through the public route, so the lock is free again before the library is read. The draft
  // may change meanwhile; the reply carries the revision its items belong to.
  auto got = handle_recipe_draft_routes(drafts, "recipeDraft.get", params);
  if (!got) return got;
  auto rows = bdl::list_library_evidence(store);
  if (!rows) return std::unexpected(DRAFT_STORE_FAILED);
  // Refers into got, which has to stay alive until the reply is built.
  const Value& document = (*got)["document"];
  const Value& selections = codec::member_or_null(document, "selections");
  if (!selections.is_array()) return std::unexpected(DRAFT_STORE_FAILED);
  Value reply = Value::object();
  reply["schemaVersion"] = "0.1";
  reply["draftId"] = document["draftId"];
  reply["revision"] = (*got)["revision"];
  reply["items"] = Value::array();
  for (auto& item : selection_library_states(selections, *rows, warehouse_root)) reply["items"].push_back(std::move(item));
  return reply;
}

}  // namespace qor::acquisition
