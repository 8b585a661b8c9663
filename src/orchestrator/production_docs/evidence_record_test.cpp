/*
 * Checks evidence files from three sides: golden files that must survive a read and a write
 * unchanged, short inputs that lean on the rules for absent members, and faulty inputs with their
 * exact messages. Many inputs use the array form, where values stand in declaration order without
 * keys, which keeps the columns easy to count.
 */
#include "orchestrator/production_docs/evidence_record.h"

#include <gtest/gtest.h>

#include "orchestrator/production_docs/golden_test_util.h"

namespace qor::orchestrator::evidence_record_test {
namespace {

using golden::Case;
using golden::fixture;
using golden::outcome;

TEST(ProductionEvidence, GoldenRoundTripsKeepEveryByte) {
  for (std::string_view name : {"evidence-full.json", "evidence-minimal.json"}) {
    const std::string text = fixture(name);
    auto evidence = decode_production_evidence(text);
    // Stops the test on a failed read, since the next line dereferences the result.
    ASSERT_TRUE(evidence) << name << ": " << evidence.error().message;
    EXPECT_EQ(encode_production_evidence(*evidence), text) << name;
  }
}

TEST(ProductionEvidence, AbsentMembersReadAsNoneAndAreWrittenByTheirRules) {
  // No sourceRef and no resolution: written back with {} and null.
  auto evidence = decode_production_evidence(
      R"({"schemaVersion":"0.1","evidenceId":"e","kind":"missing_asset","subject":{"ref":"r","x":[1]},)"
      R"("observedAt":"t","detail":"d","other":{"a":null}})");
  ASSERT_TRUE(evidence) << evidence.error().message;
  EXPECT_EQ(evidence->source_ref, EvidenceSourceRef{});
  EXPECT_FALSE(evidence->resolution);
  EXPECT_FALSE(evidence->subject.label);
  // The unknown keys x and other are gone from the output. A missing label is left out, while
  // sourceRef and resolution are written even when empty.
  EXPECT_EQ(codec::encode_text(*evidence),
            R"({"schemaVersion":"0.1","evidenceId":"e","kind":"missing_asset","subject":{"ref":"r"},)"
            R"("observedAt":"t","detail":"d","sourceRef":{},"resolution":null})");

  // Four spellings of a reference without members, all equal to the default one. A null inside it
  // means none; a null in its place is refused, as the first case below shows.
  for (std::string_view source_ref : {"{}", "[]", R"({"localResolutionId":null})", "[null,null]"}) {
    auto read =
        decode_production_evidence(R"(["0.1","e","guard_denied",["r"],"t","d",)" + std::string(source_ref) + ",null]");
    ASSERT_TRUE(read) << source_ref << ": " << read.error().message;
    EXPECT_EQ(read->source_ref, EvidenceSourceRef{}) << source_ref;
  }
}

TEST(ProductionEvidence, RefusesFaultsWithExactMessages) {
  // Columns mark the end of the faulty token or the bracket that closes an incomplete record: the
  // null in the first row fills columns 42 to 45. The duplicate key is refused at its closing
  // quote, column 30, before its value is read and before missing members are considered.
  const Case cases[] = {
      {R"(["0.1","e","missing_asset",["r"],"t","d",null,null])",
       "invalid type: null, expected struct EvidenceSourceRef at line 1 column 45"},
      {R"(["0.1","e","missing_asset",["r"],"t","d",{}])",
       "invalid length 7, expected struct ProductionEvidenceV01 with 8 elements at line 1 column 44"},
      {R"(["0.1","e","missing_asset",{"label":"l"},"t","d",{},null])", "missing field `ref` at line 1 column 40"},
      {R"(["0.1","e","missing_asset",["r"],"t","d",{},{"resolvedAt":"t"}])",
       "missing field `resolutionRef` at line 1 column 62"},
      {R"(["0.1","e","missing",["r"],"t","d",{},null])",
       "unknown variant `missing`, expected one of `missing_asset`, `missing_package`, `version_mismatch`, "
       "`guard_denied` at line 1 column 20"},
      {R"(["0.1","e","missing_asset",null,"t","d",{},null])",
       "invalid type: null, expected struct EvidenceSubject at line 1 column 31"},
      {R"({"evidenceId":"a","evidenceId":"b"})", "duplicate field `evidenceId` at line 1 column 30"},
      {R"(["0.1","e","missing_asset",["r"],"t","d",{},null] [])", "trailing characters at line 1 column 51"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(decode_production_evidence(c.text)), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qor::orchestrator
