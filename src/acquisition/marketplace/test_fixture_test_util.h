#pragma once
// Reads a fixture page of tests/fixtures/marketplace.

#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace qor::acquisition::testing {

inline std::string fixture(std::string_view name) {
  return test_support::read_fixture("marketplace/" + std::string(name));
}

}  // namespace qor::acquisition::testing
