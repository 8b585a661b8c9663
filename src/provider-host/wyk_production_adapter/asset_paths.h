#pragma once
// Project asset paths as the adapter accepts them, and the check that the
// paths an import would create can live together in a Windows work project
// (letter case folded for ASCII only, no file where a folder must go).
// Pure functions over texts; nothing touches the disk.

#include <expected>
#include <string_view>
#include <vector>
#include <string>

#include "orchestrator/task_contract.h"

namespace qor::host {

// True exactly when `path` (project-relative, "/" separators) has more than
// 6 bytes and begins with "Assets/", holds none of < > " * : ? \ |, no
// control character (U+0000 to U+001F, U+007F to U+009F), and no segment
// that is empty, "." or "..", or ends with "." or a space.
bool is_safe_asset_path(std::string_view path);

// Success, or asset_conflict: "Package paths collide on Windows: <path>"
// (the later of two paths equal but for ASCII letter case, in byte order,
// its case kept), or "An asset file conflicts with a directory: <folder>"
// (a lower-cased path that is also an ancestor of another). Duplicates are
// no collision.
std::expected<void, orchestrator::AppErrorV1> check_windows_path_collisions(const std::vector<std::string>& paths);

}  // namespace qor::host
