/*
 * Turns pending package changes into a sorted summary, then into a preview with a digest, and
 * holds the JSON writers that the digest is computed from. Sorting happens in the summary step;
 * the preview and the digest take the lists in the order given. Any change to the writers' keys or
 * values therefore changes the digest of the same set of changes.
 */
#include "project-manager/vpm/package_changes.h"

#include <algorithm>

#include "support/hex_hash.h"
#include "support/utf8.h"

namespace qor::pm::vpm {
namespace {

using support::json::Value;

std::vector<std::string> sorted_texts(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  out.reserve(in.size());
  // Paths reach the preview as text; bytes that are not UTF-8 become U+FFFD.
  for (const std::string& s : in) out.push_back(support::to_utf8_lossy(s));
  // Sorting follows the conversion, so the order is that of the text shown, not of the raw bytes.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string_view removal_reason_word(RemovalReason reason) {
  switch (reason) {
    case RemovalReason::requested: return "Requested";
    case RemovalReason::legacy: return "Legacy";
    case RemovalReason::unused: return "Unused";
  }
  // Reached only by a value outside the enumerators, which is reported like a requested removal.
  return "Requested";
}

ChangeSummary summarize_pending_changes(const PendingChanges& pending) {
  ChangeSummary out;
  for (const auto& [id, change] : pending.changes) {
    ChangeItemV1 item;
    item.package_id = id;
    if (const auto* install = std::get_if<PackageInstall>(&change)) {
      item.kind = ChangeKind::install;
      // An install without a package keeps its version empty, and the JSON then shows null.
      if (install->package) item.version = install->package->version_text;
    } else {
      item.kind = ChangeKind::remove;
      item.reason = std::string(removal_reason_word(std::get<RemovalReason>(change)));
    }
    out.items.push_back(std::move(item));
  }
  // Ordering by id makes the list, and so the digest, independent of the order in which the
  // pending changes are iterated.
  std::stable_sort(out.items.begin(), out.items.end(),
                   [](const ChangeItemV1& a, const ChangeItemV1& b) { return a.package_id < b.package_id; });
  // Only the id of the conflicting package is kept; its dependents don't reach the summary.
  for (const auto& [id, dependents] : pending.conflicts) out.conflicts.push_back(id);
  std::sort(out.conflicts.begin(), out.conflicts.end());
  out.legacy_files = sorted_texts(pending.legacy_files);
  out.legacy_folders = sorted_texts(pending.legacy_folders);
  return out;
}

// Hashes the compact JSON of the four lists. Order counts: conflicts "a", "b" and "b", "a" are
// different texts, so callers need to pass sorted lists to get comparable digests.
std::string preview_digest(const std::vector<ChangeItemV1>& items, const std::vector<std::string>& conflicts,
                           const std::vector<std::string>& legacy_files,
                           const std::vector<std::string>& legacy_folders) {
  Value doc = Value::object();
  doc["items"] = write_change_items_value(items);
  doc["conflicts"] = write_text_list_value(conflicts);
  doc["legacyFiles"] = write_text_list_value(legacy_files);
  doc["legacyFolders"] = write_text_list_value(legacy_folders);
  return support::hash_fnv1a64(support::json::write_compact(doc));
}

ChangePreviewV1 change_preview(const ChangeSummary& summary) {
  ChangePreviewV1 out;
  out.items = summary.items;
  out.conflicts = summary.conflicts;
  out.remove_legacy_files = summary.legacy_files;
  out.remove_legacy_folders = summary.legacy_folders;
  // Plain removals don't set this flag: a preview with one "remove" item and three empty lists is
  // not destructive.
  out.destructive = !out.conflicts.empty() || !out.remove_legacy_files.empty() || !out.remove_legacy_folders.empty();
  out.digest = preview_digest(summary.items, summary.conflicts, summary.legacy_files, summary.legacy_folders);
  return out;
}

Value write_change_kind_field(ChangeKind kind) { return kind == ChangeKind::install ? "install" : "remove"; }

Value write_change_item_value(const ChangeItemV1& item) {
  Value out = Value::object();
  out["kind"] = write_change_kind_field(item.kind);
  out["packageId"] = item.package_id;
  // An absent version or reason is written as null instead of being left out, so every item has
  // the same four keys.
  out["version"] = item.version ? Value(*item.version) : Value(nullptr);
  out["reason"] = item.reason ? Value(*item.reason) : Value(nullptr);
  return out;
}

Value write_change_items_value(const std::vector<ChangeItemV1>& items) {
  Value out = Value::array();
  for (const ChangeItemV1& item : items) out.push_back(write_change_item_value(item));
  return out;
}

Value write_text_list_value(const std::vector<std::string>& texts) {
  Value out = Value::array();
  for (const std::string& t : texts) out.push_back(t);
  return out;
}

std::pair<std::string, std::string> unresolved_package_entry(std::string package_id) {
  return {std::move(package_id), "qor.vpm.no_matching_package"};
}

}  // namespace qor::pm::vpm
