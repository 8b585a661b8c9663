/*
 * Runs a table of texts through the validator and compares each result with the expected flag,
 * printing the quoted text on a mismatch.
 */
#include "orchestrator/production_docs/lighting_value.h"

#include <gtest/gtest.h>

#include <string>

namespace qor::orchestrator::lighting_value_test {
namespace {

TEST(LightingValue, GrammarByTable) {
  // The last four rows pin the 64-byte limit: "0." plus 62 fives is 64 bytes and passes, while 63
  // fives make 65 and fail, so every byte counts, not just a digit run.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"0", true},
      {"1", true},
      {"-0", true},
      {"0.050", true},
      {"-0.5e-3", true},
      {"12.5E+7", true},
      {"1e5", true},
      {"10", true},
      {"", false},
      {"1.", false},
      {"+1", false},
      {"01", false},
      {".5", false},
      {"-", false},
      {"1e", false},
      {"1e+", false},
      {" 1", false},
      {"1 ", false},
      {"0x1", false},
      {"1.5.2", false},
      {"--1", false},
      {"-.5", false},
      {"NaN", false},
      {"1,5", false},
      {"00.5", false},
      {std::string(64, '1'), true},
      {std::string(65, '1'), false},
      {"0." + std::string(62, '5'), true},
      {"0." + std::string(63, '5'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_lighting_value(c.text), c.valid) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace qor::orchestrator
