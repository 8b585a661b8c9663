#pragma once
// Test-only: a scratch path as a test names it, for the calls that take a
// root name (a project, a data folder, a parent folder) or the user's VPM
// home. Tests name their scratch folders directly.

#include <filesystem>
#include <utility>

#include "project-manager/vpm/vpm_files.h"
#include "support/fs/root_name.h"

namespace qor::pm {

// A scratch path as a test names it: a path still, and also the root name
// (a project, a parent folder) or the user's VPM home it names.
class Named : public std::filesystem::path {
 public:
  Named(std::filesystem::path path) : std::filesystem::path(std::move(path)) {}  // NOLINT(google-explicit-constructor)
  operator support::RootName() const { return support::RootName::named(*this); }  // NOLINT(google-explicit-constructor)
  operator vpm::VpmHome() const { return vpm::VpmHome(support::RootName::named(*this)); }  // NOLINT(google-explicit-constructor)
};
inline Named named(std::filesystem::path path) { return Named(std::move(path)); }

}  // namespace qor::pm
