/*
 * Checks decoding with a table of inputs and outcome texts, and encoding against exact bytes. The
 * error positions are part of the expected texts, so a change in where the reader reports a fault
 * fails here even when the wording stays the same.
 */
#include "unity-bridge/identity_document.h"

#include <gtest/gtest.h>

#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::identity_document_test {
namespace {

using testing::outcome;

TEST(IdentityDocument, Decoding) {
  // Columns count from 1. A missing member is reported at the closing brace of its identity:
  // `{"identities":[` takes 15 columns, so the brace of an empty identity is at 17. A null is
  // reported at its last letter (18 to 21 for the version), a repeated key at its closing quote
  // (29).
  const struct {
    const char* what;
    std::string input;
    std::string expected;
  } rows[] = {
      {"empty object", "{}", "ok"},
      {"any version text", R"({"schemaVersion":"9.9","identities":[]})", "ok"},
      {"array form", R"(["0.1",[["sha256:aa","com.nw-d.qor.local.a","A"]]])", "ok"},
      {"identity without displayName",
       R"({"identities":[{"sourceKey":"sha256:aa","packageId":"com.nw-d.qor.local.a"}]})",
       "missing field `displayName` at line 1 column 75"},
      {"identity without any member", R"({"identities":[{}]})", "missing field `sourceKey` at line 1 column 17"},
      {"null version", R"({"schemaVersion":null})", "invalid type: null, expected a string at line 1 column 21"},
      {"null identities", R"({"identities":null})", "invalid type: null, expected a sequence at line 1 column 18"},
      {"identities twice", R"({"identities":[],"identities":[]})", "duplicate field `identities` at line 1 column 29"},
      {"null member of an identity",
       R"({"identities":[{"sourceKey":null,"packageId":"p","displayName":"d"}]})",
       "invalid type: null, expected a string at line 1 column 32"},
  };
  for (const auto& row : rows) EXPECT_EQ(outcome(parse_identity_document(row.input)), row.expected) << row.what;

  auto empty = parse_identity_document("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->schema_version, "0.1");
  EXPECT_TRUE(empty->identities.empty());
}

TEST(IdentityDocument, WrittenWithKnownMembersAndOneLineFeed) {
  // Unknown keys stand at both levels, one holding an object, so skipping must pass over a whole
  // nested value. The version comes last here but is written first, as the record orders it.
  auto doc = parse_identity_document(
      R"({"note":"x","identities":[{"sourceKey":"sha256:0f","packageId":"com.nw-d.qor.local.kleid",)"
      R"("displayName":"Kleid ä","origin":{"k":1}}],"schemaVersion":"0.1"})");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ(encode_identity_document(*doc),
            "{\n"
            "  \"schemaVersion\": \"0.1\",\n"
            "  \"identities\": [\n"
            "    {\n"
            "      \"sourceKey\": \"sha256:0f\",\n"
            "      \"packageId\": \"com.nw-d.qor.local.kleid\",\n"
            "      \"displayName\": \"Kleid ä\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(encode_identity_document(IdentityDocument{}), "{\n  \"schemaVersion\": \"0.1\",\n  \"identities\": []\n}\n");
  // The values are equal although the first text had extra keys, because decoding `doc` had
  // already dropped them.
  auto back = parse_identity_document(encode_identity_document(*doc));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *doc);
}

}  // namespace
}  // namespace qor::bridge
