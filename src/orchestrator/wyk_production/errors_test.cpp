// The production error's exact encoding and the mappings around it.

#include "orchestrator/wyk_production/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/codec/codec.h"

namespace qor::orchestrator::wyk_production_errors_test {
namespace {

// Comparing encoded text instead of structs also pins key order and which keys are present at all,
// for example that `production_cancelled_error` encodes without a `params` key.
std::string wire(const AppErrorV1& error) { return codec::encode_text(error); }

// `detail` is spliced in as it stands, so a caller must pass it already escaped for JSON. All text
// besides the code and the detail is fixed, so one comparison also asserts category, message key,
// both flags and the correlation id.
std::string production_wire(std::string_view short_code, std::string_view detail) {
  return R"({"schemaVersion":1,"code":"qor.wyk_production.)" + std::string(short_code) +
         R"(","category":"validation","messageKey":"errors.wykProduction.failed","params":{"detail":")" +
         std::string(detail) + R"("},"recoverable":true,"retryable":false,"correlationId":"wyk-production"})";
}

TEST(ProductionError, EncodesExactly) {
  // Spelled out without `production_wire`, so this case still holds the format if that helper is
  // edited together with the encoder.
  EXPECT_EQ(wire(production_error("plan_drift", "The reviewed plan changed. Review it again.")),
            R"({"schemaVersion":1,"code":"qor.wyk_production.plan_drift","category":"validation",)"
            R"("messageKey":"errors.wykProduction.failed","params":{"detail":"The reviewed plan changed. Review it again."},)"
            R"("recoverable":true,"retryable":false,"correlationId":"wyk-production"})");
  // The short code is taken as given; the detail is kept byte for byte.
  EXPECT_EQ(production_error("rebuild_failed", " x\n").params->size(), 1u);
  // The left side holds a real line feed; the raw string on the right holds a backslash and an
  // `n`, which is how JSON text writes it. The leading space shows that nothing is trimmed.
  EXPECT_EQ(wire(production_error("rebuild_failed", " x\n")), production_wire("rebuild_failed", R"( x\n)"));
}

TEST(ProductionError, Mappings) {
  // Only the message reaches the detail: neither the kind nor the 2 shows up in the expected
  // texts. The same value serves two rows, which differ in nothing but the short code.
  const IoError io{IoErrorKind::not_found, 2, "open /p/runs/a.json: No such file or directory"};
  const struct {
    const char* name;
    AppErrorV1 error;
    const char* short_code;
    const char* detail;
  } cases[] = {
      {"io", production_store_failed_io(io), "store_failed", "open /p/runs/a.json: No such file or directory"},
      {"json reader", production_store_failed_json(support::json::JsonError{"expected value at line 1 column 1"}),
       "store_failed", "expected value at line 1 column 1"},
      {"record reader", production_store_failed_json(codec::CodecError{"missing field `runId` at line 1 column 2"}),
       "store_failed", "missing field `runId` at line 1 column 2"},
      {"revision conflict", production_store_failed_recipe({RecipeStoreError::RevisionConflict{7}}), "store_failed",
       "revision conflict: stored revision is 7"},
      {"invalid recipe id", production_store_failed_recipe({RecipeStoreError::InvalidId{}}), "store_failed",
       "invalid recipe id"},
      {"recipe store io", production_store_failed_recipe({RecipeStoreError::Io{"x"}}), "store_failed",
       "recipe store io: x"},
      {"delete", delete_failed_error(io), "delete_failed", "open /p/runs/a.json: No such file or directory"},
      {"preview outside", preview_outside_folder_error(".qor/previews/a/../b.png"), "preview_invalid",
       "A preview path is outside the work project's preview folder: .qor/previews/a/../b.png"},
      {"preview missing", preview_missing_error(".qor/previews/a/b.png", IoError{IoErrorKind::not_found, 2, "gone"}),
       "preview_missing", ".qor/previews/a/b.png: gone"},
      {"stored recipe", invalid_stored_recipe_error(), "recipe_scene_unverified", "Invalid stored Recipe."},
      {"comparison", unbound_recipe_comparison_error(), "recipe_scene_unverified",
       "Could not bind the Recipe comparison."},
      {"recipe result", unverified_recipe_result_error(), "recipe_result_unverified",
       "Unity did not verify the resulting Recipe settings."},
      {"restore inspect", restore_inspect_required_error(), "inspect_required",
       "The restore's assembly step failed: Reinspect the current Avatar identity before editing."},
  };
  for (const auto& c : cases) EXPECT_EQ(wire(c.error), production_wire(c.short_code, c.detail)) << c.name;
}

