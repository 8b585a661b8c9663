/*
 * Builds the list of packages production can pick from, out of the store's records and what the
 * disk holds at the time of the call. list_local_inputs takes items and copies from the store, and
 * inspect_copy judges each copy below the warehouse root, adding it as a source of its own or
 * sending a ZIP archive on to have its entries read. The results gather in one vector, which is
 * then cleared of doubles, sorted and held to the limit. walk_archive_entries and
 * embedded_source_id are also the link to package extraction: the index, the decoded name and the
 * id made here must mean the same there.
 */
#include "provider-host/wyk_production_adapter/local_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "acquisition/warehouse/zip_intake.h"
#include "acquisition/warehouse/zip_local_headers.h"
#include "bdl-store/library_cards.h"
#include "bdl-store/mappings.h"
#include "bdl-store/warehouse.h"
#include "orchestrator/io_error.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/digest.h"
#include "support/fs/beneath_root.h"
#include "support/test_hold.h"
#include "support/text.h"
#include "support/fs/untrusted_file.h"

namespace qor::host {

namespace orch = orchestrator;
namespace fs = std::filesystem;

namespace {

// The extension of the last path component, as written; empty when it has
// none (no ".", only a leading ".", or the name "..").
std::string_view inventory_extension(std::string_view path) {
  // Cutting to the last component first keeps a dot in a folder name from counting: "Pkg.d/noext"
  // gives nothing, "Pkg.d/Avatar.UnityPackage" gives "UnityPackage". The case is kept, so callers
  // lower it before comparing.
  const std::size_t slash = path.rfind('/');
  const std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (file == "..") return {};
  const std::size_t dot = file.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return file.substr(dot + 1);
}

// The size test must come first: for a shorter name the subtraction would wrap and substr would
// throw. Unlike inventory_extension, this accepts a name that is nothing but ".unitypackage".
bool ends_with_unitypackage(std::string_view name) {
  constexpr std::string_view suffix = ".unitypackage";
  return name.size() >= suffix.size() &&
         support::to_ascii_lowercase(name.substr(name.size() - suffix.size())) == suffix;
}

// The entry name with "\" as "/", or none when it is no plain relative path.
std::optional<std::string> inventory_entry_path(std::string_view decoded) {
  std::string name(decoded);
  // Replaced before the checks below, so that "..\x.unitypackage" is split at the backslash and
  // refused for its ".." segment like its "/" form.
  std::ranges::replace(name, '\\', '/');
  // A ":" anywhere refuses the name, which covers drive forms such as "C:/x.unitypackage".
  if (name.starts_with('/') || name.find('\0') != std::string::npos || name.find(':') != std::string::npos) {
    return std::nullopt;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment =
        std::string_view(name).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Checked for each segment, the last one included. "a/../b.unitypackage" passes "a" and stops
    // at ".."; "a//b.unitypackage" stops at the empty segment between the slashes; an empty name
    // stops at once.
    if (segment.empty() || segment == "." || segment == "..") return std::nullopt;
    if (slash == std::string::npos) return name;
    start = slash + 1;
  }
}

using InventoryResult = std::expected<void, orch::AppErrorV1>;

InventoryResult inspect_archive_copy(const support::BeneathDir& warehouse, std::string_view relative,
                                     const bdl::WarehouseItem& item, const bdl::ArtifactCopy& copy,
                                     const std::vector<std::string>& product_ids,
                                     std::vector<orch::ProductionSource>& out) {
  // inspect_copy has already found a regular file here, so a failed open is an error of the whole
  // listing and not a copy that offers nothing.
  auto file = support::UntrustedFile::open_beneath(warehouse, relative);
  if (!file) return std::unexpected(host_wyk_production_error("source_unreadable", orch::os_error_text(file.error().error_number)));
  // The end record and the central directory it names, every entry of it
  // readable; without them the file is no ZIP archive (or a damaged one)
  // and offers nothing. Only the local headers below refuse the list.
  const auto directory = acquisition::ZipLocalHeaders::find(file->fd(), std::nullopt);
  if (!directory || !directory->central_directory_readable()) return {};
  const std::uint64_t count = directory->entries();
  // Tested before the walk, so an oversized archive costs no local header reads. Exactly 100000
  // entries still pass.
  if (count > MAX_INSPECTED_ARCHIVE_ENTRIES) {
    return std::unexpected(host_wyk_production_error_text("archive_too_large", wyk_detail::ARCHIVE_TOO_LARGE));
  }
  // The visitor returns true on each path, even for entries it skips, because a false would end
  // the walk and leave the later local headers unchecked.
  return walk_archive_entries(file->fd(), count, copy.stored_path, [&](const InspectedEntry& entry) {
    if (entry.name.ends_with('/') || entry.name.ends_with('\\')) return true;
    if (!ends_with_unitypackage(entry.name)) return true;
    auto name = inventory_entry_path(entry.name);
    if (!name) return true;
    // The id and the last field keep the decoded name as it is, with any "\", while the shown name
    // has "/". Extraction looks the entry up by comparing with that last field, so storing the
    // replaced name there would make such entries impossible to find.
    out.push_back({embedded_source_id(copy.copy_id, entry.name), item.warehouse_item_id, item.display_name,
                   std::move(*name), product_ids, copy.stored_path, entry.name});
    return true;
  });
}

InventoryResult inspect_copy(const support::BeneathDir& warehouse, const bdl::WarehouseItem& item,
                             const bdl::ArtifactCopy& copy, const std::vector<std::string>& product_ids,
                             std::vector<orch::ProductionSource>& out) {
  // Decided from the role alone, before the disk is touched, so a missing or unreadable generated
  // copy cannot fail the listing.
  if (copy.role == bdl::ArtifactRole::generated_vpm) return {};
  // The copy as its name below the warehouse root gives it: one stored
  // elsewhere, missing, or behind a link anywhere on the way offers nothing.
  const auto relative = warehouse.below(copy.stored_path);
  if (!relative) return {};
  const auto own = warehouse.status(*relative);
  if (!own) {
    const int error = own.error().error_number;
    // Nothing at that name, a parent that is no folder, or a link on the way: the copy is simply
    // not there. Other errors, such as a refused permission, say nothing about that and fail the
    // call, so that the list is not silently short.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP) return {};
    return std::unexpected(host_wyk_production_error("source_unreadable", orch::os_error_text(error)));
  }
  if (!*own || !S_ISREG((**own).st_mode)) return {};
  const std::string extension = support::to_ascii_lowercase(inventory_extension(copy.stored_path));
  if (extension == "unitypackage") {
    // The file type is judged by the stored path, but the name offered is the copy's relative path
    // in its item.
    out.push_back({copy.copy_id, item.warehouse_item_id, item.display_name, copy.relative_path, product_ids,
                   copy.stored_path, std::nullopt});
    return {};
  }
  if (extension == "zip") return inspect_archive_copy(warehouse, *relative, item, copy, product_ids, out);
  return {};
}

// Removes standalone copies that the library's archive expansion wrote for
// an entry that is offered from its archive already.
void drop_expanded_doubles(std::vector<orch::ProductionSource>& inputs) {
  // Pairs of item id and "<archive copy id>/<entry name>", the form an expanded copy's name has
  // after "expanded/".
  std::set<std::pair<std::string, std::string>> embedded;
  for (const auto& input : inputs) {
    if (!input.archive_entry) continue;
    // The last dash ends the copy id even if that id holds dashes itself, since the part after it
    // is hexadecimal digits only: "cpy-1-7664222d3b43207f62520621" gives "cpy-1".
    const std::size_t dash = input.source_id.rfind('-');
    const std::string archive = dash == std::string::npos ? std::string() : input.source_id.substr(0, dash);
    embedded.emplace(input.item_id, archive + "/" + input.name);
  }
  constexpr std::string_view expanded = "expanded/";
  // A second pass over the finished list, because an expanded copy may be listed before its
  // archive. With the entry "Pkg/Body.unitypackage" in archive cpy-1, the standalone
  // "expanded/cpy-1/Pkg/Body.unitypackage" of the same item goes; a file there without a listed
  // entry stays.
  std::erase_if(inputs, [&](const orch::ProductionSource& input) {
    return !input.archive_entry && input.name.starts_with(expanded) &&
           embedded.contains({input.item_id, input.name.substr(expanded.size())});
  });
}

}  // namespace

// Entries of one archive that decode to the same name share an id, as neither position nor content
// goes into it.
std::string embedded_source_id(std::string_view copy_id, std::string_view entry_name) {
  return std::string(copy_id) + "-" + support::sha256_hex(entry_name).substr(0, 24);
}

std::expected<void, orch::AppErrorV1> walk_archive_entries(int fd, std::uint64_t entries, std::string_view label,
                                                           const std::function<bool(const InspectedEntry&)>& visit) {
  auto headers = acquisition::ZipLocalHeaders::find(fd, entries);
  if (!headers) {
    return std::unexpected(
        host_wyk_production_error("source_invalid", std::string(label) + ": the central directory cannot be read"));
  }
  // The count comes from the caller, and the index handed on is the position other code uses to
  // pick the entry. With no entries the visitor is not called and the walk succeeds.
  for (std::size_t index = 0; index < entries; ++index) {
    auto raw = headers->next();
    if (!raw) {
      return std::unexpected(host_wyk_production_error(
          "source_invalid", std::string(label) + ": entry " + std::to_string(index) +
                                ": local header is missing or does not match the central directory"));
    }
    // last_flags belongs to the header next() has just returned, so the name must be decoded
    // before the next step. Stopping early still counts as success.
    if (!visit({index, acquisition::decode_entry_name_by_flag(*raw, headers->last_flags())})) break;
  }
  return {};
}

std::expected<std::vector<orch::ProductionSource>, orch::AppErrorV1> list_local_inputs(bdl::BdlStore& store,
                                                                                  const support::RootName& warehouse) {
  auto cards = bdl::list_warehouse_items(store, bdl::ArtifactMode::use_original_unitypackage);
  if (!cards) return std::unexpected(library_failed_error(cards.error()));
  auto removed = bdl::list_removed_entry_ids(store);
  if (!removed) return std::unexpected(library_failed_error(removed.error()));

  // No warehouse folder yet: none of its copies is there.
  auto root = support::BeneathDir::open_root(warehouse);
  // Only a missing folder means an empty list. The store has been read by now, so a store error is
  // reported even when there is no warehouse.
  if (!root && root.error().error_number == ENOENT) return std::vector<orch::ProductionSource>{};
  if (!root) {
    return std::unexpected(
        host_wyk_production_error("source_unreadable", orch::os_error_text(root.error().error_number)));
  }
  std::vector<orch::ProductionSource> inputs;
  for (const auto& card : *cards) {
    if (removed->contains(card.warehouse_item_id)) continue;
    auto copies = bdl::list_artifact_copies(store, card.warehouse_item_id);
    if (!copies) return std::unexpected(library_failed_error(copies.error()));
    auto products = bdl::list_products_for_warehouse_item(store, card.warehouse_item_id);
    if (!products) return std::unexpected(library_failed_error(products.error()));
    // Put together from the card to fit inspect_copy, which uses only the id and the display name.
    const bdl::WarehouseItem item{card.warehouse_item_id, card.display_name, card.folder_name, card.kind,
                                  std::nullopt, card.created_at};
    for (const auto& copy : *copies) {
      if (auto done = inspect_copy(*root, item, copy, *products, inputs); !done) return std::unexpected(done.error());
    }
  }
  // Runs before the limit is tested, so that doubles do not count towards it.
  drop_expanded_doubles(inputs);
  // Strings compare as unsigned bytes, so item "B" comes before "a". The id settles equal names
  // and keeps the order independent of how the store lists copies.
  std::ranges::stable_sort(inputs, [](const orch::ProductionSource& a, const orch::ProductionSource& b) {
    return std::tie(a.item_name, a.name, a.source_id) < std::tie(b.item_name, b.name, b.source_id);
  });
  // Exactly 4096 inputs pass; one more fails the call instead of cutting the list.
  if (inputs.size() > MAX_LOCAL_INPUTS) {
    return std::unexpected(host_wyk_production_error_text("library_too_large", wyk_detail::LIBRARY_TOO_LARGE));
  }
  // What the listing judged can change before a route reads it: tests change
  // it here.
  support::test_hold("local-inputs-listed");
  return inputs;
}

std::unordered_map<std::string, orch::ProductionSource> map_local_inputs_by_key(
    std::vector<orch::ProductionSource> inputs) {
  std::unordered_map<std::string, orch::ProductionSource> by_id;
  by_id.reserve(inputs.size());
  // insert_or_assign is what lets the later input win; emplace would keep the earlier one.
  for (auto& input : inputs) by_id.insert_or_assign(input.source_id, std::move(input));
  return by_id;
}

}  // namespace qor::host
