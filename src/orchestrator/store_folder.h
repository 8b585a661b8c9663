#pragma once
// Where a store of one-file documents keeps its files: a folder below the
// root of a tree we act in (the data folder), named by its path below that
// root ("records", "production/plans"). It is never opened as a root of its
// own: every use opens the tree at its root and resolves the folder's names
// below it without following a link, so a link planted at `records` (or at
// any folder on the way) is refused with ELOOP rather than written through.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"

namespace qor::orchestrator {

class StoreFolder {
 public:
  // A store that was given no place: it holds nothing and takes no write
  // (every open fails with ENOENT).
  StoreFolder() = default;
  // The folder `relative` ("/"-separated, no "." or ".." names) below the
  // tree named `tree`.
  StoreFolder(support::RootName tree, std::string relative);

  // The folder `name` ("/"-separated) inside this one.
  StoreFolder inner(std::string_view name) const;

  // The whole path, for messages and for what callers are told; never opened.
  std::filesystem::path path() const;
  const std::string& relative() const { return relative_; }

  // The folder as it stands: the tree opened at its root, then each name
  // below resolved without following a link (ENOENT when one is missing,
  // ENOTDIR when one is no folder, ELOOP for a link).
  std::expected<support::BeneathDir, support::BeneathError> open() const;
  // As open, creating the tree's root (and its parents) and every missing
  // folder below it first.
  std::expected<support::BeneathDir, support::BeneathError> open_or_make() const;

 private:
  std::optional<support::RootName> tree_;
  std::string relative_;
};

}  // namespace qor::orchestrator
