// The inspection evidence store over a temporary folder, and the rules that
// summarize bridge results into dimensions and an overall status.

#include "orchestrator/inspection_evidence/inspection_evidence.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orchestrator/store_folder_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::orchestrator::inspection_evidence_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

// For texts known to be JSON: the parse result is dereferenced without a check.
Value json(std::string_view text) { return *support::json::parse(text); }

// The two members that recording demands, plus `overallStatus`, which it keeps without looking at
// it.
Value document(const std::string& id) {
  Value d = Value::object();
  d["schemaVersion"] = "0.1";
  d["inspectionId"] = id;
  d["overallStatus"] = "pass";
  return d;
}

// Each test gets a fresh temporary folder. The store path below it is not created here, so a first
// successful write has to make both `production` and `inspections`.
class InspectionStore : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fs::path store = dir / "production/inspections";
};

// The table holds both sides of the length bound, 128 and 129 bytes, and a two-byte non-ASCII
// letter.
TEST_F(InspectionStore, IdentityRule) {
  const struct {
    std::string id;
    bool valid;
  } cases[] = {{std::string(128, 'a'), true}, {"inspection-01_AZ", true}, {std::string(129, 'a'), false},
               {"", false},                   {"a.b", false},             {"a/b", false},
               {"a b", false},                {"\xc3\xa9", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_inspection_id(c.id), c.valid) << c.id;
    const auto read = read_inspection_evidence(store_folder_at(store), c.id);
    // The document carries the same id as the call, so the identity comparison passes even for a
    // malformed id and the refusal can come only from the id rule. The read runs first, while a
    // valid id is still absent.
    const auto recorded = record_inspection_evidence(store_folder_at(store), c.id, document(c.id));
    if (c.valid) {
      EXPECT_TRUE(read && !read->has_value()) << c.id;
      EXPECT_TRUE(recorded) << c.id;
    } else {
      ASSERT_FALSE(read) << c.id;
      EXPECT_EQ(read.error(), (IoError{IoErrorKind::invalid_input, 0, "invalid inspection id"}));
      ASSERT_FALSE(recorded) << c.id;
      EXPECT_EQ(recorded.error().message, "invalid inspection id");
    }
  }
  // Only the two valid ids were stored.
  EXPECT_EQ(list_inspection_evidence(store_folder_at(store)).value().size(), 2u);
}

// The note holds non-ASCII text, so the round trip also covers multi-byte characters.
TEST_F(InspectionStore, RecordsOnceAndReadsBack) {
  Value d = document("i-1");
  d["note"] = "性能维";
  const auto path = record_inspection_evidence(store_folder_at(store), "i-1", d);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, store / "i-1.json");
  const std::string text = test_support::read_file(*path);
  // The line feed is not part of write_pretty's text; publishing adds it.
  EXPECT_EQ(text, support::json::write_pretty(d) + "\n");
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_FALSE(fs::exists(store / ".i-1.tmp"));
  EXPECT_EQ(read_inspection_evidence(store_folder_at(store), "i-1").value(), d);

  // The second document lacks the note, so an overwrite would alter the file's bytes, and the last
  // comparison would show it.
  const auto again = record_inspection_evidence(store_folder_at(store), "i-1", document("i-1"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (IoError{IoErrorKind::already_exists, 0,
                                    "inspection evidence already exists; observations are immutable"}));
  EXPECT_EQ(test_support::read_file(*path), text);
}

// The schema version is checked first, so the documents that expect the mismatch message all carry
// a proper "0.1". The wrong types matter as much as the wrong values: the number 0.1, an array
// holding "0.1" and the number 1 as identity are all refused.
TEST_F(InspectionStore, RefusedDocuments) {
  const struct {
    const char* document;
    const char* message;
  } cases[] = {
      {R"({"schemaVersion":0.1,"inspectionId":"i-1"})", "unsupported inspection evidence schema version"},
      {R"({"inspectionId":"i-1"})", "unsupported inspection evidence schema version"},
      {R"({"schemaVersion":"0.2","inspectionId":"i-1"})", "unsupported inspection evidence schema version"},
      {R"(["0.1"])", "unsupported inspection evidence schema version"},
      {R"({"schemaVersion":"0.1","inspectionId":"i-2"})", "inspectionId mismatch between identity and document"},
      {R"({"schemaVersion":"0.1"})", "inspectionId mismatch between identity and document"},
      {R"({"schemaVersion":"0.1","inspectionId":1})", "inspectionId mismatch between identity and document"},
  };
  for (const auto& c : cases) {
    const auto r = record_inspection_evidence(store_folder_at(store), "i-1", json(c.document));
    ASSERT_FALSE(r) << c.document;
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::invalid_input, 0, c.message})) << c.document;
  }
  // The folder is still missing after seven refusals, because the document is checked before the
  // store is read or written.
  EXPECT_FALSE(fs::exists(store));
}

