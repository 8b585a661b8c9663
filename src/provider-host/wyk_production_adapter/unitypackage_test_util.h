#pragma once
// Small .unitypackage files for the source import tests: one folder per
// asset named by its GUID with `pathname`, `asset.meta` and (unless the
// asset is a folder) `asset`, as a gzip-compressed tar archive.

#include <optional>
#include <string>
#include <vector>

namespace qor::host::testing {

struct PackageAsset {
  std::string guid;                    // the folder name
  std::string pathname;                // the pathname record, as written
  std::optional<std::string> content;  // the asset file; none for a folder asset
  std::optional<std::string> meta;     // the asset.meta text; none: "fileFormatVersion: 2\nguid: <guid>\n"
};

// 32 lowercase hexadecimal digits made from `n` (distinct for distinct n).
std::string test_guid(unsigned n);

// The bytes of a package holding `assets` in order, plus loose `extra`
// entries (name, content; a name ending in "/" is a folder).
std::string unitypackage_bytes(const std::vector<PackageAsset>& assets,
                               const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace qor::host::testing
