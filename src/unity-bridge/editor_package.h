#pragma once
// The Unity editor package the provider writes into the projects it drives,
// carried as text inside the program (embedded from unity-package/, in the
// order unity-package/tables.list gives), and its installation into a
// staging project.
//
// The package is `com.nw-d.qor`: the core table (manifest, assembly
// definition, the bridge scripts and their .meta files with fixed GUIDs).
// Staging projects, which have no Modular Avatar package, also get a stub of
// the Modular Avatar core types so that the core compiles there; work
// projects get both tables and no stub.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "support/fs/beneath_root.h"
#include "unity-bridge/io_error.h"

namespace qor::bridge {

// The package's folder name under a project's Packages folder.
inline constexpr std::string_view EDITOR_PACKAGE_NAME = "com.nw-d.qor";
// The Modular Avatar core package and assembly name, as that project
// publishes it: the stub's folder and assembly name.
inline constexpr std::string_view MODULAR_AVATAR_CORE_PACKAGE = "nadena.dev.modular-avatar.core";

// One file of a table: its name relative to the package folder ("/" between
// folders) and its whole text. Both live as long as the program.
struct EditorPackageFile {
  std::string_view name;
  std::string_view text;
};

// The core table, 18 entries in their fixed order.
const std::vector<EditorPackageFile>& core_editor_package_files();
// The production table, 13 entries in their fixed order: the production
// scripts under Editor/Wyk/ and their .meta files, written into work
// projects after the core.
const std::vector<EditorPackageFile>& production_editor_package_files();
// The Modular Avatar stub: package.json, the assembly definition and
// StubComponents.cs, in that order.
const std::vector<EditorPackageFile>& modular_avatar_stub_files();

// Writes the core table into <packages>/com.nw-d.qor/ and the stub into
// <packages>/<MODULAR_AVATAR_CORE_PACKAGE>/, in table order, each file
// replacing one of its name and each write creating its missing parent
// folders. Files of other names are left in place. Fails with the first
// folder creation or write that fails; what was written before it stays.
// Every name below `packages` is resolved without following links.
std::expected<void, IoError> install_core_editor_package(const support::BeneathDir& packages);

// Brings <project_root>/Packages/com.nw-d.qor/ up to the core table followed
// by the production table (no stub: work projects get Modular Avatar from
// their VPM packages). A file whose bytes already equal its text is not
// touched (its modification time stays); a missing, unreadable or different
// one is replaced whole through a temporary sibling (a link in its place is
// replaced, never followed), its missing parent folders created first. Files
// of other names stay. Fails with the first folder creation or write that
// fails; what was written before it stays. Everything is reached below the
// open `project`, no name on the way followed as a link.
std::expected<void, IoError> install_editor_package(const support::BeneathDir& project);

}  // namespace qor::bridge
