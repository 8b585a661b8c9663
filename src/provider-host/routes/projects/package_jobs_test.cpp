// The ten package jobs over a scripted packages face: each member's receipt
// and the backend calls behind it, the rejection every member gives and the
// guard each backend code maps to, the drift rule, and the apply jobs'
// check of the backend's item array.
#include "provider-host/routes/projects/package_jobs.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/vpm_errors.h"
#include "provider-host/routes/projects/packages_test_util.h"
#include "support/json/json.h"
#include "tests/support/source_texts.h"

namespace qor::host::package_jobs_test {
namespace {

using support::json::Value;
using testing::ScriptedPackages;

// Goes through the dispatching entry, so each input's operation name and its variant alternative
// must agree. The result is compared as compact text, which makes key order part of what these
// tests pin, not just the values.
std::string run(const ScriptedPackages& face, const PackageOpsJobInput& input) {
  return support::json::write_compact(run_package_ops_job(face, input));
}

// Only the code and the message key vary. The category and correlation id are fixed, and the
// expected rejections show neither of them.
pm::vpm::VpmError vpm_error(std::string_view code, std::string_view key) {
  return app_error_new(code, ErrorCategory::external_failure, key, "corr-vpm-test");
}

// One command with everything expected of it on the scripted face's default answers. The same row
// serves the success test and the failure tests: the input stays as it is, and only the face is
// set to fail.
struct Member {
  PackageOpsJobInput input;
  // Version of the outer PackageOpsResult, such as "0.4". The `schema` below is the longer name
  // carried inside the receipt or rejection, such as "qor.packages-ops/v0.4".
  std::string result_version;
  std::string schema;
  std::string receipt_tail;  // the receipt after schemaVersion, as JSON members
  // The face's log in call order, one text per call: the operation, then its arguments. For the
  // apply commands the preview must come first, as its digest decides whether the second call is
  // made.
  std::vector<std::string> calls;
};

// Built once, on the first call, and shared by the tests. Row order matters: other tests take 0
// (applyRemove), 1 (applyInstall), 5 (removeRepo) and 6 (createProject) by index and expect
// refreshRepo at back(), so a row put before or after these shifts their expectations. The inputs
// also pin pass-through: "com.a" and "com.A" stay two ids, and "not a url" reaches the backend
// unchecked.
const std::vector<Member>& members() {
  static const std::vector<Member> rows = {
      {{"packages.applyRemove", ApplyRemoveInput{support::testing::SourceTexts::request("/p/Proj"), {"com.a", "com.A"}, "d-remove"}},
       "0.1",
       "qor.packages-ops/v0.1",
       R"("kind":"receipt","projectPath":"/p/Proj","confirmedDigest":"d-remove","requestedPackageIds":["com.a","com.A"],)"
       R"("removedItems":[{"kind":"remove","packageId":"com.a"}])",
       {"preview_removal /p/Proj com.a,com.A", "remove_packages /p/Proj com.a,com.A d-remove"}},
      {{"packages.applyInstall", ApplyInstallInput{support::testing::SourceTexts::request("/p/Proj"), {{"com.a", std::nullopt}, {"com.b", "1.2.0"}}, "d-install"}},
       "0.2",
       "qor.packages-ops/v0.2",
       R"("kind":"receipt","projectPath":"/p/Proj","confirmedDigest":"d-install",)"
       R"("requestedPackages":[{"packageId":"com.a","version":null},{"packageId":"com.b","version":"1.2.0"}],)"
       R"("appliedItems":[{"kind":"install","packageId":"com.a"}])",
       {"preview_changes /p/Proj com.a@*,com.b@1.2.0", "apply_changes /p/Proj com.a@*,com.b@1.2.0 d-install"}},
      {{"packages.registerLocalPackage", RegisterLocalPackageInput{"/pkgs/local"}},
       "0.3",
       "qor.packages-ops/v0.3",
       R"("kind":"registered","packageRoot":"/pkgs/local")",
       {"register_local_package /pkgs/local"}},
      {{"packages.addLocalRepo", AddLocalRepoInput{"/repos/local", "Local"}},
       "0.4",
       "qor.packages-ops/v0.4",
       R"("kind":"repoReceipt","repoType":"local","path":"/repos/local","name":"Local")",
       {"add_local_repository /repos/local Local"}},
      {{"packages.addRemoteRepo", AddRemoteRepoInput{"not a url", "Remote"}},
       "0.4",
       "qor.packages-ops/v0.4",
       R"("kind":"repoReceipt","repoType":"remote","url":"not a url","name":"Remote")",
       {"add_remote_repository not a url Remote"}},
      {{"packages.removeRepo", RepoIdInput{"com.r"}},
       "0.4",
       "qor.packages-ops/v0.4",
       R"("kind":"removed","repoId":"com.r")",
       {"remove_repository com.r"}},
      {{"packages.createProject", CreateProjectInput{support::testing::SourceTexts::request("/work"), "New", std::nullopt}},
       "0.5",
       "qor.packages-ops/v0.5",
       R"("kind":"created","projectId":"proj-New","projectPath":"/work/New")",
       {"create_template_project /work New <default>"}},
      {{"packages.enableRepo", RepoIdInput{"com.r"}},
       "0.6",
       "qor.packages-ops/v0.6",
       R"("kind":"enabled","repoId":"com.r")",
       {"enable_repository com.r"}},
      {{"packages.disableRepo", RepoIdInput{"com.r"}},
       "0.6",
       "qor.packages-ops/v0.6",
       R"("kind":"disabled","repoId":"com.r")",
       {"disable_repository com.r"}},
      {{"packages.refreshRepo", RepoIdInput{"com.r"}},
       "0.6",
       "qor.packages-ops/v0.6",
       R"("kind":"refreshed","repoId":"com.r","cacheUpdated":true)",
       {"refresh_repository com.r"}},
  };
  // The digests "d-remove" and "d-install" above equal those the scripted previews return, which
  // is what lets both apply rows get past the drift check.
  return rows;
}

// Plain concatenation with no escaping, so `result` must already be valid compact JSON with its
// keys in the order the job writes them.
std::string wrapped(const Member& m, const std::string& result) {
  return R"({"schemaVersion":")" + m.result_version + R"(","operation":")" + m.input.operation + R"(","result":)" +
         result + "}";
}

// The guard word is used twice: "preview_drift" gives guard "preview_drift" and code
// "qor.packages.preview_drift". `detail` goes in raw, so a caller whose text holds quotes must
// pass them already escaped as JSON.
std::string rejection(const Member& m, std::string_view guard, std::string_view detail) {
  return wrapped(m, R"({"schemaVersion":")" + m.schema + R"(","kind":"rejected","guard":")" + std::string(guard) +
                        R"(","code":"qor.packages.)" + std::string(guard) + R"(","detail":")" + std::string(detail) +
                        "\"}");
}

// Each row gets a face of its own, so the recorded calls belong to that command alone and an extra
// or repeated backend call fails the comparison.
TEST(PackageJobs, EachMemberEndsWithItsReceiptAfterItsBackendCalls) {
  for (const Member& m : members()) {
    SCOPED_TRACE(m.input.operation);
    ScriptedPackages face;
    EXPECT_EQ(run(face, m.input), wrapped(m, R"({"schemaVersion":")" + m.schema + "\"," + m.receipt_tail + "}"));
    EXPECT_EQ(face.calls(), m.calls);
  }
  // The backend's own cacheUpdated answer must come through: a refresh that changed nothing is
  // still a receipt, with the flag false. This relies on refreshRepo being the last row.
  ScriptedPackages face;
  face.cache_updated = false;
  EXPECT_NE(run(face, members().back().input).find(R"("cacheUpdated":false)"), std::string::npos);
}

