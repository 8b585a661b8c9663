#pragma once
// Planning a project import copy: a registered VPM project, a parent folder
// and a new name in; the plan the user confirms (scope, byte count and a
// digest of both) or the first refusal out. Planning only reads: it creates,
// changes and locks nothing, runs on the caller's thread and starts no
// thread. The execution (import_copy_execute.h) plans again before copying.
//
// Also the project name rule, which project creation from templates applies
// too.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project-manager/import_copy_records.h"
#include "support/fs/root_name.h"

namespace qor::pm {

struct ImportCopyRequest {
  support::RootName source;         // the registered project, as the user named it
  support::RootName target_parent;  // the folder to hold the copy, as the user named it
  std::string target_project_name;      // the copy's folder name and productName
  std::vector<std::string> vcc_settings;    // Creator Companion settings candidates, in order
  std::vector<std::string> alcom_settings;  // ALCOM settings candidates, in order
};

// The space the calling user may still use in the file system of a folder.
class FreeSpaceProbe {
 public:
  virtual ~FreeSpaceProbe() = default;
  // Available bytes, or nothing when the folder cannot be queried.
  virtual std::optional<std::uint64_t> available_bytes(const support::RootName& folder) const = 0;
};

// statvfs: f_bavail blocks of f_frsize bytes. Lives for the whole program.
const FreeSpaceProbe& system_free_space();

// The headroom a copy must leave free beyond its measured size (64 MiB).
inline constexpr std::uint64_t IMPORT_HEADROOM_BYTES = 67'108'864;

// True when `name` may name a project: no white space at either end and not
// empty, not "." or "..", not starting with "-", and none of " * / : < > ? \ |.
bool is_valid_project_name(std::string_view name);

// The rule as an import-copy refusal: source_invalid with "target project
// name is not a valid project name: " and the name quoted.
std::expected<void, ImportRejected> check_import_target_name(std::string_view name);

// The six excluded names sorted by bytes.
std::vector<std::string> excluded_import_entries();

// The target folder: parent joined with name.
std::filesystem::path import_target_path(const ImportCopyRequest& request);

// The comparison form of `path`: resolved (for a path that does not exist,
// its nearest existing ancestor resolved and the rest appended), a leading
// verbatim prefix dropped and a lower-case drive letter raised.
std::string normalize_project_path(const std::string& path);

// True when `inner`'s components begin with all of `outer`'s (equal paths
// included); both in comparison form, components compared case-sensitively.
bool path_starts_with(std::string_view inner, std::string_view outer);

// Which managers list `source` (vcc_registered first, each at most once);
// unreadable settings contribute nothing.
std::vector<ProjectAssociation> find_project_associations(const std::string& source,
                                                          const std::vector<std::string>& vcc_settings,
                                                          const std::vector<std::string>& alcom_settings);

// FNV-1a of the compact JSON {sourcePath, targetPath, targetProjectName,
// estimatedBytes, excludedEntries (fixed order)} as 16 lowercase hex digits.
std::string import_plan_digest(std::string_view source_path, std::string_view target_path,
                               std::string_view target_project_name, std::uint64_t estimated_bytes);

// The plan of `request`, or its first refusal, checked in this order: name,
// registration, manifest files, target present, target inside source, copy
// scope, free space (estimate + 64 MiB must be available).
std::expected<ImportPlanV01, ImportRejected> plan_import_copy(const ImportCopyRequest& request,
                                                              const FreeSpaceProbe& free_space = system_free_space());

}  // namespace qor::pm
