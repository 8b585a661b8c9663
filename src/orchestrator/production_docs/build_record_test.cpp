// The build record: golden files byte for byte and the refusals of its
// reading entry with their exact messages.

#include "orchestrator/production_docs/build_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orchestrator/production_docs/fixture_test_util.h"
#include "support/json/json.h"

namespace qor::orchestrator::build_record_test {
namespace {

using testing::fixture_text;
using testing::fixture_value;
using testing::json;
using testing::message_for;
using testing::outcome;

// Comparing whole texts covers what a comparison of values would miss: key order, indentation, and
// whether an absent field is left out or written as null.
TEST(BuildRecord, GoldenRecordsRoundTripByteForByte) {
  for (const char* name : {"build-record-full.json", "build-record-minimal.json"}) {
    SCOPED_TRACE(name);
    const std::string text = fixture_text(name);
    auto record = decode_build_record_v01(text);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(encode_build_record_v01(*record), text);
  }
}

// A round trip would still pass if two keys of the same type had their fields swapped in the
// table, because reading and writing would swap alike. Checking fields by name closes that gap.
TEST(BuildRecord, GoldenRecordsReadEveryMember) {
  auto full = decode_build_record_v01(fixture_text("build-record-full.json"));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->mode, MaterialEntryMode::local_reusable_vpm);
  EXPECT_EQ(full->status, BuildStatus::recovered);
  EXPECT_EQ(full->risk_choice, RiskChoice::snapshot_and_continue);
  // This is 2^64 - 1, the largest value of the field. A reader that went through a double would
  // round it to 2^64, so the exact match shows that integers stay integers.
  EXPECT_EQ(full->source.packages.at(0).size_bytes, 18446744073709551615u);
  EXPECT_EQ(full->source.executable_risks.at(0).kind, ExecutableRiskKind::c_sharp_source);
  EXPECT_EQ(full->source.declared_dependencies.at(0).version_range, ">=1.2.0 <2.0.0");
  // Comparing the optional with a text needs no presence check first: an empty optional is simply
  // unequal.
  EXPECT_EQ(full->recovery_decision_id, "dec-8");
  // Asserted, not expected, because the next line reaches into the optional. The same holds for
  // localVpm and validation below.
  ASSERT_TRUE(full->snapshot);
  // Compared with false on purpose: the outcome may also be none, and a plain truth test would ask
  // whether a value is present, not what it is.
  EXPECT_EQ(full->snapshot->restore_succeeded, false);
  EXPECT_EQ(full->bridge_jobs.at(0).diagnostics.at(0).severity, DiagnosticSeverity::warning);
  ASSERT_TRUE(full->local_vpm);
  EXPECT_EQ(full->local_vpm->installed_version, "1.0.0");
  ASSERT_TRUE(full->validation);
  EXPECT_TRUE(full->validation->unity_validated);

