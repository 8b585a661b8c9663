// The evidence records a build record holds (snapshot, bridge jobs with
// their diagnostics, local VPM package, validation) and the source folder
// inspection, read on their own as the build record's reader meets them.
#include <gtest/gtest.h>

#include "orchestrator/production_docs/build_evidence.h"
#include "orchestrator/production_docs/golden_test_util.h"
#include "orchestrator/production_docs/source_inspection.h"

namespace qor::orchestrator::build_evidence_records_test {
namespace {

using golden::Case;
using golden::outcome;

// A missing key, a null value and a null in the array form all read as none, and all three encode
// to the same text.
TEST(BuildEvidenceRecords, SnapshotRestoreOutcomeIsOptionalButAlwaysWritten) {
  for (std::string_view text :
       {R"({"snapshotId":"s","verified":true,"restoreAttempted":false})",
        R"({"snapshotId":"s","verified":true,"restoreAttempted":false,"restoreSucceeded":null})",
        R"(["s",true,false,null])"}) {
    auto snapshot = codec::decode_text<BuildSnapshotEvidenceV01>(text);
    ASSERT_TRUE(snapshot) << text << ": " << snapshot.error().message;
    EXPECT_FALSE(snapshot->restore_succeeded);
    EXPECT_EQ(codec::encode_text(*snapshot),
              R"({"snapshotId":"s","verified":true,"restoreAttempted":false,"restoreSucceeded":null})");
  }
  // Keys come in reverse order and `note` holds a nested value, so the reader must match by key
  // and skip an unknown value whole.
  auto restored = codec::decode_text<BuildSnapshotEvidenceV01>(
      R"({"restoreSucceeded":false,"restoreAttempted":true,"verified":true,"snapshotId":"s","note":[{}]})");
  ASSERT_TRUE(restored) << restored.error().message;
  // An empty optional does not equal false, so this also shows that a failed restore stays
  // distinct from one never attempted.
  EXPECT_EQ(restored->restore_succeeded, false);
}

TEST(BuildEvidenceRecords, RefusesFaultsWithExactMessages) {
  // A missing key is noticed at the closing brace, column 34, and a short array at its closing
  // bracket, column 16. A null of the wrong type is reported at its last letter, column 33.
  const Case snapshot_cases[] = {
      {R"({"snapshotId":"s","verified":true})", "missing field `restoreAttempted` at line 1 column 34"},
      {R"({"snapshotId":"s","verified":null,"restoreAttempted":false})",
       "invalid type: null, expected a boolean at line 1 column 33"},
      {R"(["s",true,false])",
       "invalid length 3, expected struct BuildSnapshotEvidenceV01 with 4 elements at line 1 column 16"},
  };
  for (const Case& c : snapshot_cases) {
    EXPECT_EQ(outcome(codec::decode_text<BuildSnapshotEvidenceV01>(c.text)), c.expected) << c.text;
  }

  // Null is placed differently by member type: for a sequence the column is its last letter, 23 in
  // the second row, but for `severity` it is the first letter, 48. Faults inside a nested
  // diagnostic still count columns from the start of the whole text.
  const Case job_cases[] = {
      {R"(["c","import_unity_package","Succeeded",[],[]])", "ok"},
      {R"(["c","Op","Failed",null,[]])", "invalid type: null, expected a sequence at line 1 column 23"},
      {R"(["c","Op","Failed",[],null])", "invalid type: null, expected a sequence at line 1 column 26"},
      {R"(["c","Op","Failed",[],[["E1","fatal","m"]]])",
       "unknown variant `fatal`, expected one of `info`, `warning`, `error` at line 1 column 36"},
      {R"(["c","Op","Failed",[],[{"code":"E1","message":"m"}]])", "missing field `severity` at line 1 column 50"},
      {R"(["c","Op","Failed",[],[{"code":"E1","severity":null,"message":"m"}]])", "expected value at line 1 column 48"},
      {R"(["c","Op","Failed",[],[["E1","info"]]])",
       "invalid length 2, expected struct Diagnostic with 3 elements at line 1 column 36"},
  };
  for (const Case& c : job_cases) {
    EXPECT_EQ(outcome(codec::decode_text<BridgeJobEvidenceV01>(c.text)), c.expected) << c.text;
  }

  // `keptCopies` is absent too but has a default, so only `installedVersion` is reported, at the
  // closing brace.
  EXPECT_EQ(
      outcome(codec::decode_text<LocalVpmEvidenceV01>(
          R"({"packageId":"p","displayName":"d","version":"1","manifestSha256":"m","treeSha256":"t","archiveSha256":"a"})")),
      "missing field `installedVersion` at line 1 column 107");
  // The record has four members, so the fifth value is refused where it starts, at column 33.
  EXPECT_EQ(outcome(codec::decode_text<BuildValidationEvidenceV01>(R"(["minimum_structure",true,[],[],1])")),
            "trailing characters at line 1 column 33");
}

TEST(BuildEvidenceRecords, DiagnosticKeysComeBackInTableOrder) {
  // A severity may also come as a map from the variant name to null; it is written back as a plain
  // string. The empty `code` is kept and the unknown `line` is dropped.
  auto diagnostic =
      codec::decode_text<Diagnostic>(R"({"message":"m","line":12,"severity":{"warning":null},"code":""})");
  ASSERT_TRUE(diagnostic) << diagnostic.error().message;
  EXPECT_EQ(codec::encode_text(*diagnostic), R"({"code":"","severity":"warning","message":"m"})");
}

TEST(SourceInspectionRecord, ReadsAnyVersionAndDropsUnknownKeys) {
  // Both forms are mixed here: packages and risks are arrays, the dependency an object with its
  // keys reversed. The empty version is accepted as it stands.
  auto inspection = codec::decode_text<SourceFolderInspectionV01>(
      R"({"schemaVersion":"","displayName":"Coat","sourceFingerprint":"f","riskFingerprint":"r",)"
      R"("extra":{"a":[1,{"b":[]}]},"packages":[["Coat.unitypackage",10,"s",["Assets/Coat.prefab"]]],)"
      R"("executableRisks":[["Coat.unitypackage","Assets/E.cs","c_sharp_source"]],)"
      R"("declaredDependencies":[{"versionRange":"^1","packageId":"com.a"}]})");
  ASSERT_TRUE(inspection) << inspection.error().message;
  EXPECT_EQ(inspection->declared_dependencies.at(0), (DeclaredDependencyV01{"com.a", "^1"}));
  // Each nested record comes out as an object in table order, whichever form it was read from.
  EXPECT_EQ(
      codec::encode_text(*inspection),
      R"({"schemaVersion":"","displayName":"Coat","sourceFingerprint":"f","riskFingerprint":"r",)"
      R"("packages":[{"relativePath":"Coat.unitypackage","sizeBytes":10,"sha256":"s","assetPaths":["Assets/Coat.prefab"]}],)"
      R"("executableRisks":[{"packagePath":"Coat.unitypackage","assetPath":"Assets/E.cs","kind":"c_sharp_source"}],)"
      R"("declaredDependencies":[{"packageId":"com.a","versionRange":"^1"}]})");
}

TEST(SourceInspectionRecord, RefusesFaultsWithExactMessages) {
  // A map in place of a sequence is refused before its brace is consumed, so the column is 16,
  // while null is read first and reported at its end, 20. The repeated key fails at its closing
  // quote, column 32, before missing fields are checked. A dependency with one value fails at its
  // closing bracket, and one with three at the start of the third, column 37.
  const Case cases[] = {
      {R"({"schemaVersion":"","displayName":"d","sourceFingerprint":"f","riskFingerprint":"r","packages":[],"executableRisks":[]})",
       "missing field `declaredDependencies` at line 1 column 119"},
      {R"(["","d","f","r",null,[],[]])", "invalid type: null, expected a sequence at line 1 column 20"},
      {R"(["","d","f","r",{},[],[]])", "invalid type: map, expected a sequence at line 1 column 16"},
      {R"({"displayName":"d","displayName":"d"})", "duplicate field `displayName` at line 1 column 32"},
      {R"(["","d","f","r",[],[],[["com.a"]]])",
       "invalid length 1, expected struct DeclaredDependencyV01 with 2 elements at line 1 column 32"},
      {R"(["","d","f","r",[],[],[["com.a","1","x"]]])", "trailing characters at line 1 column 37"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(codec::decode_text<SourceFolderInspectionV01>(c.text)), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace qor::orchestrator
