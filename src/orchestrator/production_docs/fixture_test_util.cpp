/*
 * Loads production document fixtures and parses JSON for tests, turning bad text into a test
 * failure at the point of parsing.
 */
#include "orchestrator/production_docs/fixture_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::testing {

std::string fixture_text(std::string_view name) {
  return test_support::read_fixture("production-docs/" + std::string(name));
}

codec::Value fixture_value(std::string_view name) { return json(fixture_text(name)); }

codec::Value json(std::string_view text) {
  auto v = support::json::parse(text);
  // The failure is recorded without stopping the test, which goes on with a null value, so further
  // failures may follow from this one.
  if (!v) {
    ADD_FAILURE() << "bad test JSON: " << v.error().message << "\n" << text;
    return codec::Value();
  }
  return *std::move(v);
}

std::string message_for(const std::string& actual, std::string_view expected) {
  if (expected.find(" at line ") != std::string_view::npos) return actual;
  const auto at = actual.rfind(" at line ");
  return at == std::string::npos ? actual : actual.substr(0, at);
}

}  // namespace qor::orchestrator::testing
