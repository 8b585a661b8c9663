#pragma once
// File-system reads shared by the manager observations (snapshot, project
// inspection, manager applications): metadata tests that follow links,
// folder listings in name order, and paths as display text.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/json.h"

namespace qor::pm {

// The opening keys of the manager reports: schemaVersion = `schema`,
// capturedAt, productionTarget "2022.3.22f1" and migrationSources
// ["2019.4.31f1", "2022.3.6f1"], in this order.
support::json::Value manager_report_head(std::string_view schema, const std::string& captured_at);

// The path's text with ill-formed UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// stat() (links followed) succeeds and names a folder / a regular file.
bool is_folder(const std::filesystem::path& path);
bool is_regular(const std::filesystem::path& path);

// Whether a failed read's errno means "not there" (the path or a parent is
// missing, or a parent is no folder).
bool is_not_found_error(int error);

// The entry names of `folder` ("." and ".." left out) in byte order, the
// order the Windows file systems list in; or the errno of the failed listing.
std::expected<std::vector<std::string>, int> list_folder_names(const std::string& folder);

}  // namespace qor::pm
