#pragma once
// How the system touches a material file's lilToon brightness limits: the
// two property lines are found, read and rewritten as bytes (CR, indentation
// and trailing blanks kept), material paths are checked and resolved inside
// the work project, and reviewed entries are written and verified.
//
// A property line of key K is a line (split at LF, a final CR outside its
// content) whose content, after leading spaces and tabs, begins with
// "- K:"; its value is the rest without surrounding spaces and tabs. A file
// carries a value only when exactly one property line of the key exists.
//
// Everything here runs on the caller's thread and keeps no state. Failures
// are production errors (errors.h) with the sentences given per function.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/lighting_and_revisions.h"
#include "orchestrator/task_contract.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"

namespace qor::orchestrator {

inline constexpr std::string_view LIGHT_MIN_KEY = "_LightMinLimit";
inline constexpr std::string_view LIGHT_MAX_KEY = "_LightMaxLimit";
inline constexpr std::string_view LILTOON_MARKER = "_lilToonVersion";

// Material files larger than this are refused as unreadable.
inline constexpr std::size_t MAX_MATERIAL_FILE_BYTES = 64u * 1024 * 1024;

// The value `key` carries in `bytes`: the text of its only property line
// (possibly empty; invalid UTF-8 becomes U+FFFD), or none with zero or
// several property lines.
std::optional<std::string> read_lighting_value(std::string_view bytes, std::string_view key);

// The same reader under the name the material work uses.
inline std::optional<std::string> read_mat_property(std::string_view bytes, std::string_view key) {
  return read_lighting_value(bytes, key);
}

// True when `bytes` is a lilToon material (holds "_lilToonVersion").
bool is_liltoon_material(std::string_view bytes);

// A material path relative to the project root: 7 to 4096 bytes, "Assets/"
// first, ".mat" last in any ASCII case, none of <>"*:?\| nor control
// characters (C0, DEL, C1), no empty, "." or ".." segment and no segment
// ending in "." or a space.
bool is_valid_material_path(std::string_view path);

// True when both texts parse as doubles (optional sign, digits with an
// optional point and fraction, optional exponent, or inf/infinity/nan in any
// case; the whole text) and are equal, or when either does not parse and the
// bytes are equal. NaN is never the same as a number.
bool is_same_limit(std::string_view a, std::string_view b);

// The line's work project `project_root`, opened below the data folder for
// the material work; project_missing with the OS text when it cannot be (a
// link at `projects` or in the project's place: ELOOP's text).
std::expected<support::BeneathDir, AppErrorV1> open_material_project(const support::RootName& data_folder,
                                                                     std::string_view project_root);

// The material file of `material` in the open work project `project`, as a
// path relative to it. Every name is taken below the project without
// following a link. Errors: result_invalid "A material path leaves the work
// project: {material}" for a text that is absolute, climbs with ".." or names
// the project itself; material_unreadable "{material}: {error}" when the file
// is missing, cannot be examined, or a link stands on the way or at the file
// (ELOOP's text).
std::expected<std::string, AppErrorV1> resolve_material_file(const support::BeneathDir& project,
                                                             std::string_view material);

// `bytes` with the value of the one property line of `key` replaced by
// `new_value`; every other byte kept. Errors: material_changed when a
// property line holds another value than `expected_value`; material_invalid
// "A material must carry exactly one {key} line; found {count}.".
std::expected<std::string, AppErrorV1> replace_mat_property(std::string_view bytes, std::string_view key,
                                                            std::string_view expected_value,
                                                            std::string_view new_value);

// Writes each entry's proposed limits where they differ from its current
// ones (by is_same_limit), in list order; a file whose bytes do not change is
// not written. A file is replaced whole by an atomic rename of a fresh
// temporary file (never a fixed name a user file may hold). The file is read
// and replaced as a name below the open project, taken without following
// links, so a link on the way fails (material_unreadable or
// material_unwritable with ELOOP's text) and never carries the write out of
// the project. The first error
// stops the walk; earlier files stay written. Errors: those of
// resolve_material_file and replace_mat_property, material_unreadable,
// material_unwritable "{material}: {error}".
std::expected<void, AppErrorV1> write_lighting_limits(const support::BeneathDir& project,
                                                      const std::vector<LightingEntry>& entries);

// Checks that every entry's file carries its proposed limits (by
// is_same_limit). Errors: those of resolve_material_file,
// material_unreadable, lighting_unverified "{material} does not hold the
// reviewed lighting limits.".
std::expected<void, AppErrorV1> verify_lighting_limits(const support::BeneathDir& project,
                                                       const std::vector<LightingEntry>& entries);

// The whole material file `relative` (as resolve_material_file gave it) of
// the open project, or material_unreadable "{material}: {error}". Links are
// not followed and only regular files are read.
std::expected<std::string, AppErrorV1> read_material_bytes(const support::BeneathDir& project,
                                                           std::string_view relative, std::string_view material);

}  // namespace qor::orchestrator
