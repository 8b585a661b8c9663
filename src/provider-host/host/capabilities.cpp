/*
 * Builds the list of operations and their availability by walking one fixed table in which each id
 * names a rule. What the optional services answer is first read into local flags, so each question
 * is put at most once per list, however many rows depend on it. The rows are then written in table
 * order. Deployment rows take a path of their own, because without the environment service they
 * also carry a reason cut from an error reply.
 */
#include "provider-host/host/capabilities.h"

#include <algorithm>
#include <array>

#include "project-manager/vpm/packages_backend.h"
#include "provider-host/host/replies.h"

namespace qor::host {

using support::json::Value;

namespace {

// Which presence or answer decides an entry.
enum class Rule { A, B, C, D, E, F, G, H, I, J, K, L, N, O, M_read_repos, M_create, M_install, M_remove,
                  // The M_ rules differ in which answer of the packages face decides them; L asks
                  // only whether the face is there.
                  M_register, M_repo_edit, M_repo_catalogs, M_templates, M_repo_lifecycle };

// `id` views a string literal, which lives as long as the program, so the table owns nothing and
// can be constexpr.
struct Operation {
  std::string_view id;
  Rule rule;
};

// Row order is output order, and the tests check every position. A new operation needs its row
// here, a new count in the assertion below and its id at the same place in the test's list.
constexpr Operation kOperations[] = {
    {"task.list", Rule::A},
    {"environment.getSnapshot", Rule::A},
    {"environment.checkNetwork", Rule::B},
    {"environment.testWebsites", Rule::B},
    {"environment.observeGameWindow", Rule::A},
    {"environment.inspectManagerApps", Rule::B},
    {"environment.observePlay", Rule::B},
    {"tools.observeConnection", Rule::B},
    {"tools.actConnection", Rule::B},
    {"environment.startPlay", Rule::B},
    {"environment.stopPlay", Rule::B},
    {"environment.planDeployment", Rule::C},
    {"environment.executeDeployment", Rule::C},
    {"environment.verifyEditor", Rule::A},
    {"demo.task", Rule::A},
    {"overlay.snapshot", Rule::D},
    {"inspection.queries", Rule::D},
    {"inspection.requestRun", Rule::E},
    {"production.useCase", Rule::G},
    {"production.recipes", Rule::D},
    {"recipe.exportProjectDraft", Rule::F},
    {"dependencies.queries", Rule::H},
    {"catalog.ingestLibraryPage", Rule::I},
    {"catalog.beginLibrarySync", Rule::I},
    {"catalog.finishLibrarySync", Rule::I},
    {"catalog.librarySyncStatus", Rule::I},
    {"library.beginDownload", Rule::J},
    {"library.observeDownload", Rule::J},
    {"library.downloadStatus", Rule::I},
    {"library.list", Rule::I},
    {"catalog.searchProducts", Rule::I},
    {"library.importFolders", Rule::I},
    {"library.entryMetadata", Rule::I},
    {"library.updateEntryMetadata", Rule::I},
    {"library.removeLocalEntries", Rule::I},
    {"library.removalPreview", Rule::I},
    {"library.removeFiles", Rule::I},
    {"library.removalStatus", Rule::I},
    {"library.pendingRemovals", Rule::I},
    {"library.resolveRemoval", Rule::I},
    {"recipeDraft.selectionStatus", Rule::I},
    {"library.productFiles", Rule::I},
    {"recipeDraft.list", Rule::I},
    {"recipeDraft.get", Rule::I},
    {"recipeDraft.save", Rule::I},
    {"recipeDraft.addSelection", Rule::I},
    {"project.import-copy", Rule::K},
    {"project.setNote", Rule::K},
    {"packages.query", Rule::L},
    {"packages.listRepos", Rule::M_read_repos},
    {"packages.packageCatalog", Rule::M_read_repos},
    {"packages.removeOps", Rule::M_remove},
    {"packages.installOps", Rule::M_install},
    {"packages.registerOps", Rule::M_register},
    {"packages.repoOps", Rule::M_repo_edit},
    {"packages.createOps", Rule::M_create},
    {"packages.repoCatalogOps", Rule::M_repo_catalogs},
    {"packages.templatesOps", Rule::M_templates},
    {"packages.repoLifecycleOps", Rule::M_repo_lifecycle},
    {"environment.getScenarioSop", Rule::A},
    {"environment.checkScenarioEnvironment", Rule::C},
    {"library.importPaths", Rule::I},
    {"library.removeCards", Rule::I},
    {"wyk.production", Rule::N},
    {"terms.getProduct", Rule::I},
    {"terms.checkUse", Rule::I},
    {"terms.refreshProduct", Rule::I},
    {"terms.refreshLibrary", Rule::I},
    {"environment.unityLicense", Rule::O},
    {"environment.checkUnityLicense", Rule::N},
};
// Stops the build when a row is added or dropped without the count being changed too.
static_assert(std::size(kOperations) == 70);

// The packages face's answers, asked once per list; all unset without a face.
struct PackageAnswers {
  bool read_repositories = false;
  // Positions 0, 1 and 3 are read as create, install and remove; the other three decide no entry
  // here.
  std::array<bool, 6> operations{};
  bool register_local = false;
  // One set flag is enough to make the repository edit entry available; `repo_lifecycle` is read
  // the same way.
  std::array<bool, 3> repo_edit{};
  bool read_catalogs = false;
  std::array<bool, 3> repo_lifecycle{};
  bool templates = false;
};

bool any(const std::array<bool, 3>& flags) { return std::ranges::any_of(flags, [](bool b) { return b; }); }

// Writes exactly two members; a reason is added only by deployment_capability_entry.
Value entry(std::string_view id, bool available) {
  Value v = Value::object();
  v["operationId"] = id;
  v["availability"] = available ? "available" : "unavailable";
  return v;
}

}  // namespace

// Only tests `environment` for null and never looks inside it. The id is copied as given, without
// a lookup in the table.
Value deployment_capability_entry(std::string_view operation_id, const EnvironmentService* environment) {
  Value v = Value::object();
  v["operationId"] = operation_id;
  if (environment) {
    v["availability"] = "available";
    return v;
  }
  v["availability"] = "unavailable";
  // A whole error reply is built only to take its "error" member, so the reason has the same shape
  // as an error sent in a reply. The correlation id is a fixed text because the entry belongs to
  // no single request.
  Value reply = build_error_response("capability", "corr-capability-deployment", "qor.deployment.unavailable",
                                     "errors.deployment.failed", "unavailable");
  v["reason"] = reply["error"];
  return v;
}

Value capabilities_snapshot(const ProviderHostState& state) {
  // Starts with every answer false, so without a packages face all M_ rules come out unavailable
  // and need no null check later.
  PackageAnswers p;
  if (state.packages) {
    p.read_repositories = state.packages->can_read_repositories();
    p.operations = state.packages->package_operation_flags();
    p.register_local = state.packages->can_register_local_packages();
    p.repo_edit = state.packages->repository_edit_flags();
    p.read_catalogs = state.packages->can_read_repository_catalogs();
    p.repo_lifecycle = state.packages->repository_lifecycle_flags();
    p.templates = state.packages->can_list_templates();
  }
  const bool environment = state.environment != nullptr;
  const bool jobs = state.job_execution != nullptr;
  const bool library = state.library != nullptr;
  // The order of the conditions matters: `jobs` is tested first, so the job service is not
  // dereferenced when it is null. The probe below is guarded in the same way, first the service,
  // then the probe, then its answer.
  const bool inspection_runs = jobs && state.job_execution->has_library_handles && library;
  const bool identity_probe =
      jobs && state.job_execution->identity_probe && state.job_execution->identity_probe->is_available();
  bool dependency_queries = false;
  // No answer counts as no.
  if (library) dependency_queries = state.library->dependency_queries_available().value_or(false);
  const bool packages = state.packages != nullptr;

  Value list = Value::array();
  for (const auto& op : kOperations) {
    // Handled before the switch because these rows may need a third member, which entry() does not
    // write.
    if (op.rule == Rule::C) {
      list.push_back(deployment_capability_entry(op.id, state.environment.get()));
      continue;
    }
    bool available = false;
    switch (op.rule) {
      case Rule::A: available = true; break;
      case Rule::B: available = environment; break;
      // Not reached, as these rows continue above. The case keeps the switch complete, so a
      // compiler that checks enum switches can report a new rule without a case.
      case Rule::C: break;
      case Rule::D: available = jobs; break;
      case Rule::E: available = inspection_runs; break;
      case Rule::F: available = identity_probe; break;
      case Rule::G: available = state.production != nullptr; break;
      case Rule::H: available = dependency_queries; break;
      case Rule::I: available = library; break;
      case Rule::J: available = library && state.download_intents != nullptr; break;
      case Rule::K: available = state.project_commands != nullptr; break;
      case Rule::L: available = packages; break;
      // Also decides "environment.checkUnityLicense", while "environment.unityLicense" follows the
      // next rule; one of the two can be available without the other.
      case Rule::N: available = state.wyk_production != nullptr; break;
      case Rule::O: available = state.unity_license != nullptr; break;
      case Rule::M_read_repos: available = p.read_repositories; break;
      // With the flags {true, false, false, true, false, false}, create and remove are available
      // and install is not.
      case Rule::M_create: available = p.operations[0]; break;
      case Rule::M_install: available = p.operations[1]; break;
      case Rule::M_remove: available = p.operations[3]; break;
      case Rule::M_register: available = p.register_local; break;
      case Rule::M_repo_edit: available = any(p.repo_edit); break;
      case Rule::M_repo_catalogs: available = p.read_catalogs; break;
      case Rule::M_templates: available = p.templates; break;
      case Rule::M_repo_lifecycle: available = any(p.repo_lifecycle); break;
    }
    list.push_back(entry(op.id, available));
  }
  return list;
}

}  // namespace qor::host
