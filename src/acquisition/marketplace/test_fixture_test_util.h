#pragma once
// Reads a fixture page of tests/fixtures/marketplace.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace qor::acquisition::testing {

inline std::string fixture(std::string_view name) {
  std::ifstream in(std::string(QOR_SOURCE_DIR) + "/tests/fixtures/marketplace/" + std::string(name),
                   std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qor::acquisition::testing
