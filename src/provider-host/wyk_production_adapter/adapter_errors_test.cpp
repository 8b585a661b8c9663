// The adapter's production errors: every short code of its catalogue with
// its sentence, in the one encoding every production error has, and cause
// texts carried unchanged.

#include "provider-host/wyk_production_adapter/adapter_errors.h"

#include <gtest/gtest.h>

#include "support/codec/codec.h"

namespace qor::host::adapter_errors_test {
namespace {

using support::json::Value;

// The whole wire form of a production error with `detail`.
Value production_wire(std::string_view short_code, std::string_view detail) {
  // Written out by hand instead of being derived from the production code, so a changed key,
  // constant or type there shows up as a difference. The tests compare the whole value, which
  // means an additional or missing key fails as well.
  Value v = Value::object();
  v["schemaVersion"] = 1;
  // The prefix is joined to the short code as it stands: "project_open" gives
  // "qor.wyk_production.project_open".
  v["code"] = "qor.wyk_production." + std::string(short_code);
  v["category"] = "validation";
  v["messageKey"] = "errors.wykProduction.failed";
  v["params"] = Value::object({{"detail", std::string(detail)}});
  v["recoverable"] = true;
  v["retryable"] = false;
  v["correlationId"] = "wyk-production";
  return v;
}

// Pins the wording of the listed sentences and the short code each is paired with here. The
// constants carry no code themselves, so this pairing exists only in the table.
TEST(AdapterErrors, EveryFixedSentenceEncodesAsAProductionError) {
  namespace d = wyk_detail;
  // The sentences are repeated as literals on purpose: comparing a constant with itself would let
  // a changed wording pass. A code may occur more than once, as "editor_unavailable" does with
  // three different sentences.
  const std::vector<std::pair<std::string_view, std::string_view>> catalogue = {
      {"archive_too_large", "Archive has too many entries to inspect."},
      {"editor_unavailable",
       "No verified 2022.3.22f1 / 2022.3.22f1c1 Editor. Prepare it in Avatar environment settings."},
      {"editor_unavailable", "Unity could not start. Check the Editor in Unity Hub, then open again."},
      {"editor_unavailable",
       "Unity did not open the VRChat SDK for this upload. Open the project in Unity, then upload again."},
      {"library_too_large", "Too many local package inputs; narrow the library before selecting."},
      {"open_failed", "Unity answered for another production line."},
      {"process_cleanup_unverified",
       "Close the dedicated Editor and any creator helper before reviewing a manual restore. The protected snapshot "
       "is retained."},
      {"project_exists", "Preparation will not overwrite an existing project."},
      {"project_missing", "Work project is missing."},
      {"project_open", "Close this project's Unity Editor, then reinspect before production."},
      {"result_invalid", "Result has no Avatar identity."},
      {"receipt_invalid", "The Editor reported an unknown upload outcome."},
      {"sdk_handoff_incomplete",
       "Unity opened the project and kept another scene, or the work scene no longer holds this Avatar. Open again "
       "and keep the QOR scene, or reinspect the line."},
      {"sdk_handoff_timeout",
       "Unity did not report this project open within 10 minutes. Once Unity shows the project, VRChat SDK > Show "
       "Control Panel opens the upload panel."},
      {"source_missing", "Selected local input is no longer present."},
      {"source_too_large",
       "One embedded UnityPackage exceeds the 8 GiB intake limit. Extract it and import it separately."},
      {"source_too_large", "Embedded package exceeds the intake limit."},
      {"unity_license_unavailable",
       "Activate this Editor's license in Unity Hub, then retry preparation. Selected materials are retained."},
      {"unity_package_manager_unavailable",
       "Unity's Package Manager service did not start. Allow UnityPackageManager.exe in antivirus software if it is "
       "blocked, then reinspect the retained project. Selected materials are retained."},
      {"upload_timeout", "The VRChat SDK did not finish the upload within 90 minutes."},
  };
  // Runs parallel to the catalogue: entry i here must be the constant for sentence i there. A new
  // sentence therefore has to be inserted at the same position in both lists.
  const std::vector<std::string_view> constants = {
      d::ARCHIVE_TOO_LARGE, d::EDITOR_NOT_VERIFIED, d::EDITOR_NOT_STARTED, d::EDITOR_NO_UPLOAD_PANEL,
      d::LIBRARY_TOO_LARGE, d::OPEN_OTHER_LINE, d::PROCESS_CLEANUP_UNVERIFIED, d::PROJECT_EXISTS,
      d::PROJECT_MISSING, d::PROJECT_OPEN, d::RESULT_NO_AVATAR, d::UPLOAD_OUTCOME_UNKNOWN,
      d::SDK_HANDOFF_INCOMPLETE, d::SDK_HANDOFF_TIMEOUT, d::SOURCE_MISSING, d::SOURCE_TOO_LARGE_EMBEDDED,
      d::SOURCE_TOO_LARGE_LIMIT, d::UNITY_LICENSE_UNAVAILABLE, d::UNITY_PACKAGE_MANAGER_UNAVAILABLE,
      d::UPLOAD_TIMEOUT};
  // Must stop the test on a mismatch, because the loop below indexes constants by the catalogue's
  // size and would read past the end of a shorter list.
  ASSERT_EQ(constants.size(), catalogue.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    const auto& [code, sentence] = catalogue[i];
    EXPECT_EQ(constants[i], sentence) << code;
    // The borrowed and the owning constructor are both checked against the same expected value, so
    // the two cannot drift apart.
    EXPECT_EQ(codec::encode(host_wyk_production_error_text(code, constants[i])), production_wire(code, sentence));
    EXPECT_EQ(codec::encode(host_wyk_production_error(code, std::string(constants[i]))),
              production_wire(code, sentence));
  }
}

// Checks the shape independently of the wording: one neutral detail goes through each listed code,
// including codes that have no sentence in the catalogue above, such as "snapshot_failed".
TEST(AdapterErrors, EveryShortCodeHasTheSameShape) {
  const std::vector<std::string_view> codes = {
      "archive_too_large", "asset_conflict", "bridge_failed", "dependencies_conflict", "dependencies_unavailable",
      "editor_unavailable", "import_failed", "library_failed", "library_too_large", "open_failed",
      "process_cleanup_unverified", "project_exists", "project_failed", "project_missing", "project_open",
      "project_unreadable", "rebuild_failed", "receipt_invalid", "recipe_material_changed", "recipe_material_missing",
      "request_failed", "request_invalid", "restore_failed", "result_invalid", "sdk_handoff_incomplete",
      "sdk_handoff_timeout", "snapshot_failed", "source_drift", "source_invalid", "source_missing",
      "source_too_large", "source_unreadable", "unity_compile_failed", "unity_license_unavailable",
      "unity_package_manager_unavailable", "upload_failed", "upload_timeout"};
  // The fixed count makes adding or dropping a code a deliberate step: the list and this number
  // have to change together.
  ASSERT_EQ(codes.size(), 37u);
  for (std::string_view code : codes) {
    const auto error = host_wyk_production_error_text(code, "Some detail.");
    EXPECT_EQ(codec::encode(error), production_wire(code, "Some detail.")) << code;
    // Has to hold before the next line dereferences params, hence an assertion that ends the test
    // instead of one that carries on.
    ASSERT_TRUE(error.params);
    EXPECT_EQ(error.params->size(), 1u);
    // Neither optional member may be set; the expected wire form has no key for them either.
    EXPECT_FALSE(error.field_path || error.redacted_context);
  }
}

TEST(AdapterErrors, CauseTextsPassUnchanged) {
  // Chosen to expose any clean-up on the way: leading spaces and a final newline would be lost to
  // trimming, while the non-ASCII letter and the backslash would show re-encoding or doubled
  // escaping.
  const std::string cause = "  open /p/Ä\\x.json: No such file or directory (os error 2)\n";
  // Each entry pairs a built error with the short code it must carry. The last two builders take
  // no code from the caller, so for them the pair also checks the fixed "source_invalid".
  const std::vector<std::pair<orchestrator::AppErrorV1, std::string_view>> built = {
      {production_error_with_text("rebuild_failed", cause), "rebuild_failed"},
      {production_error_from_io("project_failed", orchestrator::IoError{orchestrator::IoErrorKind::other, 2, cause}),
       "project_failed"},
      {production_error_from_json("request_invalid", support::json::JsonError{cause}), "request_invalid"},
      {production_error_from_json("receipt_invalid", codec::CodecError{cause}), "receipt_invalid"},
      {source_invalid_from_zip(support::zip::ZipError{cause}), "source_invalid"},
      {source_invalid_from_message(cause), "source_invalid"},
  };
  // The same cause went into each builder, so one expected detail serves for all of them, whatever
  // type carried the text.
  for (const auto& [error, code] : built) EXPECT_EQ(codec::encode(error), production_wire(code, cause)) << code;
  // A store error keeps its display text as the detail.
  bdl::BdlError store{bdl::BdlError::UnknownProduct{"booth:7"}};
  // The expected detail comes from the store error itself, so this checks that its text is passed
  // on, not how the store words it.
  EXPECT_EQ(codec::encode(library_failed_error(store)), production_wire("library_failed", store.message()));
  EXPECT_EQ(codec::encode(production_unavailable_error("import_sources")),
            production_wire("unavailable", "import_sources is not available in this provider yet."));
}

}  // namespace
}  // namespace qor::host::adapter_errors_test