// One unparsable file affects all three operations. Recording reports invalid_data, not
// already_exists, because its preliminary read fails before it can tell that a document is there;
// the listing ends at the file instead of skipping it.
TEST_F(InspectionStore, AStoredFileThatIsNotJson) {
  test_support::write_file(store / "i-1.json", "{\"a\":");
  const auto read = read_inspection_evidence(store_folder_at(store), "i-1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, IoErrorKind::invalid_data);
  EXPECT_FALSE(read.error().message.empty());
  EXPECT_EQ(record_inspection_evidence(store_folder_at(store), "i-1", document("i-1")).error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(list_inspection_evidence(store_folder_at(store)).error().kind, IoErrorKind::invalid_data);
}

TEST_F(InspectionStore, Listing) {
  EXPECT_TRUE(list_inspection_evidence(store_folder_at(store)).value().empty());  // no folder
  // Written as b, B, a and expected back as B, a, b: byte order puts upper case (0x42) before
  // lower case (0x61, 0x62), so neither writing order nor a case-blind sort would pass.
  ASSERT_TRUE(record_inspection_evidence(store_folder_at(store), "b", document("b")));
  ASSERT_TRUE(record_inspection_evidence(store_folder_at(store), "B", document("B")));
  ASSERT_TRUE(record_inspection_evidence(store_folder_at(store), "a", document("a")));
  // None of these three names is an identity: one has another ending, two begin with a dot. The
  // text in ".x.json" would fail the listing with invalid_data if it were read.
  test_support::write_file(store / "notes.txt", "x");
  test_support::write_file(store / ".x.json", "not json");
  test_support::write_file(store / ".a.tmp", "half");
  const auto listed = list_inspection_evidence(store_folder_at(store));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, (std::vector<Value>{document("B"), document("a"), document("b")}));

  // The stem of ".json" is empty and so does not begin with a dot; it counts as the empty
  // identity, which the read refuses.
  test_support::write_file(store / ".json", "{}");
  EXPECT_EQ(list_inspection_evidence(store_folder_at(store)).error(), (IoError{IoErrorKind::invalid_input, 0, "invalid inspection id"}));
}

// A failed write leaves neither the evidence file nor its temporary name,
// so the identity can be recorded later.
TEST_F(InspectionStore, AFailedWriteLeavesNothing) {
  // Only the write step is replaced in a copy of the defaults, so creating and removing the
  // temporary file run as they do in normal use.
  RecordFileSteps failing = default_record_file_steps();
  failing.write = [](support::BeneathNewFile&, std::string_view) -> std::expected<void, support::BeneathError> {
    return std::unexpected(support::BeneathError{28, "write: disk full"});
  };
  ASSERT_FALSE(record_inspection_evidence(store_folder_at(store), "i-1", document("i-1"), failing));
  EXPECT_FALSE(fs::exists(store / "i-1.json"));
  EXPECT_FALSE(fs::exists(store / ".i-1.tmp"));
  // The same identity goes through with the default steps: a leftover evidence file would give
  // already_exists, and a leftover temporary name would stand in the way of its exclusive
  // creation.
  EXPECT_TRUE(record_inspection_evidence(store_folder_at(store), "i-1", document("i-1")));
}

TEST(InspectionSummary, NoResult) {
  // Index 3 selects the word "lighting". The basis handed in is dropped in favour of "none", as
  // nothing was observed.
  const Value d = summarize_bridge_inspection(3, "bridge_typed_checks", std::nullopt);
  EXPECT_EQ(support::json::write_compact(d), R"({"kind":"lighting","status":"unavailable","basis":"none","checks":[]})");
  // The empty result gives a "pass" dimension, so the "warn" here comes from the unavailable one
  // alone.
  EXPECT_EQ(inspection_check_status({summarize_bridge_inspection(0, "b", json(R"({})")), d}), "warn");
}

// The first case puts a warning on each side of the error: the status stays "fail", and the check
// after the error is still listed, because checks are built in a loop of their own that does not
// stop. The others show `code` copied as the number 7, array metrics dropped, diagnostics that are
// no array ignored, and a bare string turned into a check of nulls. "ERROR" does not match, as
// severities are compared exactly.
TEST(InspectionSummary, SeveritiesAndChecks) {
  const struct {
    const char* result;
    const char* status;
    const char* checks;
  } cases[] = {
      {R"({"diagnostics":[{"code":"a","severity":"info","message":"m"},{"severity":"warning"},)"
       R"({"severity":"error","metrics":{"x":1}},{"severity":"warning"}]})",
       "fail",
       R"([{"code":"a","severity":"info","message":"m"},{"code":null,"severity":"warning","message":null},)"
       R"({"code":null,"severity":"error","message":null,"metrics":{"x":1}},)"
       R"({"code":null,"severity":"warning","message":null}])"},
      {R"({"diagnostics":[{"severity":"warning","code":7,"metrics":[1]}]})", "warn",
       R"([{"code":7,"severity":"warning","message":null}])"},
      {R"({"diagnostics":[]})", "pass", "[]"},
      {R"({})", "pass", "[]"},
      {R"({"diagnostics":{"severity":"error"}})", "pass", "[]"},
      {R"({"diagnostics":["error",{"severity":"ERROR"}]})", "pass",
       R"([{"code":null,"severity":null,"message":null},{"code":null,"severity":"ERROR","message":null}])"},
  };
  for (const auto& c : cases) {
    const Value d = summarize_bridge_inspection(0, "bridge_typed_checks", json(c.result));
    // Comparing the compact text rather than the values also pins the member order: kind, status,
    // basis, checks.
    EXPECT_EQ(support::json::write_compact(d), std::string(R"({"kind":"functional","status":")") + c.status +
                                                   R"(","basis":"bridge_typed_checks","checks":)" + c.checks + "}")
        << c.result;
  }
}

