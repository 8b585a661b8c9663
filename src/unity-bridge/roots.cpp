/*
 * Takes a root's parent from its text, trimming the tail first because parent_path of "/a/b/" is
 * "/a/b".
 */
#include "unity-bridge/roots.h"

#include <filesystem>

#include "support/path_rules.h"

namespace qor::bridge {

support::RootName root_holding_named_root(const support::RootName& root) {
  return support::RootName::named(support::without_trailing_dots(root.path()).parent_path());
}

}  // namespace qor::bridge
