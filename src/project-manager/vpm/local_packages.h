#pragma once
// Local package folders: folders on this computer that each hold one VPM
// package with its `package.json`, listed in the settings' package folders
// and offered next to the repository packages.

#include <expected>
#include <string>
#include <string_view>

#include "project-manager/vpm/vpm_backend.h"
#include "project-manager/vpm/vpm_settings.h"

namespace qor::pm::vpm {

// A valid package manifest is a JSON object with a non-empty text `name`
// and a SemVer `version`; a text that is empty or holds only blanks and NUL
// bytes is not. The error says what is wrong.
std::expected<void, std::string> check_local_package_manifest(std::string_view text);

enum class AddLocalPackage { added, already_present, not_absolute, not_a_package };

// Adds `folder` to the settings' package folders: not_absolute for a
// relative path, not_a_package when its package.json cannot be read or is
// not valid, already_present when an equal path (component by component) is
// listed.
AddLocalPackage add_local_package(VpmSettings& settings, const fs::path& folder);
// The same with `manifest`, the folder's package.json as its caller read it
// (an error: not_a_package).
AddLocalPackage add_local_package(VpmSettings& settings, const fs::path& folder,
                                  const std::expected<std::string, std::error_code>& manifest);

// Registers the folder at `path` (resolved to its canonical form) and saves
// the settings, also when it was already registered. Holds lock_vpm_home
// from load to save. Errors: qor.vpm.local_package_invalid (the system's text
// for a path that does not resolve, "package.json is missing", "package path
// is not absolute", "package.json is not a valid local VPM package") and
// qor.vpm.local_package_register_failed (loading or saving the settings).
std::expected<void, VpmError> vpm_register_local_package(const VpmBackend& backend, std::string_view path);

// Registers the package folder of ours `below` (plain names) the open root
// `root`, which the caller opened from `root_name` (the artifact folder as
// the run's request named it): the folder is opened below the root with no
// link followed, its package.json read below it the same way, and the
// settings store the path the kernel gives for the open folder (canonical
// and absolute), as vpm_register_local_package stores one. In a home of
// ours the registration's origin (root name and names below it, the
// manifest's id and version, and the device and inode of the root and the
// folder) is recorded beside the settings, so every later operation reopens
// the folder that way and only while it is the folder registered; it
// replaces the record of another folder registered with the same id and
// version (package_origins.h). The returned hold keeps the opened folder for the
// caller's operation: while it lives, loads and installs read the package
// through it; drop it when the operation ends. Errors as
// vpm_register_local_package's: qor.vpm.local_package_invalid with the
// system's text for a folder that cannot be opened (a link on the way
// included) or "package.json is missing" (a link there too);
// qor.vpm.local_package_register_failed for the settings or the origin
// record.
std::expected<HeldPackageFolders::Hold, VpmError> vpm_register_local_package_in(const VpmBackend& backend,
                                                                                const support::BeneathDir& root,
                                                                                const support::RootName& root_name,
                                                                                std::string_view below);

}  // namespace qor::pm::vpm
