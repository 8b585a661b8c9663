/*
 * Checks the capabilities list for several host configurations: which ids are available, which are
 * not, and which of those carry a reason. Every snapshot passes through one helper that checks
 * size, order and entry shape and returns a map from id to state, so the tests compare only sets,
 * counts and single entries. A configuration is made by setting or clearing services on a fresh
 * host fixture, and fakes supply the answers where presence alone does not decide. The single
 * deployment entry is also compared as text.
 */
#include "provider-host/host/capabilities.h"

#include <gtest/gtest.h>

#include "provider-host/host/host_test_util.h"

namespace qor::host::capabilities_test {
namespace {

using namespace testing;

// The ids in the order every list must carry them.
const char* const kIds[] = {
    "task.list", "environment.getSnapshot", "environment.checkNetwork", "environment.testWebsites",
    "environment.observeGameWindow", "environment.inspectManagerApps", "environment.observePlay",
    "tools.observeConnection", "tools.actConnection", "environment.startPlay", "environment.stopPlay",
    "environment.planDeployment", "environment.executeDeployment", "environment.verifyEditor", "demo.task",
    "overlay.snapshot", "inspection.queries", "inspection.requestRun", "production.useCase", "production.recipes",
    "recipe.exportProjectDraft", "dependencies.queries", "catalog.ingestLibraryPage", "catalog.beginLibrarySync",
    "catalog.finishLibrarySync", "catalog.librarySyncStatus", "library.beginDownload", "library.observeDownload",
    "library.downloadStatus", "library.list", "catalog.searchProducts", "library.importFolders",
    "library.entryMetadata", "library.updateEntryMetadata", "library.removeLocalEntries", "library.removalPreview",
    "library.removeFiles", "library.removalStatus", "library.pendingRemovals", "library.resolveRemoval",
    "recipeDraft.selectionStatus", "library.productFiles", "recipeDraft.list", "recipeDraft.get", "recipeDraft.save",
    "recipeDraft.addSelection", "project.import-copy", "project.setNote", "packages.query", "packages.listRepos",
    "packages.packageCatalog", "packages.removeOps", "packages.installOps", "packages.registerOps",
    "packages.repoOps", "packages.createOps", "packages.repoCatalogOps", "packages.templatesOps",
    "packages.repoLifecycleOps", "environment.getScenarioSop", "environment.checkScenarioEnvironment",
    "library.importPaths", "library.removeCards", "wyk.production", "terms.getProduct", "terms.checkUse",
    "terms.refreshProduct", "terms.refreshLibrary", "environment.unityLicense", "environment.checkUnityLicense"};

// Compared as compact text, so a member in another place fails just as a changed value does.
const std::string kReason =
    R"({"contractVersion":"0.1","code":"qor.deployment.unavailable","category":"unavailable",)"
    R"("messageKey":"errors.deployment.failed","recoverable":true,"retryable":false,)"
    R"("correlationId":"corr-capability-deployment"})";

// id -> "available" / "unavailable" / "unavailable+reason"; also checks the
// order and that no entry carries anything else.
std::map<std::string, std::string> read_list(const Value& list) {
  std::map<std::string, std::string> out;
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
  // result cannot do. The test therefore goes on after a wrong size, and the loop is bounded by
  // both the list and 70, so it reads past neither the list nor `kIds`.
  EXPECT_EQ(list.size(), 70u);
  for (std::size_t i = 0; i < list.size() && i < 70; ++i) {
    const Value& e = list[i];
    EXPECT_EQ(e["operationId"], kIds[i]) << "position " << i + 1;
    std::string a = e["availability"].get<std::string>();
    // An entry has three members with a reason and two without, so an unexpected extra member
    // fails in either shape.
    if (e.contains("reason")) {
      EXPECT_EQ(support::json::write_compact(e["reason"]), kReason);
      EXPECT_EQ(e.size(), 3u);
      // The suffix makes a state of its own: such an entry no longer equals plain "unavailable"
      // and has to be asked for separately.
      a += "+reason";
    } else {
      EXPECT_EQ(e.size(), 2u) << e;
    }
    // A repeated id would overwrite its earlier state here, but the position check above has
    // already reported it.
    out[e["operationId"].get<std::string>()] = a;
  }
  return out;
}

// Matches the whole state, so asking for "unavailable" leaves out the entries with a reason.
std::set<std::string> with(const std::map<std::string, std::string>& list, const std::string& availability) {
  std::set<std::string> ids;
  for (const auto& [id, a] : list) {
    if (a == availability) ids.insert(id);
  }
  return ids;
}

// Eight ids that need the environment service and the three deployment ids. All eleven are
// available with that service and unavailable without it; only the last three then give a reason.
const std::set<std::string> kRuleBAndC = {
    "environment.checkNetwork", "environment.testWebsites", "environment.inspectManagerApps",
    "environment.observePlay", "tools.observeConnection", "tools.actConnection", "environment.startPlay",
    "environment.stopPlay", "environment.planDeployment", "environment.executeDeployment",
    "environment.checkScenarioEnvironment"};

// The wyk program with every face configured.
void give_wyk_services(ProviderHostState& s) {
  // The environment service is left unset on purpose of the tests below, which expect its eleven
  // entries to be unavailable.
  s.unity_license = std::make_shared<UnityLicenseContext>();
  s.wyk_production = std::make_shared<FakeWykProduction>();
  s.production = std::make_shared<ProductionService>();
  s.download_intents = std::make_shared<DownloadIntentService>();
  s.library = std::make_shared<FakeLibrary>();
  s.job_execution = std::make_shared<JobExecutionService>();
  // "inspection.requestRun" needs this flag as well as the library itself.
  s.job_execution->has_library_handles = true;
  s.job_execution->identity_probe = std::make_shared<FakeProbe>();
  s.project_commands = std::make_shared<FakeProjectCommands>();
  s.packages = std::make_shared<FakePackages>();
}

TEST(Capabilities, OrchestratorProgram) {
  HostFixture f;
  f.state.unity_license = std::make_shared<UnityLicenseContext>();
  f.state.environment = std::make_shared<FakeEnvironment>();
  const auto list = read_list(capabilities_snapshot(f.state));
  std::set<std::string> expected = kRuleBAndC;
  // Six entries that are available whatever the state holds, and "environment.unityLicense", which
  // needs only the context set above.
  expected.insert({"task.list", "environment.getSnapshot", "environment.observeGameWindow",
                   "environment.verifyEditor", "demo.task", "environment.getScenarioSop",
                   "environment.unityLicense"});
  EXPECT_EQ(with(list, "available"), expected);
  // 70 entries less the 11 of the environment group and the 7 just added leave 52.
  EXPECT_EQ(with(list, "unavailable").size(), 52u);
  // With the environment service present, the deployment entries are available and carry no
  // reason.
  EXPECT_TRUE(with(list, "unavailable+reason").empty());
}

TEST(Capabilities, WykProgramWithEveryFace) {
  HostFixture f;
  give_wyk_services(f.state);
  const auto list = read_list(capabilities_snapshot(f.state));
  // 70 less the 11 that need the environment service. The count is reached only if the fakes, as
  // constructed, answer yes to what the rules ask.
  EXPECT_EQ(with(list, "available").size(), 59u);
  std::set<std::string> unavailable = with(list, "unavailable");
  const auto reasoned = with(list, "unavailable+reason");
  EXPECT_EQ(reasoned, (std::set<std::string>{"environment.planDeployment", "environment.executeDeployment",
                                             "environment.checkScenarioEnvironment"}));
  // The two states are kept apart by the helper, so they are joined before the comparison with the
  // whole group.
  unavailable.insert(reasoned.begin(), reasoned.end());
  EXPECT_EQ(unavailable, kRuleBAndC);
}

TEST(Capabilities, WykProgramWithoutWarehouse) {
  HostFixture f;
  give_wyk_services(f.state);
  // Clearing the library alone takes away its own entries, both download entries, the dependency
  // queries and the inspection run.
  f.state.library = nullptr;
  f.state.wyk_production = nullptr;
  f.state.job_execution->has_library_handles = false;
  const auto list = read_list(capabilities_snapshot(f.state));
  // The sum is 11 for the environment group, 28 that need only the library, 2 downloads, 1 for
  // dependency queries, 1 for the inspection run and 2 that need `wyk_production`: 45. Both states
  // are counted because three of the eleven carry a reason.
  EXPECT_EQ(with(list, "unavailable").size() + with(list, "unavailable+reason").size(), 45u);
  for (const char* id : {"dependencies.queries", "library.beginDownload", "library.observeDownload",
                         "inspection.requestRun", "wyk.production", "environment.checkUnityLicense",
                         "library.downloadStatus", "terms.refreshLibrary"}) {
    EXPECT_EQ(list.at(id), "unavailable") << id;
  }
  // These two rest on the license context and the job service, which are still set, so losing the
  // library must not touch them.
  EXPECT_EQ(list.at("environment.unityLicense"), "available");
  EXPECT_EQ(list.at("overlay.snapshot"), "available");
}

// Each row: which answers of the packages face are set, and what the eleven
// packages entries then read.
TEST(Capabilities, PackagesAnswers) {
  HostFixture f;
  // Without a packages face even the entry that asks only for its presence is unavailable.
  EXPECT_EQ(with(read_list(capabilities_snapshot(f.state)), "available").count("packages.query"), 0u);

  auto packages = std::make_shared<FakePackages>();
  packages->read = packages->reg = packages->catalogs = packages->templates = false;
  // Position 1 is install, so of create, install and remove only install may come out available.
  packages->ops = {false, true, false, false, false, false};
  // One flag of the three, here the middle one, is enough for "packages.repoOps".
  packages->edit = {false, true, false};
  packages->lifecycle = {false, false, false};
  // The state shares this object with the test, so the answers changed further down reach the next
  // snapshot without setting the pointer again.
  f.state.packages = packages;
  auto list = read_list(capabilities_snapshot(f.state));
  const std::map<std::string, std::string> expected = {
      {"packages.query", "available"},         {"packages.listRepos", "unavailable"},
      {"packages.packageCatalog", "unavailable"}, {"packages.removeOps", "unavailable"},
      {"packages.installOps", "available"},    {"packages.registerOps", "unavailable"},
      {"packages.repoOps", "available"},       {"packages.createOps", "unavailable"},
      {"packages.repoCatalogOps", "unavailable"}, {"packages.templatesOps", "unavailable"},
      {"packages.repoLifecycleOps", "unavailable"}};
  for (const auto& [id, a] : expected) EXPECT_EQ(list.at(id), a) << id;

  // Now positions 0 and 3: create and remove become available and install is lost. Edit and
  // lifecycle swap as well, which shows that each snapshot asks the face anew.
  packages->ops = {true, false, false, true, false, false};
  packages->lifecycle = {false, false, true};
  packages->edit = {false, false, false};
  list = read_list(capabilities_snapshot(f.state));
  EXPECT_EQ(list.at("packages.createOps"), "available");
  EXPECT_EQ(list.at("packages.installOps"), "unavailable");
  EXPECT_EQ(list.at("packages.removeOps"), "available");
  EXPECT_EQ(list.at("packages.repoLifecycleOps"), "available");
  EXPECT_EQ(list.at("packages.repoOps"), "unavailable");
}

// An executor or probe that is present but says no counts as missing.
TEST(Capabilities, AnswersOfExecutorAndProbe) {
  HostFixture f;
  give_wyk_services(f.state);
  auto library = std::make_shared<FakeLibrary>();
  library->queries = false;
  f.state.library = library;
  auto probe = std::make_shared<FakeProbe>();
  probe->available = false;
  f.state.job_execution->identity_probe = probe;
  auto list = read_list(capabilities_snapshot(f.state));
  EXPECT_EQ(list.at("dependencies.queries"), "unavailable");
  EXPECT_EQ(list.at("recipe.exportProjectDraft"), "unavailable");
  // No answer at all, where the first round had a plain no; both must read unavailable.
  library->queries = std::nullopt;
  // The job service stays and only its probe is gone, so this reaches the null check on the probe
  // itself.
  f.state.job_execution->identity_probe = nullptr;
  list = read_list(capabilities_snapshot(f.state));
  EXPECT_EQ(list.at("dependencies.queries"), "unavailable");
  EXPECT_EQ(list.at("recipe.exportProjectDraft"), "unavailable");
  // Download entries need the intent service besides the library.
  f.state.download_intents = nullptr;
  list = read_list(capabilities_snapshot(f.state));
  EXPECT_EQ(list.at("library.beginDownload"), "unavailable");
  EXPECT_EQ(list.at("library.downloadStatus"), "available");
}

// Compares the written text, which fixes the member order too: operationId, availability, then
// reason.
TEST(Capabilities, DeploymentEntryBytes) {
  EXPECT_EQ(support::json::write_compact(deployment_capability_entry("environment.planDeployment", nullptr)),
            R"({"operationId":"environment.planDeployment","availability":"unavailable","reason":)" + kReason + "}");
  FakeEnvironment env;
  // "x" is in no table: the entry takes any id it is given, and the service only has to be
  // present.
  EXPECT_EQ(support::json::write_compact(deployment_capability_entry("x", &env)),
            R"({"operationId":"x","availability":"available"})");
}

}  // namespace
}  // namespace qor::host
