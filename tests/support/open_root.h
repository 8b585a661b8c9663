#pragma once
// Tests that work below a folder they made open it as the product opens a
// root it was given.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"

namespace qor::test_support {

// `folder` opened as a root; the test fails, and stops, when it cannot be.
inline support::BeneathDir opened_root(const std::filesystem::path& folder) {
  auto dir = support::BeneathDir::open_root(support::RootName::named(folder));
  if (!dir) {
    ADD_FAILURE() << folder << ": " << dir.error().message;
    std::abort();
  }
  return std::move(*dir);
}

}  // namespace qor::test_support
