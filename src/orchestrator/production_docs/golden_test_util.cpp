#include "orchestrator/production_docs/golden_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qor::orchestrator::golden {

std::string fixture(std::string_view name) {
  const std::string path = std::string(QOR_SOURCE_DIR) + "/tests/fixtures/production-docs/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read fixture " << path;
    return {};
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qor::orchestrator::golden
