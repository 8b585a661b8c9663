/*
 * Runs validate_identifier over a table of accepted and refused texts, checks the error a refusal
 * carries, and shows that 300 characters still pass.
 */
#include "orchestrator/identifier.h"

#include <gtest/gtest.h>

namespace qor::orchestrator::identifier_test {
namespace {

TEST(Identifier, Rule) {
  // The explicit length 3 keeps the NUL byte in "x\0y"; built from the pointer alone the view
  // would be "x", which is valid.
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"run-01_A", true},
      {"Z", true},
      {"0123456789-_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {std::string_view("x\0y", 3), false},
      {"", false},
      {"a b", false},
      {"a.b", false},
      {"a/b", false},
      {"a\\b", false},
      {"é", false},
      {"run-01_A\n", false},
  };
  for (const auto& c : cases) {
    const auto r = validate_identifier(c.text);
    EXPECT_EQ(r.has_value(), c.valid) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().kind, IoErrorKind::invalid_input);
      EXPECT_EQ(r.error().message, "invalid identifier");
    }
  }
}

TEST(Identifier, NoLengthLimit) { EXPECT_TRUE(validate_identifier(std::string(300, 'a'))); }

}  // namespace
}  // namespace qor::orchestrator
