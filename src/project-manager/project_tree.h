#pragma once
// Walking and copying the folder tree of a Unity project: the measured scope
// of an import copy, the copy itself, and the copy of a project template.
//
// The walks open each source folder once, below the source folder opened as
// it stands, read its entries with one fstatat each and never follow a link
// into a folder. The import walks skip the six working folders of
// the editor and of this system by exact name at every depth; the template
// copy skips nothing by name but leaves links out. Each function runs on the
// calling thread, takes no lock, and stops at the first error with a text
// "<operation> <path>: <system text>"; what was copied before stays.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fs/beneath_root.h"

namespace qor::pm {

// The names an import copy leaves out, in their fixed order ("Library",
// "Temp", "Logs", "obj", "Builds", ".qor").
inline constexpr std::string_view IMPORT_EXCLUDED_ENTRIES[] = {"Library", "Temp", "Logs", "obj", "Builds", ".qor"};

// True when `name` is one of the six, compared byte for byte.
bool is_excluded_import_entry(std::string_view name);

// The source of a copy, the folder `source` names opened as it stands (its
// own path followed, as the user gave it); what lies below it is reached
// through descriptors. The error is "list folder <source>: <strerror>".
std::expected<support::BeneathDir, std::string> open_copy_source(const support::RootName& source);

// The bytes an import copy of the open `folder` would copy: every entry that is not a
// folder (a file, a link, anything else) counts with its lstat size; folders
// that are not links are walked. `top_levels` receives the counted
// top-level names in listing order, each as text (ill-formed UTF-8 replaced
// by U+FFFD).
std::expected<std::uint64_t, std::string> measure_copy_scope(const support::BeneathDir& folder,
                                                             std::vector<std::string>& top_levels);

// Asked before each entry and between chunks of a file; true stops a copy.
using TreeCopyStop = std::function<bool()>;

// The bytes a copy wrote, or none when its stop poll asked it to stop.
using TreeCopied = std::expected<std::optional<std::uint64_t>, std::string>;

// Copies the open folder `source` into the open folder `target` (a new
// project the caller made and locked, so the copy lands where the caller's
// other steps act, whatever is put at the target's path meanwhile); every
// name below either is resolved beneath it, never through a link, the
// excluded names skipped at every depth. Names are taken as bytes, so
// names that are no UTF-8 stay apart. Folders are recreated; every other
// entry is copied by content, a link through to what it points at; it must
// lead to a regular file (a FIFO, a socket or a device is an error, never
// read). Each file is created anew, so nothing another writer left in the
// target is written through. Returns the bytes the file copies wrote, or
// none when `stop` answered true; `top_levels` receives the copied
// top-level names in listing order, as text (ill-formed UTF-8 replaced by
// U+FFFD). What was copied before an error or a stop stays.
TreeCopied copy_project_tree(const support::BeneathDir& source, const support::BeneathDir& target,
                             std::vector<std::string>& top_levels, const TreeCopyStop& stop = {});

// Copies the open template folder `source` into the open folder `target`
// (a new project the caller made; names resolved beneath both as above):
// folders recreated, regular files copied by content under their names as
// bytes, links left out, any other entry an error. Nothing is skipped by
// name.
std::expected<void, std::string> copy_template_tree(const support::BeneathDir& source,
                                                    const support::BeneathDir& target);

}  // namespace qor::pm