  auto minimal = decode_build_record_v01(fixture_text("build-record-minimal.json"));
  ASSERT_TRUE(minimal) << minimal.error().message;
  // All seven optional fields of the record are tested in one condition, so a failure says that
  // some field was filled but not which one.
  EXPECT_FALSE(minimal->project_identity || minimal->recovered_from_record_id || minimal->recovery_decision_id ||
               minimal->final_project_fingerprint || minimal->snapshot || minimal->local_vpm || minimal->validation);
  // bridgeJobs is a required key, so having no jobs is an empty list and never an absent one.
  EXPECT_TRUE(minimal->bridge_jobs.empty());
}

// Reads `doc` (written compactly) and writes the record back as a value, or
// gives the message.
std::string reread(const codec::Value& doc) {
  auto record = decode_build_record_v01(support::json::write_compact(doc));
  // The prefix keeps a refusal from passing as a record, and a failed comparison then prints the
  // reason.
  if (!record) return "error: " + record.error().message;
  return support::json::write_compact(codec::encode(*record));
}

TEST(BuildRecord, ReadingTolerancesAndWrittenForm) {
  struct Case {
    const char* what;
    std::function<void(codec::Value&)> change;           // on the full record
    std::function<void(codec::Value&)> expected_change;  // on the full record, as written back
  };
  // Each case edits the full record twice: once as the input, once as the text expected back. An
  // empty second function means that the input's difference must vanish in writing.
  const std::vector<Case> cases = {
      {"optional fields null or missing read as absent",
       [](codec::Value& d) {
         // Both ways of being absent, null and missing, are tried on both groups of optional
         // fields: those left out when none and those written as null.
         d["projectIdentity"] = nullptr;
         d.erase("recoveredFromRecordId");
         d.erase("finalProjectFingerprint");
         d.erase("snapshot");
         d["localVpm"] = nullptr;
         d.erase("validation");
       },
       [](codec::Value& d) {
         // Left out when none, even though the input held an explicit null for this key.
         d.erase("projectIdentity");
         d.erase("recoveredFromRecordId");
         // Assigned, not erased, so that the key keeps its place in the written order; the
         // comparison is by text and would notice a move.
         d["finalProjectFingerprint"] = nullptr;
         d["snapshot"] = nullptr;
         d["localVpm"] = nullptr;
         d["validation"] = nullptr;
       }},
      {"extra keys at every level are dropped",
       [](codec::Value& d) {
         // The value is nested and holds a null, so skipping has to pass over a whole value and
         // not just one token.
         d["extra"] = json(R"({"a":[1,{"b":null}]})");
         d["source"]["extra"] = json("[[]]");
         d["source"]["packages"][0]["extra"] = 1;
         d["source"]["executableRisks"][0]["extra"] = 1;
         d["source"]["declaredDependencies"][0]["extra"] = 1;
         d["snapshot"]["extra"] = 1;
         d["bridgeJobs"][0]["extra"] = 1;
         // An extra key is dropped whatever its name, also this deep inside the record.
         d["bridgeJobs"][0]["diagnostics"][0]["line"] = 12;
         d["localVpm"]["extra"] = 1;
         d["validation"]["extra"] = 1;
       },
       [](codec::Value&) {}},
      {"restore outcome missing reads as none, written as null",
       [](codec::Value& d) { d["snapshot"].erase("restoreSucceeded"); },
       [](codec::Value& d) { d["snapshot"]["restoreSucceeded"] = nullptr; }},
      {"any version text", [](codec::Value& d) { d["schemaVersion"] = "0.2"; },
       [](codec::Value& d) { d["schemaVersion"] = "0.2"; }},
      {"enumeration words in their one-key form",
       [](codec::Value& d) {
         // A word may also come as an object with that word as its only key and null as its value.
         // It is written back as the plain word.
         d["mode"] = json(R"({"local_reusable_vpm":null})");
         d["source"]["executableRisks"][0]["kind"] = json(R"({"c_sharp_source":null})");
       },
       [](codec::Value&) {}},
      {"keys in another order are written in table order",
       [](codec::Value& d) {
         // The two keys arrive in reverse; the text comparison then shows that the writer follows
         // its table and not the input.
         d["source"]["declaredDependencies"][0] =
             json(R"({"versionRange":">=1.2.0 <2.0.0","packageId":"com.example.shader"})");
         d["bridgeJobs"][0]["diagnostics"][0] =
             json(R"({"message":"Import took long.","severity":"warning","code":"qor.bridge.slow"})");
       },
       [](codec::Value&) {}},
      {"operation and status are free text",
       [](codec::Value& d) {
         // Neither field is an enumeration, so an unlisted word and even an empty text are read
         // and written unchanged.
         d["bridgeJobs"][0]["operation"] = "import_unity_package";
         d["bridgeJobs"][0]["status"] = "";
       },
       [](codec::Value& d) {
         d["bridgeJobs"][0]["operation"] = "import_unity_package";
         d["bridgeJobs"][0]["status"] = "";
       }},
      {"nested records in their array forms",
       [](codec::Value& d) {
         // In array form the place alone decides the field. Apart from sha256, the values repeat
         // those of the full record, so only that key differs in the expected text.
         d["snapshot"] = json(R"(["snap-9",true,true,false])");
         d["source"]["declaredDependencies"][0] = json(R"(["com.example.shader",">=1.2.0 <2.0.0"])");
         d["source"]["packages"][0] = json(R"(["Coat.unitypackage",18446744073709551615,")" + std::string(64, 'e') +
                                           R"(",["Assets/Coat/Coat.prefab"]])");
       },
       [](codec::Value& d) { d["source"]["packages"][0]["sha256"] = std::string(64, 'e'); }},
  };
  for (const Case& c : cases) {
    // The fixture is loaded afresh for both sides, so no case sees the edits of another.
    codec::Value doc = fixture_value("build-record-full.json");
    c.change(doc);
    codec::Value expected = fixture_value("build-record-full.json");
    c.expected_change(expected);
    EXPECT_EQ(reread(doc), support::json::write_compact(expected)) << c.what;
  }
}