TEST(ProductionError, RestoreStepWrapper) {
  AppErrorV1 cancelled = production_cancelled_error();
  // Its detail is swapped for a number below, so the wrapper finds no text to quote and names the
  // full code instead: "The restore's sdk_fix step failed: qor.wyk_production.snapshot_failed".
  AppErrorV1 odd_detail = production_error("snapshot_failed", "ignored");
  (*odd_detail.params)["detail"] = ParamValue{2.0};
  // Differs from a plain production error in an extra parameter and in its category; the expected
  // row keeps only the code and the detail "d".
  AppErrorV1 other_params = app_error_with_param(production_error("bridge_failed", "d"), "extra", ParamValue{true});
  other_params.category = ErrorCategory::internal;
  // Has parameters but none called `detail`. The text under `reason` is not taken as a substitute,
  // so the message ends with the code.
  AppErrorV1 no_detail = app_error_with_param(app_error_new("qor.vpm.conflict", ErrorCategory::conflict, "k", "c"),
                                              "reason", ParamValue{std::string("text")});
  // `short_code` is what follows "qor.wyk_production." in the wrapped code. An old code with that
  // prefix keeps a single one; any other code is kept whole behind it. The match is
  // case-sensitive, so "QOR.wyk_production.x" counts as foreign.
  const struct {
    const char* step;
    AppErrorV1 error;
    const char* short_code;
    const char* detail;
  } cases[] = {
      {"materials", production_error("bridge_failed", "Unity did not write a bridge result"), "bridge_failed",
       "The restore's materials step failed: Unity did not write a bridge result"},
      {"inspect", cancelled, "qor.task.cancelled", "The restore's inspect step failed: qor.task.cancelled"},
      {"sdk_fix", odd_detail, "snapshot_failed", "The restore's sdk_fix step failed: qor.wyk_production.snapshot_failed"},
      {"lighting", other_params, "bridge_failed", "The restore's lighting step failed: d"},
      {"reinspect", no_detail, "qor.vpm.conflict", "The restore's reinspect step failed: qor.vpm.conflict"},
      {"assembly", app_error_new("QOR.wyk_production.x", ErrorCategory::validation, "k", "c"), "QOR.wyk_production.x",
       "The restore's assembly step failed: QOR.wyk_production.x"},
  };
  for (const auto& c : cases) {
    const AppErrorV1 wrapped = restore_step_error(c.step, c.error);
    // Category, flags and other parameters of the old error are dropped.
    EXPECT_EQ(wire(wrapped), production_wire(c.short_code, c.detail)) << c.step;
  }
  // The doubled "qor." is intended: the cancelled code lacks the production prefix and is
  // therefore appended in full.
  EXPECT_EQ(restore_step_error("inspect", cancelled).code, "qor.wyk_production.qor.task.cancelled");
}

TEST(ProductionError, UploadFailureWords) {
  const auto error = [](std::string code, ErrorCategory category = ErrorCategory::validation) {
    return app_error_new(code, category, "k", "c");
  };
  // The category is looked at first: `upload_timeout` gives "cancelled" under
  // `ErrorCategory::cancelled` but "timeout" under validation. Otherwise the whole code decides,
  // case included, so a trailing `_x` or a capital "QOR" gives "unknown".
  const struct {
    AppErrorV1 error;
    const char* word;
  } cases[] = {
      {error("qor.wyk_production.upload_timeout", ErrorCategory::cancelled), "cancelled"},
      {error("anything", ErrorCategory::cancelled), "cancelled"},
      {production_cancelled_error(), "cancelled"},
      {error("qor.wyk_production.upload_timeout"), "timeout"},
      {error("qor.wyk_production.editor_unavailable", ErrorCategory::internal), "editor_unavailable"},
      {error("qor.wyk_production.open_failed"), "editor_unavailable"},
      {error("qor.wyk_production.upload_timeout_x"), "unknown"},
      {error("QOR.wyk_production.upload_timeout"), "unknown"},
      {error("qor.wyk_production.upload_failed"), "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_upload_failure(c.error), c.word) << c.error.code;
}

TEST(ProductionError, CancelledErrorIsNotAProductionError) {
  // Besides the other code and category, the `params` key is missing altogether rather than empty.
  // The correlation id is the same as for production errors.
  EXPECT_EQ(wire(production_cancelled_error()),
            R"({"schemaVersion":1,"code":"qor.task.cancelled","category":"cancelled",)"
            R"("messageKey":"errors.task.cancelled","recoverable":true,"retryable":false,"correlationId":"wyk-production"})");
}

TEST(ProductionError, FitBaselineReader) {
  const std::string baseline =
      R"({"schemaVersion":"0.1","runId":"run-1","garments":[{"sourceId":"s1","ownerKey":"k","objects":[]}]})";
  // Whitespace after the document is accepted, but a second value is not, with or without a space
  // between them. `runId` is required, while `garments` may be left out. The last row is a byte
  // that cannot occur in UTF-8.
  const struct {
    std::string bytes;
    bool reads;
  } cases[] = {
      {"", false},
      {baseline, true},
      {baseline + "  \n\r\n\t ", true},
      {baseline + " {}", false},
      {baseline + baseline, false},
      {R"({"schemaVersion":"0.1","runId":"run-1"})", true},  // garments default to none
      {R"({"schemaVersion":"0.1"})", false},
      {"[1]", false},
      {"\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fit_baseline(c.bytes).has_value(), c.reads) << c.bytes;
  const auto read = parse_fit_baseline(baseline + "\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->run_id, "run-1");
  // Stops the test on an empty list, since the next check indexes the first garment.
  ASSERT_EQ(read->garments.size(), 1u);
  EXPECT_EQ(read->garments[0].owner_key, "k");
}

}  // namespace
}  // namespace qor::orchestrator::wyk_production_errors_test
