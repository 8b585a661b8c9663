/*
 * Pins both plan digests by comparing them with the SHA-256 of compact JSON texts written out by
 * hand. A change in member order, number format or string escaping therefore shows up as a
 * different hash. One literal hash is pinned as well, so the expectations do not all rest on the
 * helper that hashes those texts.
 */
#include "provider-host/routes/production/plan_hash.h"

#include <gtest/gtest.h>

#include "support/digest.h"

namespace qor::host::plan_hash_test {
namespace {

namespace json = support::json;

// A text that does not parse fails the test here and yields a default value, so the caller never
// dereferences an empty result.
json::Value read(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

std::string hash_of_text(std::string_view text) { return support::sha256_prefixed(text); }

TEST(PlanHash, LeavesOutStatusThenPlanHashMovingTheLastMember) {
  EXPECT_EQ(compute_plan_hash(read(R"({"a":1,"status":"x","b":2,"c":3,"planHash":"y"})")),
            "sha256:94bb9988dabc7b798d3aac8642e680ca4c8f0c9ee436740bc84565b362ac7bfa");
  EXPECT_EQ(compute_plan_hash(read(R"({"a":1,"status":"x","b":2,"c":3,"planHash":"y"})")),
            hash_of_text(R"({"a":1,"c":3,"b":2})"));
  EXPECT_EQ(compute_plan_hash(read(R"({"status":"draft"})")), hash_of_text("{}"));
  // Arrays and nested objects are hashed as they stand.
  EXPECT_EQ(compute_plan_hash(read(R"([{"status":1}])")), hash_of_text(R"([{"status":1}])"));
  // The names status and planHash count at the top level only; one level down they are hashed like
  // other members.
  EXPECT_EQ(compute_plan_hash(read(R"({"x":{"status":1,"planHash":2}})")),
            hash_of_text(R"({"x":{"status":1,"planHash":2}})"));
  // Approval changes only the status: the hash stays.
  EXPECT_EQ(compute_plan_hash(read(R"({"a":"/\u007f","status":"draft","planHash":"h"})")),
            compute_plan_hash(read(R"({"a":"/\u007f","status":"approved","planHash":"h"})")));
}

TEST(PlanHash, WritesNumbersAndStringsInTheHashedForm) {
  struct Case {
    const char* stored;
    const char* hashed;
  };
  // The pairs sit on the borders of the number format: 1e15 is spelled out while 1e16 keeps its
  // exponent, and 0.00001 stays decimal while 0.000001 becomes 1e-6. The largest unsigned 64-bit
  // value stays whole; one more becomes a floating-point number.
  const Case cases[] = {
      {"100.0", "100.0"},
      {"1e15", "1000000000000000.0"},
      {"12.5", "12.5"},
      {"0.5", "0.5"},
      {"0.00001", "0.00001"},
      {"1e16", "1e16"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"125e15", "1.25e17"},
      {"0", "0"},
      {"0.0", "0.0"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {R"("\"\\\b\f\n\r\t\u0001/\u007f\u00e9")", "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001/\x7f\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compute_plan_hash(read(std::string(R"({"n":)") + c.stored + "}")),
              hash_of_text(std::string(R"({"n":)") + c.hashed + "}"))
        << c.stored;
  }
}

TEST(PlanHash, LocalResolutionDigestCollectsJobInputsAndTheTargetSource) {
  EXPECT_EQ(local_resolution_digest(read(R"({"jobs":[{"inputs":{"a":1}},{"kind":"x"}],"target":{"resolvedSource":"s"}})")),
            hash_of_text(R"({"jobs":[{"a":1},null],"target":"s"})"));
  // Members of the wrong type count as absent: an object for jobs gives an empty list, a number
  // for target gives null.
  EXPECT_EQ(local_resolution_digest(read(R"({"jobs":{},"target":1})")), hash_of_text(R"({"jobs":[],"target":null})"));
}

}  // namespace
}  // namespace qor::host::plan_hash_test