// Of the data, `bones` is a text, `skinnedMeshRenderers` is missing and `extra` is not a known
// figure, so two numbers remain. They replace {"old":1} on the first check, while the second check
// keeps its own metrics.
TEST(InspectionSummary, PerformanceMetricsFromNumbersOnly) {
  const Value one = summarize_bridge_inspection(
      1, "bridge_local_estimate",
      json(R"({"data":{"bones":"12","triangles":70000,"materialSlots":2.5,"extra":1},)"
           R"("diagnostics":[{"severity":"info","metrics":{"old":1}},{"severity":"info","metrics":{"kept":1}}]})"));
  EXPECT_EQ(support::json::write_compact(one["checks"]),
            R"([{"code":null,"severity":"info","message":null,"metrics":{"triangles":70000,"materialSlots":2.5}},)"
            R"({"code":null,"severity":"info","message":null,"metrics":{"kept":1}}])");
  // Without a check the figures are not kept anywhere.
  const Value none = summarize_bridge_inspection(1, "bridge_local_estimate", json(R"({"data":{"triangles":70000}})"));
  EXPECT_EQ(support::json::write_compact(none),
            R"({"kind":"performance","status":"pass","basis":"bridge_local_estimate","checks":[]})");
  // Other dimensions never take them.
  EXPECT_FALSE(summarize_bridge_inspection(0, "b", json(R"({"data":{"triangles":1},"diagnostics":[{}]})"))["checks"][0]
                   .contains("metrics"));
}

TEST(InspectionSummary, OverallStatus) {
  // Builds dimensions that hold nothing but a status, the one member the overall rule reads.
  auto dims = [](std::vector<const char*> statuses) {
    std::vector<Value> out;
    for (const char* s : statuses) out.push_back(json(std::string(R"({"status":")") + s + "\"}"));
    return out;
  };
  EXPECT_EQ(inspection_check_status({}), "pass");
  EXPECT_EQ(inspection_check_status(dims({"pass", "pass"})), "pass");
  EXPECT_EQ(inspection_check_status(dims({"pass", "warn"})), "warn");
  EXPECT_EQ(inspection_check_status(dims({"unavailable", "pass"})), "warn");
  // The failure stands between two statuses that would give "warn", so it has to win over both an
  // earlier and a later one.
  EXPECT_EQ(inspection_check_status(dims({"warn", "fail", "unavailable"})), "fail");
  // A status the rule does not know changes nothing, so it counts as a pass.
  EXPECT_EQ(inspection_check_status(dims({"other"})), "pass");
}

TEST(InspectionSummary, Note) {
  const std::string base = "性能维 basis=bridge_local_estimate 为本地结构估算，不是 VRChat 官方性能等级。";
  std::vector<Value> dimensions;
  for (std::size_t i = 0; i < INSPECTION_DIMENSIONS.size(); ++i) {
    // An empty result is still a result: each dimension gets the status "pass" and the note stays
    // at its fixed first sentence.
    dimensions.push_back(summarize_bridge_inspection(i, INSPECTION_DIMENSIONS[i].basis, json("{}")));
  }
  EXPECT_EQ(inspection_evidence_note(dimensions), base);
  // Dimensions 1 and 4 lose their result, first and last word apart from each other, so the
  // expected text shows document order and a single separator.
  dimensions[1] = summarize_bridge_inspection(1, "", std::nullopt);
  dimensions[4] = summarize_bridge_inspection(4, "", std::nullopt);
  EXPECT_EQ(inspection_evidence_note(dimensions),
            base + "本次未观测维度（performance、upload_readiness）以 unavailable 如实缺席。");
}

}  // namespace
}  // namespace qor::orchestrator::inspection_evidence_test
