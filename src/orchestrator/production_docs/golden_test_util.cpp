/*
 * Reads golden fixtures as raw text, without parsing, so that tests can compare a writer's output
 * byte for byte.
 */
#include "orchestrator/production_docs/golden_test_util.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qor::orchestrator::golden {

std::string fixture(std::string_view name) {
  return test_support::read_fixture("production-docs/" + std::string(name));
}

}  // namespace qor::orchestrator::golden
