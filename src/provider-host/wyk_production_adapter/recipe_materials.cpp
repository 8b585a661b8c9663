/*
 * Matches recipe materials with library content by the SHA-256 of package bytes. One path goes
 * from local inputs to package files: it picks candidates by stored digest or file name, then
 * hashes the package itself before accepting it. The other stays within the library's records and
 * collects marketplace item numbers from the original copies that hold a material, by digest or by
 * the user's choice. A failed library call ends either path with an error, never with a partial
 * result.
 */
#include "provider-host/wyk_production_adapter/recipe_materials.h"

#include <set>
#include <utility>

#include "bdl-store/entry_metadata.h"
#include "bdl-store/warehouse.h"
#include "orchestrator/wyk_production/text_rules.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "provider-host/wyk_production_adapter/package_cache.h"
#include "support/digest.h"

namespace qor::host {

namespace orch = orchestrator;
namespace fs = std::filesystem;

namespace {

// The digest text after the first "sha256:"; empty without that prefix.
std::string library_digest(std::string_view stored) {
  // "sha256:" has seven characters, so "sha256:ab12" gives "ab12". Text without it gives an empty
  // string, which equals no real digest.
  const std::size_t at = stored.find("sha256:");
  return at == std::string_view::npos ? std::string() : std::string(stored.substr(at + 7));
}

// The digest of the package bytes of `input`.
std::expected<std::string, orch::AppErrorV1> package_digest(const ProductionTrees& trees,
                                                            const orch::ProductionSource& input) {
  // Hashing needs a package file, so the source is materialized first. An error from that step is
  // passed on unchanged, while a hashing error becomes source_unreadable and keeps only its
  // message.
  auto package = materialize_source_package(trees, input);
  if (!package) return std::unexpected(package.error());
  auto digest = package_sha256(trees, *package);
  if (!digest) return std::unexpected(host_wyk_production_error("source_unreadable", digest.error().message));
  return *digest;
}

std::string_view last_segment(std::string_view name) {
  // "Assets/Shop/base.unitypackage" gives "base.unitypackage"; a name without a slash is returned
  // whole.
  const std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Whether `chosen` picks `copy_id` for the material: the copy itself or one
// of its archive members ("<copy>-" and 24 more characters).
bool chosen_for_copy(const std::vector<std::string>& picks, std::string_view copy_id) {
  for (const auto& pick : picks) {
    if (pick == copy_id) return true;
    // The 25 is the dash plus 24 characters, so copy "ab" matches a pick of 27 characters that
    // starts with "ab-". The length is compared first, which keeps the index within the pick.
    if (pick.size() == copy_id.size() + 25 && pick.starts_with(copy_id) && pick[copy_id.size()] == '-') return true;
  }
  return false;
}

}  // namespace

std::expected<std::optional<std::string>, orch::AppErrorV1> local_source_sha256(bdl::BdlStore& store,
                                                                                const ProductionTrees& trees,
                                                                                std::string_view source_id) {
  auto inputs = list_local_inputs(store, trees.warehouse);
  if (!inputs) return std::unexpected(inputs.error());
  for (const auto& input : *inputs) {
    // Skips before hashing, so only the package of the first matching input is read.
    if (input.source_id != source_id) continue;
    auto digest = package_digest(trees, input);
    if (!digest) return std::unexpected(digest.error());
    return std::optional<std::string>(std::move(*digest));
  }
  // An unknown id is a successful, empty answer; errors are kept for inputs or packages that
  // cannot be read.
  return std::optional<std::string>();
}

std::expected<std::map<std::string, orch::ProductionSource>, orch::AppErrorV1> resolve_recipe_materials(
    bdl::BdlStore& store, const ProductionTrees& trees, const std::vector<orch::RecipeMaterial>& materials) {
  auto inputs = list_local_inputs(store, trees.warehouse);
  if (!inputs) return std::unexpected(inputs.error());
  // Several inputs can share an item, and the set makes the store list each item's copies once.
  std::set<std::string> item_ids;
  for (const auto& input : *inputs) item_ids.insert(input.item_id);
  std::map<std::string, std::string> copy_digests;
  for (const auto& item_id : item_ids) {
    auto copies = bdl::list_artifact_copies(store, item_id);
    if (!copies) return std::unexpected(library_failed_error(copies.error()));
    // Keyed by copy id because the inputs' source ids are looked up here below. The prefix is
    // removed so that the digest can be compared with a material's bare one.
    for (const auto& copy : *copies) copy_digests[copy.copy_id] = library_digest(copy.artifact_sha256);
  }

  std::map<std::string, orch::ProductionSource> resolved;
  std::vector<std::string> missing;
  for (const auto& material : materials) {
    // A repeated material id keeps the input found first; a later entry with that id is not
    // compared.
    if (resolved.contains(material.id)) continue;
    for (const auto& input : *inputs) {
      // An input whose source id is no copy id has no entry here and can qualify only by its name.
      const auto digest = copy_digests.find(input.source_id);
      const bool by_digest = digest != copy_digests.end() && digest->second == material.sha256;
      // Only embedded packages qualify by name, so a renamed one is found only if its digest is on
      // record.
      const bool by_name = input.archive_entry && last_segment(input.name) == material.package_name;
      if (!by_digest && !by_name) continue;
      auto actual = package_digest(trees, input);
      // A candidate that cannot be hashed ends the whole call; it is not skipped in favour of a
      // later input.
      if (!actual) return std::unexpected(actual.error());
      // The bytes decide, even when the library's digest already matched. A package with the right
      // name but other content is passed over and the search goes on.
      if (*actual != material.sha256) continue;
      resolved.emplace(material.id, input);
      break;
    }
    if (!resolved.contains(material.id)) missing.push_back(material.package_name);
  }
  if (missing.empty()) return resolved;
  std::string detail(wyk_detail::RECIPE_MATERIAL_MISSING);
  // Two missing materials "a" and "b" add "a, b" to the fixed sentence, in recipe order.
  for (std::size_t i = 0; i < missing.size(); ++i) detail += (i == 0 ? "" : ", ") + missing[i];
  return std::unexpected(host_wyk_production_error("recipe_material_missing", std::move(detail)));
}

std::expected<std::map<std::string, std::vector<std::string>>, orch::AppErrorV1> find_material_sources(
    bdl::BdlStore& store, const std::vector<orch::RecipeMaterial>& materials,
    const std::map<std::string, std::vector<std::string>>& chosen) {
  auto items = bdl::list_warehouse_items(store, bdl::ArtifactMode::use_original_unitypackage);
  if (!items) return std::unexpected(library_failed_error(items.error()));
  std::map<std::string, std::vector<std::string>> found;
  for (const auto& item : *items) {
    auto copies = bdl::list_artifact_copies(store, item.warehouse_item_id);
    if (!copies) return std::unexpected(library_failed_error(copies.error()));
    auto detail = bdl::get_warehouse_item(store, item.warehouse_item_id, bdl::ArtifactMode::use_original_unitypackage);
    if (!detail) return std::unexpected(library_failed_error(detail.error()));
    // An item the store has no detail for contributes nothing, even if one of its copies would
    // match.
    if (!detail->has_value()) continue;
    std::optional<std::string> extra_product;
    if (item.kind == "imported_material") {
      auto metadata = bdl::get_library_entry_metadata(store, item.warehouse_item_id);
      if (!metadata) return std::unexpected(library_failed_error(metadata.error()));
      // Imported materials can carry a product id in their own metadata; it is added to those
      // mapped to the artifact.
      extra_product = metadata->product_id;
    }
    for (const auto& material : materials) {
      const auto picks = chosen.find(material.id);
      for (const auto& copy : *copies) {
        if (copy.role != bdl::ArtifactRole::original) continue;
        // A user's choice is enough by itself: the digest is not compared for a chosen copy, so
        // its content may differ from the recipe's.
        const bool held = (picks != chosen.end() && chosen_for_copy(picks->second, copy.copy_id)) ||
                          library_digest(copy.artifact_sha256) == material.sha256;
        if (!held) continue;
        // Creates the entry before any product is looked at, so a material that is held but has no
        // item number appears with an empty list, while one that is not held is absent.
        auto& numbers = found[material.id];
        std::vector<std::string> products;
        // The detail lists an artifact once per copy; its products are the
        // digest's, so the first listing of the digest gives them.
        for (const auto& artifact : (*detail)->artifacts) {
          // Both sides are stored digests in the same form, so they are compared without removing
          // the prefix.
          if (artifact.artifact_sha256 != copy.artifact_sha256) continue;
          products.insert(products.end(), artifact.mapped_product_ids.begin(), artifact.mapped_product_ids.end());
          break;
        }
        if (extra_product) products.push_back(*extra_product);
        for (const auto& product : products) {
          // "booth:" has six characters, so "booth:123" adds "123"; products with another prefix
          // or a remainder that is no plain decimal id are ignored.
          if (product.size() > 5 && product.starts_with("booth:") &&
              orch::is_plain_decimal_id(std::string_view(product).substr(6))) {
            numbers.push_back(product.substr(6));
          }
        }
      }
    }
  }
  return found;
}

}  // namespace qor::host
