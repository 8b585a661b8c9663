/*
 * Turns a target and an optional list of copy ids into the file list, the preview reply and the
 * digest that binds them. The stored evidence rows are read once. They are grouped by location so
 * that copies sharing a file are planned together, then filtered down to the planned files. Drafts
 * and, when a recipe store is given, recipes are then matched against the same rows to see which
 * would lose a source. The order matters: files and references are sorted before the digest is
 * taken, and the reply is filled only afterwards.
 */
#include "acquisition/library_maintenance/removal_plan.h"

#include <algorithm>
#include <map>
#include <set>

#include "acquisition/library_view/copy_state.h"
#include "acquisition/library_view/entry_detail.h"
#include "acquisition/library_view/maintenance_helpers.h"
#include "bdl-store/catalog.h"
#include "bdl-store/library_evidence.h"
#include "support/digest.h"

namespace qor::acquisition {

namespace {

using bdl::LibraryCopyEvidence;
using support::json::Value;

// Answered whenever a draft or recipe cannot be listed, read or understood. The whole plan fails
// then, because a partial reference list would look like a complete one.
const std::string READ_FAILED = "reference_read_failed";

Value target_json(const RemovalTarget& t) { return codec::encode(t); }

Value sorted_texts(const std::set<std::string>& set) {
  Value v = Value::array();
  for (const auto& s : set) v.push_back(s);
  return v;
}

// What one draft or recipe refers to among the planned copies.
struct Reference {
  // Copy ids in the removal that the draft or recipe names. While this is empty, the draft or
  // recipe is left out of the preview.
  std::set<std::string> copies;
  // Set once any single selection or asset has no present copy left outside the removal. Later
  // calls to weigh never clear it.
  bool missing = false;
};

// Adds the rows one selection or asset names to the reference.
void weigh(Reference& ref, const std::vector<const LibraryCopyEvidence*>& named, const std::set<std::string>& removal,
           const support::RootName& root) {
  bool touches = false;
  for (const auto* row : named) {
    if (removal.contains(row->copy_id)) touches = true;
  }
  if (!touches) return;
  bool present_elsewhere = false;
  for (const auto* row : named) {
    // Removed rows are recorded on every pass, while the state of the other rows is observed only
    // until one is found present, as one survivor is enough.
    if (removal.contains(row->copy_id)) {
      ref.copies.insert(row->copy_id);
    } else if (!present_elsewhere && observe_stored_copy_state(root, *row) == COPY_PRESENT) {
      present_elsewhere = true;
    }
  }
  if (!present_elsewhere) ref.missing = true;
}

Value reference_json(std::string_view kind, const Value& id, const Value& title, const Value& revision,
                     const Reference& ref) {
  Value v = Value::object();
  v["kind"] = kind;
  v["id"] = id;
  v["title"] = title;
  v["revision"] = revision;
  v["copyIds"] = sorted_texts(ref.copies);
  v["missingAfterRemoval"] = ref.missing;
  return v;
}

// Matches a recipe asset to a row. A string warehouseItemId decides alone, and the product is not
// consulted even when the item differs. Otherwise the provider must be "booth" and productId a
// string, which is compared both bare and prefixed: "123" matches a row listing "123" or
// "booth:123".
bool asset_names_row(const Value& ref, const LibraryCopyEvidence& row) {
  const Value& item = codec::member_or_null(ref, "warehouseItemId");
  if (item.is_string()) return item.get_ref<const std::string&>() == row.warehouse_item_id;
  const Value& provider = codec::member_or_null(ref, "provider");
  const Value& product = codec::member_or_null(ref, "productId");
  if (!provider.is_string() || provider.get_ref<const std::string&>() != "booth" || !product.is_string()) return false;
  const std::string& p = product.get_ref<const std::string&>();
  return std::ranges::any_of(row.product_ids, [&](const std::string& id) { return id == p || id == "booth:" + p; });
}

}  // namespace

Value planned_file_json(const PlannedFile& file) { return codec::encode(file); }

std::expected<RemovalPreviewPlan, std::string> build_removal_plan(
    LibraryDownloadService& service, const RemovalTarget& target,
    const std::optional<std::vector<std::string>>& copy_ids, RecipeDraftStore& drafts,
    const orchestrator::RecipeDocumentStore* recipes) {
  const std::string failed = "store_failed";
  if (!is_valid_removal_target(target) || (copy_ids && !are_valid_copy_ids(*copy_ids))) {
    return std::unexpected(std::string("invalid_params"));
  }
  bdl::BdlStore& store = *service.bdl;
  const bool product = target.kind == "product";
  // The lookup serves only to tell a store failure from an unknown target. A target that exists
  // but has no copies goes on and, without copy_ids, gives a plan with an empty file list.
  if (product) {
    auto found = bdl::get_product_detail(store, target.id);
    if (!found) return std::unexpected(failed);
    if (!*found) return std::unexpected(std::string("target_not_found"));
  } else {
    auto found = bdl::get_warehouse_item(store, target.id, bdl::ArtifactMode::use_original_unitypackage);
    if (!found) return std::unexpected(failed);
    if (!*found) return std::unexpected(std::string("target_not_found"));
  }
  // The reference checks below keep pointers into this vector, so it must stay unchanged until
  // they are done.
  auto rows = bdl::list_library_evidence(store);
  if (!rows) return std::unexpected(failed);
  std::set<std::string> product_copies;
  if (product) {
    auto ids = list_product_copy_ids(store, service.warehouse_root, *service.proofs, service.library_view.get(), target.id);
    if (!ids) return std::unexpected(ids.error());
    product_copies = std::move(*ids);
  }
  // Copies that share one file on disk.
  std::map<std::filesystem::path, std::pair<std::set<std::string>, std::set<std::string>>> locations;
  // Remembers each row's key, so that the path is not resolved a second time when the files are
  // planned.
  std::unordered_map<std::string, std::filesystem::path> location_of;
  for (const auto& row : *rows) {
    auto key = removal_path_key(row.stored_path);
    auto& group = locations[key];
    group.first.insert(row.copy_id);
    group.second.insert(row.product_ids.begin(), row.product_ids.end());
    // The key is moved only here, after it has been used to find the group.
    location_of.insert_or_assign(row.copy_id, std::move(key));
  }
  std::set<std::string> wanted;
  if (copy_ids) wanted.insert(copy_ids->begin(), copy_ids->end());
  std::vector<PlannedFile> files;
  for (const auto& row : *rows) {
    // For a product the copies come from list_product_copy_ids; for an entry the row's own item id
    // decides.
    const bool qualifies = product ? product_copies.contains(row.copy_id) : row.warehouse_item_id == target.id;
    if (!qualifies || (copy_ids && !wanted.contains(row.copy_id))) continue;
    const auto& group = locations.at(location_of.at(row.copy_id));
    PlannedFile f;
    f.copy_id = row.copy_id;
    f.entry_id = row.warehouse_item_id;
    f.file_name = row.relative_path;
    f.role = row.role == bdl::ArtifactRole::generated_vpm ? "generated_vpm" : "original";
    f.artifact_sha256 = row.artifact_sha256;
    f.size_bytes = row.size_bytes;
    f.presence = std::string(observe_stored_copy_state(service.warehouse_root, row));
    f.superseded = row.superseded;
    f.stored_path = row.stored_path;
    std::set<std::string> products = group.second;
    // The target product may be absent from the rows' own lists. Adding it lets later checks by
    // product id find this file.
    if (product) products.insert(target.id);
    f.product_ids.assign(products.begin(), products.end());
    f.affected_copy_ids.assign(group.first.begin(), group.first.end());
    files.push_back(std::move(f));
  }
  // The file order enters the digest, so it must not depend on the order in which the store
  // returned the rows.
  std::ranges::sort(files, {}, &PlannedFile::copy_id);
  if (files.size() > 200) return std::unexpected(std::string("too_many_files"));
  // The requested ids were checked to be distinct, so a smaller count means that some id is
  // unknown or does not belong to the target. Asking for three copies of which two qualify is
  // refused as a whole, not narrowed to two.
  if (copy_ids && files.size() != copy_ids->size()) return std::unexpected(std::string("copy_not_found"));
  std::set<std::string> removal;
  plan_touched_copy_ids(files, removal);

  std::vector<Value> references;
  Value list_params = Value::object();
  list_params["schemaVersion"] = "0.1";
  auto listed = handle_recipe_draft_routes(drafts, "recipeDraft.list", list_params);
  if (!listed || !(*listed)["entries"].is_array()) return std::unexpected(READ_FAILED);
  for (const auto& entry : (*listed)["entries"]) {
    const Value& id = codec::member_or_null(entry, "draftId");
    if (!id.is_string()) return std::unexpected(READ_FAILED);
    Value params = Value::object();
    params["schemaVersion"] = "0.1";
    params["draftId"] = id;
    auto got = handle_recipe_draft_routes(drafts, "recipeDraft.get", params);
    if (!got) return std::unexpected(READ_FAILED);
    const Value& document = (*got)["document"];
    const Value& selections = codec::member_or_null(document, "selections");
    if (!selections.is_array()) return std::unexpected(READ_FAILED);
    // One Reference collects all selections of the draft, so a draft appears at most once however
    // many of its selections are touched.
    Reference ref;
    for (const auto& selection : selections) {
      std::vector<const LibraryCopyEvidence*> named;
      for (const auto& row : *rows) {
        if (selection_matches_evidence(selection, row)) named.push_back(&row);
      }
      weigh(ref, named, removal, service.warehouse_root);
    }
    if (!ref.copies.empty()) {
      references.push_back(reference_json("draft", id, codec::member_or_null(document, "title"),
                                          codec::member_or_null(*got, "revision"), ref));
    }
  }
  // Counts assets that have neither a string warehouseItemId nor the provider "booth", and so
  // cannot be matched to a row. The count runs over all listed recipes, including those the
  // removal does not touch, and stays 0 without a recipe store.
  std::uint64_t unresolved = 0;
  if (recipes) {
    auto documents = orchestrator::list_recipe_documents(*recipes);
    if (!documents) return std::unexpected(READ_FAILED);
    for (const auto& listed_recipe : *documents) {
      auto stored = orchestrator::read_recipe_document(*recipes, listed_recipe.recipe_id);
      if (!stored || !*stored) return std::unexpected(READ_FAILED);
      const Value& recipe = (*stored)->recipe;
      const Value& format = codec::member_or_null(recipe, "formatVersion");
      const Value& assets = codec::member_or_null(recipe, "assets");
      // A recipe in another format stops the plan, since its assets could not be matched reliably.
      if (!format.is_string() || format.get_ref<const std::string&>() != "0.3" || !assets.is_array()) {
        return std::unexpected(READ_FAILED);
      }
      Reference ref;
      for (const auto& asset : assets) {
        const Value& source = codec::member_or_null(asset, "sourceRef");
        const Value& provider = codec::member_or_null(source, "provider");
        if (!codec::member_or_null(source, "warehouseItemId").is_string() &&
            !(provider.is_string() && provider.get_ref<const std::string&>() == "booth")) {
          ++unresolved;
        }
        std::vector<const LibraryCopyEvidence*> named;
        for (const auto& row : *rows) {
          if (asset_names_row(source, row)) named.push_back(&row);
        }
        weigh(ref, named, removal, service.warehouse_root);
      }
      if (!ref.copies.empty()) {
        references.push_back(reference_json("recipe", listed_recipe.recipe_id, listed_recipe.title,
                                            (*stored)->revision, ref));
      }
    }
  }
  // Must come before hashing, because the order of the references is part of the digest.
  std::ranges::stable_sort(references, library_item_kind_id_less);

  const std::string coverage = recipes ? "drafts_and_recipes" : "drafts_only";
  // The digest covers the full file records, including stored path, product ids and affected
  // copies, which the reply leaves out, so it can change while the visible file list looks the
  // same. The requested copy_ids are not an input: a preview of the whole target and a removal
  // naming exactly those copies give the same hash.
  Value digest_input = Value::object();
  digest_input["target"] = target_json(target);
  digest_input["files"] = Value::array();
  for (const auto& f : files) digest_input["files"].push_back(planned_file_json(f));
  digest_input["references"] = Value::array();
  for (const auto& r : references) digest_input["references"].push_back(r);
  digest_input["coverage"] = coverage;
  digest_input["unresolvedRecipeAssets"] = unresolved;
  const std::string hash = "sha256:" + support::sha256_hex(support::json::write_compact(digest_input));

  Value preview = Value::object();
  preview["schemaVersion"] = "0.1";
  preview["target"] = target_json(target);
  preview["previewHash"] = hash;
  preview["files"] = Value::array();
  for (const auto& f : files) {
    // The reply carries eight of the eleven members. Stored paths, product ids and affected copies
    // stay in the returned files.
    Value short_form = Value::object();
    const Value full = planned_file_json(f);
    for (const char* key : {"copyId", "entryId", "fileName", "role", "artifactSha256", "sizeBytes", "presence",
                            "superseded"}) {
      short_form[key] = full[key];
    }
    preview["files"].push_back(std::move(short_form));
  }
  // The references are moved out of digest_input, which is only possible because the hash has
  // already been computed.
  preview["references"] = std::move(digest_input["references"]);
  preview["referenceCoverage"] = coverage;
  preview["unresolvedRecipeAssets"] = unresolved;
  return RemovalPreviewPlan{std::move(preview), std::move(files)};
}

}  // namespace qor::acquisition
