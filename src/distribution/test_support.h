#pragma once
// Test-only helpers (included by the tests only): a fresh folder per test
// and small file writers.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include "tests/support/temp_dir.h"

namespace qor::dist::testing {

using TempDir = test_support::TempDir;
using test_support::read_file;
using test_support::write_file;

}  // namespace qor::dist::testing
