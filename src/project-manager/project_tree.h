#pragma once
// Walking and copying the folder tree of a Unity project: the measured scope
// of an import copy, the copy itself, and the copy of a project template.
//
// The walks read directory entries with one lstat each and never follow a
// link while measuring. The import walks skip the six working folders of
// the editor and of this system by exact name at every depth; the template
// copy skips nothing by name but leaves links out. Each function runs on the
// calling thread, takes no lock, and stops at the first error with a text
// "<operation> <path>: <system text>"; what was copied before stays.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qor::pm {

// The names an import copy leaves out, in their fixed order ("Library",
// "Temp", "Logs", "obj", "Builds", ".qor").
inline constexpr std::string_view IMPORT_EXCLUDED_ENTRIES[] = {"Library", "Temp", "Logs", "obj", "Builds", ".qor"};

// True when `name` is one of the six, compared byte for byte.
bool is_excluded_import_entry(std::string_view name);

// The bytes an import copy of `folder` would copy: every entry that is not a
// folder (a file, a link, anything else) counts with its lstat size; folders
// that are not links are walked. `top_levels` receives the counted
// top-level names in listing order, each as text (ill-formed UTF-8 replaced
// by U+FFFD).
std::expected<std::uint64_t, std::string> measure_copy_scope(const std::filesystem::path& folder,
                                                             std::vector<std::string>& top_levels);

// Copies `source` into `target` (created with its parents), skipping the
// excluded names at every depth. Folders are recreated; every other entry is
// copied by content, a link through to what it points at. Returns the bytes
// the file copies wrote; `top_levels` receives the copied top-level names in
// listing order.
std::expected<std::uint64_t, std::string> copy_project_tree(const std::filesystem::path& source,
                                                            const std::filesystem::path& target,
                                                            std::vector<std::string>& top_levels);

// Copies the template folder `source` into `target` (created with its
// parents): folders recreated, files copied by content, links left out.
// Nothing is skipped by name.
std::expected<void, std::string> copy_template_tree(const std::filesystem::path& source,
                                                    const std::filesystem::path& target);

}  // namespace qor::pm
