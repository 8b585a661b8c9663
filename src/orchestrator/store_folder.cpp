/*
 * Reaches a store's folder in two steps, first the tree's root and then the relative names below
 * it; both opening calls take this route and differ in whether missing folders are made. A folder
 * without a tree fails before either step, with ENOENT.
 */
#include "orchestrator/store_folder.h"

#include <cerrno>

namespace qor::orchestrator {

namespace {

support::BeneathError no_store(const std::filesystem::path& path) {
  return support::BeneathError{ENOENT, "open store folder " + path.string() + ": no store folder was given"};
}

}  // namespace

StoreFolder::StoreFolder(support::RootName tree, std::string relative)
    : tree_(std::move(tree)), relative_(std::move(relative)) {}

StoreFolder StoreFolder::inner(std::string_view name) const {
  StoreFolder folder = *this;
  // The slash goes only between names: `records` and `in-flight` give `records/in-flight`, while
  // an empty start gives plain `in-flight`. A leading slash would make the path absolute.
  if (!folder.relative_.empty()) folder.relative_ += '/';
  folder.relative_ += name;
  return folder;
}

std::filesystem::path StoreFolder::path() const {
  if (!tree_) return std::filesystem::path(relative_);
  return relative_.empty() ? tree_->path() : tree_->path() / relative_;
}

std::expected<support::BeneathDir, support::BeneathError> StoreFolder::open() const {
  if (!tree_) return std::unexpected(no_store(path()));
  auto tree = support::BeneathDir::open_root(*tree_);
  if (!tree) return tree;
  return tree->open_folder(relative_);
}

std::expected<support::BeneathDir, support::BeneathError> StoreFolder::open_or_make() const {
  if (!tree_) return std::unexpected(no_store(path()));
  auto tree = support::open_or_make_root(*tree_);
  if (!tree) return tree;
  return tree->make_folders(relative_);
}

}  // namespace qor::orchestrator