// The table is mostly refusals, but a few array forms with "ok" mark the border of what is still
// accepted.
TEST(BuildRecord, Refusals) {
  struct Case {
    const char* what;
    std::string text;
    const char* expected;
  };
  const std::string minimal = support::json::write_compact(fixture_value("build-record-minimal.json"));
  // The minimal record opens with {"schemaVersion":"0.1", so members put
  // right after the brace land at known columns.
  auto with_prefix = [&](std::string members) { return "{" + members + minimal.substr(1); };
  // With several keys missing, the reader names the first in table order, not in the order given
  // here: without resultCode and recordId it reports recordId.
  auto without = [&](std::initializer_list<const char*> keys) {
    codec::Value d = fixture_value("build-record-minimal.json");
    for (const char* k : keys) d.erase(k);
    return support::json::write_compact(d);
  };
  // Starts from the full record because the changes reach into nested parts, such as the first
  // risk or the second bridge job, which must exist.
  auto changed = [&](std::function<void(codec::Value&)> change) {
    codec::Value d = fixture_value("build-record-full.json");
    change(d);
    return support::json::write_compact(d);
  };
  // Gives the first n values of the full record in written order. That record has all 24 keys, so
  // the index of a value equals its place in the member table; a record with keys left out would
  // shift the later ones.
  auto array_of = [&](std::size_t n) {
    codec::Value values = codec::Value::array();
    const codec::Value full = fixture_value("build-record-full.json");
    for (const auto& [key, value] : full.items()) {
      if (values.size() < n) values.push_back(value);
    }
    return values;
  };
  // A short array fails at the first required place it lacks. With 10 values that is source at 10.
  // With 14, places 14 and 15 may be cut off, so the fault is at 16 and the message says length
  // 16. With 23 it is resultCode at 23.
  auto array_text = [&](std::size_t n) { return support::json::write_compact(array_of(n)); };
  const std::string nulls_at_optional_positions = [&] {
    codec::Value a = array_of(24);
    // Places 13 to 15 are the fields left out when none; 17, 19, 21 and 22 are those written as
    // null. In array form null is accepted for both groups.
    for (std::size_t i : {13, 14, 15, 17, 19, 21, 22}) a[i] = nullptr;
    return support::json::write_compact(a);
  }();
  const std::string null_source = [&] {
    codec::Value a = array_of(24);
    a[10] = nullptr;
    return support::json::write_pretty(a);
  }();
  std::string too_long = array_text(24);
  // Swaps the closing bracket for one more value, giving 25. The reader takes its 24 and then
  // refuses whatever is not the end of the array.
  too_long.replace(too_long.size() - 1, 1, ",1]");

  // Positions count from 1 and a repeated key is reported at its closing quote. With
  // {"projectIdentity":null, in front, the second "projectIdentity" fills columns 25 to 41, hence
  // column 41. Repeating a key is a fault even when both values are equal or null. Changing the
  // compact fixture, or the table order, can move these columns.
  const std::vector<Case> cases = {
      {"no resultCode", without({"resultCode"}), "missing field `resultCode`"},
      {"neither recordId nor resultCode", without({"resultCode", "recordId"}), "missing field `recordId`"},
      {"no bridgeJobs", without({"bridgeJobs"}), "missing field `bridgeJobs`"},
      {"key spelt with other case", changed([](codec::Value& d) {
         // Keys match by exact case. The copy under "RecordId" is an unknown key and is skipped,
         // so the record counts as having no recordId.
         d["RecordId"] = d["recordId"];
         d.erase("recordId");
       }),
       "missing field `recordId`"},
      {"status twice, equal values", with_prefix(R"("status":"succeeded",)"),
       "duplicate field `status` at line 1 column 247"},
      {"projectIdentity twice as null", with_prefix(R"("projectIdentity":null,"projectIdentity":null,)"),
       "duplicate field `projectIdentity` at line 1 column 41"},
      {"bridgeJobs null", changed([](codec::Value& d) { d["bridgeJobs"] = nullptr; }),
       "invalid type: null, expected a sequence"},
      {"unknown mode word", changed([](codec::Value& d) { d["mode"] = "vpm"; }),
       "unknown variant `vpm`, expected `direct_unity_package` or `local_reusable_vpm`"},
      {"risk choice with a capital", changed([](codec::Value& d) { d["riskChoice"] = "Cancel"; }),
       "unknown variant `Cancel`, expected one of `snapshot_and_continue`, `continue`, `cancel`, `not_required`"},
      {"status as a number", changed([](codec::Value& d) { d["status"] = 1; }), "expected value"},
      {"unknown risk kind", changed([](codec::Value& d) { d["source"]["executableRisks"][0]["kind"] = "script"; }),
       "unknown variant `script`, expected one of `c_sharp_source`, `managed_assembly`, `native_plugin`, "
       "`editor_content`, `build_entry_point`"},
      {"severity null", changed([](codec::Value& d) { d["bridgeJobs"][0]["diagnostics"][0]["severity"] = nullptr; }),
       "expected value"},
      {"negative size", changed([](codec::Value& d) { d["source"]["packages"][0]["sizeBytes"] = -1; }),
       "invalid value: integer `-1`, expected u64"},
      {"size with a fraction", changed([](codec::Value& d) { d["source"]["packages"][0]["sizeBytes"] = 1.5; }),
       "invalid type: floating point `1.5`, expected u64"},
      {"size as text", changed([](codec::Value& d) { d["source"]["packages"][0]["sizeBytes"] = "12"; }),
       R"(invalid type: string "12", expected u64)"},
      {"size beyond 64 bits",
       [&] {
         // The size is edited in the text because the value is one beyond what a 64-bit integer in
         // the document could hold.
         std::string t = changed([](codec::Value&) {});
         // Both numbers have 20 digits. The new one is 2^64, which no longer fits an unsigned
         // 64-bit integer, so it is read as a floating point number and refused by type, not by
         // range.
         return t.replace(t.find("18446744073709551615"), 20, "18446744073709551616");
       }(),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"restoreAttempted missing", changed([](codec::Value& d) { d["snapshot"].erase("restoreAttempted"); }),
       "missing field `restoreAttempted`"},
      {"verified null", changed([](codec::Value& d) { d["snapshot"]["verified"] = nullptr; }),
       "invalid type: null, expected a boolean"},
      {"changedPaths null", changed([](codec::Value& d) { d["bridgeJobs"][1]["changedPaths"] = nullptr; }),
       "invalid type: null, expected a sequence"},
      {"local package without installedVersion",
       changed([](codec::Value& d) { d["localVpm"].erase("installedVersion"); }), "missing field `installedVersion`"},
      {"declaredDependencies missing", changed([](codec::Value& d) { d["source"].erase("declaredDependencies"); }),
       "missing field `declaredDependencies`"},
      {"packages as an object", changed([](codec::Value& d) { d["source"]["packages"] = json("{}"); }),
       "invalid type: map, expected a sequence"},
      {"24 values", array_text(24), "ok"},
      {"null at every optional position", nulls_at_optional_positions, "ok"},
      {"10 values", array_text(10),
       "invalid length 10, expected struct BuildRecordV01 with 24 elements at line 1 column 195"},
      {"14 values: 13 to 15 passed over", array_text(14),
       "invalid length 16, expected struct BuildRecordV01 with 24 elements"},
      {"23 values", array_text(23), "invalid length 23, expected struct BuildRecordV01 with 24 elements"},
      {"25 values", too_long, "trailing characters at line 1 column 1716"},
      {"null source", null_source, "invalid type: null, expected struct SourceFolderInspectionV01 at line 12 column 6"},
      {"a number", "3", "invalid type: integer `3`, expected struct BuildRecordV01 at line 1 column 1"},
      {"null", "null", "invalid type: null, expected struct BuildRecordV01 at line 1 column 4"},
      {"a second value after the record", minimal + "\n[]", "trailing characters at line 2 column 1"},
      {"trailing comma before the brace", minimal.substr(0, minimal.size() - 1) + ",}",
       "trailing comma at line 1 column 720"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    // The case's label is added to a failure, since many cases share the same expected message.
    EXPECT_EQ(message_for(outcome(decode_build_record_v01(c.text)), c.expected), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace qor::orchestrator
