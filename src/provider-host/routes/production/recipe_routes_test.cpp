/*
 * Pins the exact JSON text of a serialized project draft, first with filled lists and absent
 * optional members, then with both lists empty.
 */
#include "provider-host/routes/production/recipe_routes.h"

#include <gtest/gtest.h>

namespace qor::host::recipe_routes_test {
namespace {

namespace oc = orchestrator;

TEST(ProjectDraftDocument, WritesNullsAndLeavesOutOnlyTheLockedVersion) {
  oc::ProjectDraftDocumentV01 draft;
  draft.draft_id = "d";
  draft.exported_at = "t";
  draft.origin.project_path = "/";
  draft.origin.qor_identity_status = oc::QorIdentityStatus::unreadable;
  // The first dependency has no locked version and the second has one, so a single document shows
  // the key both left out and written.
  draft.dependencies = {{"com.a", "^1", std::nullopt}, {"com.b", "1.0.0", "1.0.1"}};
  draft.missing = {"titleSemantics", "environmentUnityVersion", "assets"};
  EXPECT_EQ(support::json::write_compact(serialize_project_draft_document_v01(draft)),
            R"({"draftId":"d","exportedAt":"t","origin":{"projectPath":"/","projectName":null,)"
            R"("qorIdentityStatus":"unreadable"},"environment":{"unityVersionConstraint":null},)"
            R"("dependencies":[{"packageId":"com.a","versionConstraint":"^1"},)"
            R"({"packageId":"com.b","versionConstraint":"1.0.0","lockedVersion":"1.0.1"}],)"
            R"("missing":["titleSemantics","environmentUnityVersion","assets"]})");
  draft.dependencies.clear();
  draft.missing.clear();
  // Empty lists must still be written as `[]`. The searched text includes the closing brace, which
  // also pins them to the end of the object.
  const auto empty = support::json::write_compact(serialize_project_draft_document_v01(draft));
  EXPECT_NE(empty.find(R"("dependencies":[],"missing":[]})"), std::string::npos) << empty;
}

}  // namespace
}  // namespace qor::host::recipe_routes_test
