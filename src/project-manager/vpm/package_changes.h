#pragma once
// Pending changes of a project's packages, as the planner makes them and the
// installer carries them out, and what a preview shows of them: the summary
// (items sorted by package id, conflicts, legacy files and folders) and its
// digest, 16 lowercase hex digits of FNV-1a 64 over the compact JSON object
// {"items","conflicts","legacyFiles","legacyFolders"}.
//
// Pure values and functions; nothing here touches the disk.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "project-manager/vpm/package_collection.h"
#include "project-manager/vpm/package_records.h"
#include "project-manager/vpm/vpm_project.h"
#include "support/json/json.h"

namespace qor::pm::vpm {

// Why a package leaves the project, in this order.
enum class RemovalReason { requested, legacy, unused };

// "Requested", "Legacy" or "Unused".
std::string_view removal_reason_word(RemovalReason reason);

// One package to put into Packages/<id>: an archive from a repository or a
// copy of a local package folder.
struct PackageInstall {
  std::optional<PackageVersion> package;  // none: the change carries no package version
  std::string source;                     // the repository's id (else its address or name), or "local"
  std::string local_stored;  // a local package: the settings' entry as stored (for messages); else empty
  std::optional<support::SettingsText> local_folder;  // a local package of the user's: the settings' entry
  std::shared_ptr<const OurPackageFolder> local_ours;  // a local package of ours: reopened as first opened
  std::shared_ptr<const support::BeneathDir> local_tree;  // a local folder of ours held open; copied from it, not by path
};

using PackageChange = std::variant<PackageInstall, RemovalReason>;

struct PendingChanges {
  std::map<std::string, PackageChange> changes;                  // by package id
  std::map<std::string, std::vector<std::string>> conflicts;     // package id -> the dependents whose range excludes it
  std::vector<std::string> legacy_files;                         // project-relative, "/" separated
  std::vector<std::string> legacy_folders;                       // project-relative, "/" separated
  VpmManifest manifest;                                          // the project's manifest after the change
};

// The preview's lists.
struct ChangeSummary {
  std::vector<ChangeItemV1> items;
  std::vector<std::string> conflicts;
  std::vector<std::string> legacy_files;
  std::vector<std::string> legacy_folders;
};

// Items from the change map sorted by package id (stable, by bytes);
// conflicts, legacy files and legacy folders each sorted by bytes.
ChangeSummary summarize_pending_changes(const PendingChanges& pending);

// The digest text of the four lists (see above).
std::string preview_digest(const std::vector<ChangeItemV1>& items, const std::vector<std::string>& conflicts,
                           const std::vector<std::string>& legacy_files, const std::vector<std::string>& legacy_folders);

// The whole preview: summary, destructive (conflicts or legacy lists not
// empty) and digest.
ChangePreviewV1 change_preview(const ChangeSummary& summary);

// The JSON value writers: the "kind" text, one item as {kind, packageId,
// version, reason} with null for an absent value, an array of items, an
// array of texts.
support::json::Value write_change_kind_field(ChangeKind kind);
support::json::Value write_change_item_value(const ChangeItemV1& item);
support::json::Value write_change_items_value(const std::vector<ChangeItemV1>& items);
support::json::Value write_text_list_value(const std::vector<std::string>& texts);

// (package id, "qor.vpm.no_matching_package") for a package a resolution
// leaves unresolved.
std::pair<std::string, std::string> unresolved_package_entry(std::string package_id);

}  // namespace qor::pm::vpm