// Failures are injected at each backend step of each command. A guard depends on both the code and
// the command: no_matching_package is package_not_found for applyInstall but execution_failed for
// applyRemove, and package_not_installed is the other way round.
TEST(PackageJobs, BackendCodesMapToTheMembersGuards) {
  // Columns: preview_drift, no_matching_package, package_not_installed, any other code.
  const std::vector<std::pair<std::string, std::string>> codes = {
      {"qor.vpm.preview_drift", "errors.vpm.previewDrift"},
      {"qor.vpm.no_matching_package", "errors.vpm.noMatchingPackage"},
      {"qor.vpm.package_not_installed", "errors.vpm.removeFailed"},
      {"qor.vpm.repo_not_found", "errors.vpm.repoNotFound"},
  };
  // Each list runs parallel to `codes`, index by index, so a new code needs a new entry in both
  // lists here and a larger count in `others`.
  const std::map<std::string, std::vector<std::string>> guards = {
      {"packages.applyInstall", {"preview_drift", "package_not_found", "execution_failed", "execution_failed"}},
      {"packages.applyRemove", {"preview_drift", "execution_failed", "package_not_found", "execution_failed"}},
  };
  // The commands without a row above have no finer guards: even preview_drift ends as
  // execution_failed for them.
  const std::vector<std::string> others(4, "execution_failed");
  for (const Member& m : members()) {
    const auto it = guards.find(m.input.operation);
    const auto& expected = it == guards.end() ? others : it->second;
    for (std::size_t i = 0; i < codes.size(); ++i) {
      SCOPED_TRACE(m.input.operation + " " + codes[i].first);
      const std::string detail = "port code " + codes[i].first + ": " + codes[i].second;
      // The preview step and, for the apply jobs, the apply step map alike.
      ScriptedPackages failing;
      // `fail` strikes the first backend call. For the apply commands that is the preview, so the
      // single recorded call shows that the apply step was not tried after it.
      failing.fail = vpm_error(codes[i].first, codes[i].second);
      EXPECT_EQ(run(failing, m.input), rejection(m, expected[i], detail));
      EXPECT_EQ(failing.calls().size(), 1u);
      // The remaining commands make one backend call, so they have no later step to fail.
      if (it == guards.end()) continue;
      ScriptedPackages late;
      // `act_fail` lets the preview succeed and strikes the second call, hence two recorded calls
      // with the same guard and detail as before.
      late.act_fail = vpm_error(codes[i].first, codes[i].second);
      EXPECT_EQ(run(late, m.input), rejection(m, expected[i], detail));
      EXPECT_EQ(late.calls().size(), 2u);
    }
  }
}

// Uses the error constructors of vpm_errors instead of hand-made codes, so a renamed code or
// message key there shows up here. The id, template name or message given to them does not appear
// in the detail, which holds just code and key.
TEST(PackageJobs, TheBackendsOwnErrorsGiveTheirCodeAndMessageKey) {
  ScriptedPackages face;
  face.fail = pm::vpm::repo_not_found_error("com.none");
  EXPECT_EQ(run(face, {"packages.removeRepo", RepoIdInput{"com.none"}}),
            rejection(members()[5], "execution_failed", "port code qor.vpm.repo_not_found: errors.vpm.repoNotFound"));
  face.fail = pm::vpm::template_missing_error("Nope");
  EXPECT_EQ(run(face, {"packages.createProject", CreateProjectInput{support::testing::SourceTexts::request("/work"), "New", "Nope"}}),
            rejection(members()[6], "execution_failed", "port code qor.vpm.template_missing: errors.vpm.templateMissing"));
  face.fail = pm::vpm::package_not_installed_error("not installed", "com.z");
  EXPECT_EQ(run(face, {"packages.applyRemove", ApplyRemoveInput{support::testing::SourceTexts::request("/p/Proj"), {"com.z"}, "d"}}),
            rejection(members()[0], "package_not_found",
                      "port code qor.vpm.package_not_installed: errors.vpm.removeFailed"));
}

// The comparison is exact: "D-INSTALL" differs from "d-install" only in case, and "d-remov" is
// "d-remove" one character short. Both are drift, and the detail names the confirmed digest first,
// then the recomputed one.
TEST(PackageJobs, ADigestThatDiffersEvenInLetterCaseIsDriftAndNothingIsApplied) {
  ScriptedPackages face;
  EXPECT_EQ(run(face, {"packages.applyInstall", ApplyInstallInput{support::testing::SourceTexts::request("/p/Proj"), {{"com.a", std::nullopt}}, "D-INSTALL"}}),
            rejection(members()[1], "preview_drift",
                      "confirmed digest D-INSTALL does not match the re-computed preview digest d-install"));
  // The preview is the one call made; no apply_changes follows it.
  EXPECT_EQ(face.calls(), std::vector<std::string>{"preview_changes /p/Proj com.a@*"});
  EXPECT_EQ(run(face, {"packages.applyRemove", ApplyRemoveInput{support::testing::SourceTexts::request("/p/Proj"), {"com.a"}, "d-remov"}}),
            rejection(members()[0], "preview_drift",
                      "confirmed digest d-remov does not match the re-computed preview digest d-remove"));
  // The face is shared by both halves, so two calls in total means one preview each and no
  // remove_packages.
  EXPECT_EQ(face.calls().size(), 2u);
}

// Covers an apply call that succeeds but answers in the wrong shape. The digests match on purpose,
// so that each row gets as far as the check of the answer.
TEST(PackageJobs, ApplyResultsMustHoldTheirItemArray) {
  const PackageOpsJobInput install{"packages.applyInstall", ApplyInstallInput{support::testing::SourceTexts::request("/p/Proj"), {{"com.a", "1.0.0"}}, "d-install"}};
  const PackageOpsJobInput remove{"packages.applyRemove", ApplyRemoveInput{support::testing::SourceTexts::request("/p/Proj"), {"com.a"}, "d-remove"}};
  // Raw strings that already hold the JSON escapes \" because rejection() inserts the detail
  // unescaped.
  const std::string no_applied = R"(the backend result carried no `applied` item array (port contract: {\"applied\": items}))";
  const std::string no_removed = R"(the backend result carried no `removed` item array (port contract: {\"removed\": items}))";
  struct Row {
    const char* answer;
    bool install;
    std::string expected;  // "" for a receipt
  };
  // An empty array is a valid answer and gives a receipt with no items. A missing key, an object
  // or null in place of the array, the other command's key, and an answer that is not an object at
  // all are each rejected.
  const std::vector<Row> rows = {
      {R"({"applied":[]})", true, ""},
      {R"({})", true, no_applied},
      {R"({"applied":{}})", true, no_applied},
      {R"([{"applied":[]}])", true, no_applied},
      {R"({"removed":[]})", true, no_applied},
      {R"({"removed":[]})", false, ""},
      {R"({"removed":null})", false, no_removed},
      {R"("removed")", false, no_removed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer);
    ScriptedPackages face;
    (row.install ? face.applied : face.removed) = support::json::parse(row.answer).value();
    const std::string out = run(face, row.install ? install : remove);
    if (row.expected.empty()) {
      // The closing brace in the searched text also pins the item array as the receipt's last key,
      // not only that it is empty.
      EXPECT_NE(out.find(row.install ? R"("appliedItems":[]})" : R"("removedItems":[]})"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, rejection(members()[row.install ? 1 : 0], "execution_failed", row.expected));
    }
  }
}

}  // namespace
}  // namespace qor::host::package_jobs_test
