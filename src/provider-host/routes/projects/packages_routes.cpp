/*
 * Answers the `packages.` requests from one table whose rows give each method's kind, needed
 * services, param keys, capability and contract version. A request is looked up there, its params
 * are read into PackagesArgs, and its project and capability are checked before any work starts.
 * Queries then run at once against the packages face and return their result in the reply.
 * Commands become a job for the task runtime, and the reply holds just the task id while the
 * outcome comes from the job's own result. Failures become complete error replies carrying the
 * request's ids.
 */
#include "provider-host/routes/projects/packages_routes.h"

#include <unistd.h>

#include <algorithm>

#include "orchestrator/task_runtime/task_submission.h"
#include "project-manager/mutation_marker.h"
#include "project-manager/vpm/change_hold.h"
#include "project-manager/vpm/packages_backend.h"
#include "provider-host/routes/projects/package_jobs.h"
#include "provider-host/faces/project_command_service.h"
#include "provider-host/routes/common/route_params.h"
#include "provider-host/host/roots.h"
#include "support/codec/codec.h"
#include "support/time.h"

namespace qor::host {

namespace {

namespace oc = orchestrator;
using pm::vpm::VpmError;
using Cap = PackagesCapability;

// The order inside these lists matters where read_args takes texts by position: with PATH_NAME,
// t[0] is the path and t[1] the name. Swapping two keys would swap the values without any error.
constexpr std::span<const std::string_view> NO_KEYS{};
constexpr std::string_view PROJECT[] = {"projectPath"};
constexpr std::string_view PROJECT_PACKAGE[] = {"projectPath", "packageId"};
constexpr std::string_view REPO_CATALOG[] = {"repoId", "packageIds"};
constexpr std::string_view PROJECT_IDS[] = {"projectPath", "packageIds"};
constexpr std::string_view PROJECT_PACKAGES[] = {"projectPath", "packages"};
constexpr std::string_view PROJECT_IDS_DIGEST[] = {"projectPath", "packageIds", "confirmedDigest"};
constexpr std::string_view PROJECT_PACKAGES_DIGEST[] = {"projectPath", "packages", "confirmedDigest"};
constexpr std::string_view PACKAGE_ROOT[] = {"packageRoot"};
constexpr std::string_view PATH_NAME[] = {"path", "name"};
constexpr std::string_view URL_NAME[] = {"url", "name"};
constexpr std::string_view REPO_ID[] = {"repoId"};
constexpr std::string_view CREATE[] = {"parent", "name", "template"};

// Names for the table's two bool columns. FACE marks a method that needs the project command
// service. Each row with a projectPath must have it, because the registered-project check
// dereferences that service, and so must each command, because its task runtime comes from there.
constexpr bool QUERY = false, COMMAND = true;
constexpr bool ANY = false, FACE = true;

// name, kind, project command service, params keys, capability, schemaVersion.
constexpr PackagesMethod METHODS[] = {
    {"packages.listRepos", QUERY, ANY, NO_KEYS, Cap::package_listing, "0.1"},
    {"packages.listInstalled", QUERY, FACE, PROJECT, Cap::installed_listing, "0.1"},
    {"packages.packageCatalog", QUERY, FACE, PROJECT_PACKAGE, Cap::package_listing, "0.1"},
    {"packages.repoCatalog", QUERY, ANY, REPO_CATALOG, Cap::repo_catalog, "0.1"},
    {"packages.previewRemove", QUERY, FACE, PROJECT_IDS, Cap::removal, "0.1"},
    {"packages.previewInstall", QUERY, FACE, PROJECT_PACKAGES, Cap::install, "0.2"},
    {"packages.listTemplates", QUERY, ANY, NO_KEYS, Cap::templates, "0.1"},
    {"packages.applyRemove", COMMAND, FACE, PROJECT_IDS_DIGEST, Cap::removal, "0.1"},
    {"packages.applyInstall", COMMAND, FACE, PROJECT_PACKAGES_DIGEST, Cap::install, "0.2"},
    {"packages.registerLocalPackage", COMMAND, FACE, PACKAGE_ROOT, Cap::local_registration, "0.3"},
    {"packages.addLocalRepo", COMMAND, FACE, PATH_NAME, Cap::add_local_repo, "0.4"},
    {"packages.addRemoteRepo", COMMAND, FACE, URL_NAME, Cap::add_remote_repo, "0.4"},
    {"packages.removeRepo", COMMAND, FACE, REPO_ID, Cap::remove_repo, "0.4"},
    {"packages.createProject", COMMAND, FACE, CREATE, Cap::create_project, "0.5"},
    {"packages.enableRepo", COMMAND, FACE, REPO_ID, Cap::enable_repo, "0.6"},
    {"packages.disableRepo", COMMAND, FACE, REPO_ID, Cap::disable_repo, "0.6"},
    {"packages.refreshRepo", COMMAND, FACE, REPO_ID, Cap::refresh_repo, "0.6"},
};

Value error_reply(const RequestIds& ids, std::string_view code, std::string_view key, std::string_view category) {
  return build_error_response(ids.request_id, ids.correlation_id, code, key, category);
}

// Used both when there is no packages face at all and when a FACE method finds no project command
// service; the caller cannot tell the two apart.
Value unavailable(const RequestIds& ids) {
  return error_reply(ids, "qor.packages.unavailable", "errors.packages.unavailable", "unavailable");
}

// One reply for any params that cannot be read. It does not say which key was wrong.
Value packages_invalid_params(const RequestIds& ids) {
  return error_reply(ids, "qor.packages.invalid_params", "errors.packages.invalidParams", "validation");
}

// The backend's failure as it stands: its code, category and message key.
Value backend_error(const RequestIds& ids, const VpmError& e) {
  return error_reply(ids, e.code, e.message_key, category_text(e.category));
}

// The backend's failure with its code re-coded (its category kept).
Value recoded_error(const RequestIds& ids, const VpmError& e, std::string_view code, std::string_view key) {
  return error_reply(ids, code, key, category_text(e.category));
}

// What a method read from its `params`: the project to check, the query's
// arguments, or the command's job input.
struct PackagesArgs {
  // Set by the methods that act on an existing project, and its presence is what triggers the
  // registered-project check and, for queries, the sweep. createProject leaves it empty, so its
  // parent folder is not looked up among the registered projects.
  std::optional<support::RequestText> project_path;
  std::string package_id;
  RepoCatalogParams catalog;
  std::vector<std::string> package_ids;
  std::vector<PackageRequestV1> packages;
  // Set for commands and left empty for queries; handle_packages chooses between submitting a task
  // and running a query by this alone.
  std::optional<PackageOpsJobInput> job;
};

// Picks the reader by method name and returns nullopt for params that do not fit, which the caller
// turns into invalid_params. Just the last branch uses the row's `keys`; the others have readers
// of their own, so changing the key list of such a row does not change what is read here.
std::optional<PackagesArgs> read_args(const PackagesMethod& m, const Value& request) {
  const std::string_view name = m.name;
  PackagesArgs args;
  // Stores the command's name next to its fields, the pair run_package_ops_job dispatches on. The
  // holder id is still unset here; submit_command fills it in.
  const auto job = [&](auto fields) { args.job = PackageOpsJobInput{std::string(name), std::move(fields)}; };
  if (name == "packages.listRepos" || name == "packages.listTemplates") {
    if (!read_empty_params(request)) return std::nullopt;
  } else if (name == "packages.repoCatalog") {
    auto p = read_repo_catalog_params(request);
    if (!p) return std::nullopt;
    args.catalog = std::move(*p);
  } else if (name == "packages.previewRemove" || name == "packages.applyRemove") {
    // Preview and apply share a reader. `m.command` tells it which form it has, as the apply form
    // also carries confirmedDigest.
    auto p = read_package_ids_params(request, m.command);
    if (!p) return std::nullopt;
    // Copies first, since building the job below moves the same fields out of `p`. The path is
    // needed in both places: here for the registration check, in the job for the change.
    args.project_path = p->project_path;
    args.package_ids = p->package_ids;
    if (m.command) job(ApplyRemoveInput{std::move(p->project_path), std::move(p->package_ids), std::move(p->confirmed_digest)});
  } else if (name == "packages.previewInstall" || name == "packages.applyInstall") {
    auto p = read_package_requests_params(request, m.command);
    if (!p) return std::nullopt;
    args.project_path = p->project_path;
    args.packages = p->packages;
    if (m.command) job(ApplyInstallInput{std::move(p->project_path), std::move(p->packages), std::move(p->confirmed_digest)});
  } else if (name == "packages.createProject") {
    auto p = read_create_project_params(request);
    if (!p) return std::nullopt;
    job(std::move(*p));
  } else {
    auto texts = read_text_params(request, m.keys);
    if (!texts) return std::nullopt;
    auto& t = *texts;
    // projectPath is read a second time as a RequestText, the form needed to name a root, so t[0]
    // goes unused here. In packageCatalog t[1] is the packageId.
    if (name == "packages.listInstalled" || name == "packages.packageCatalog") {
      auto path = path_param_of(request, "projectPath");
      if (!path) return std::nullopt;
      args.project_path = std::move(*path);
      if (name == "packages.packageCatalog") args.package_id = t[1];
    } else if (name == "packages.registerLocalPackage") {
      job(RegisterLocalPackageInput{t[0]});
    } else if (name == "packages.addLocalRepo") {
      job(AddLocalRepoInput{t[0], t[1]});
    } else if (name == "packages.addRemoteRepo") {
      job(AddRemoteRepoInput{t[0], t[1]});
    } else {
      // Takes whatever name is left: removeRepo, enableRepo, disableRepo and refreshRepo. A new
      // method with other fields needs a branch above this one, or its first text would be taken
      // for a repoId.
      job(RepoIdInput{t[0]});
    }
  }
  return args;
}

// Whether `path` is, byte for byte, the path of a project of the
// registered-project report, built afresh for this request.
bool is_registered_project(const ProjectCommandService& service, const std::string& path) {
  const auto paths = registered_project_paths(service);
  // Neither side is normalised here: with "/p/Proj" registered, "/p/Proj/" is not found.
  return std::ranges::find(paths, path) != paths.end();
}

template <class T>
Value encode_list(const std::vector<T>& items) {
  // Starts as an array so that an empty list is encoded as [].
  Value list = Value::array();
  for (const auto& item : items) list.push_back(codec::encode(item));
  return list;
}

// The preview plan: the preview's six keys, then schemaVersion, kind and
// projectPath.
Value change_plan(const pm::vpm::ChangePreviewV1& preview, std::string_view schema, const std::string& project) {
  // The encoded preview replaces the whole value, so the three keys must be added after it.
  // `project` is the request's own text, not a path taken from the backend.
  Value plan = codec::encode(preview);
  plan["schemaVersion"] = schema;
  plan["kind"] = "plan";
  plan["projectPath"] = project;
  return plan;
}

// The query's result object, or its error reply.
std::expected<Value, Value> run_query(const PackagesMethod& m, const PackagesFace& face, const PackagesArgs& args,
                                      const RequestIds& ids) {
  // Returns the bare result object, which handle_packages wraps, or on failure a finished error
  // reply, which it passes on unwrapped. The queries without a project come first and each returns
  // before the project path is used.
  const std::string_view name = m.name;
  const auto fail = [&](const VpmError& e) { return std::unexpected(backend_error(ids, e)); };
  if (name == "packages.listRepos") {
    Value result = Value::object();
    // The face's ability picks the answer's shape, and schemaVersion tells the client which one it
    // got: v0.2 with repository states, v0.1 with the plain list. A failing repository_states() is
    // reported as an error; it does not fall back to the plain list.
    if (face.can_read_repository_states()) {
      auto repos = face.repository_states();
      if (!repos) return fail(repos.error());
      result["repos"] = encode_list(*repos);
      result["schemaVersion"] = "qor.packages-repos/v0.2";
    } else {
      auto repos = face.list_repositories();
      if (!repos) return fail(repos.error());
      result["repos"] = encode_list(*repos);
      result["schemaVersion"] = "qor.packages-repos/v0.1";
    }
    return result;
  }
  if (name == "packages.listTemplates") {
    Value result = Value::object();
    result["schemaVersion"] = "qor.packages-templates/v0.1";
    // Unlike the other queries this one has no error to pass on; having no templates gives an
    // empty array.
    result["templates"] = encode_list(face.list_templates());
    return result;
  }
  if (name == "packages.repoCatalog") {
    auto catalog = face.repository_catalog(args.catalog.repo_id, args.catalog.package_ids);
    if (!catalog) return fail(catalog.error());
    Value result = codec::encode(*catalog);
    result["schemaVersion"] = "qor.packages-repo-catalog/v0.1";
    return result;
  }
  // Dereferenced without a test because the four queries that reach this point all have
  // project_path set by read_args. A new query without a project must return above this line.
  const std::string& project_text = args.project_path->text();
  const support::RootName project = provider_host::root_named_by_request(*args.project_path);
  if (name == "packages.listInstalled") {
    Value result = Value::object();
    if (face.can_list_installed_with_updates()) {
      auto listing = face.list_installed_with_updates(project);
      if (!listing) return fail(listing.error());
      // Assigning the encoded listing replaces the object made above, so projectPath and
      // schemaVersion have to follow it.
      result = codec::encode(*listing);
      result["projectPath"] = project_text;
      result["schemaVersion"] = "qor.packages-installed/v0.2";
    } else {
      auto installed = face.list_installed_packages(project);
      if (!installed) return fail(installed.error());
      result["projectPath"] = project_text;
      result["packages"] = encode_list(*installed);
      result["schemaVersion"] = "qor.packages-installed/v0.1";
    }
    // A change cut short (or one running now) is told with the words of
    // project.lockStatus; a project without a marker keeps the listing as it
    // always was.
    const pm::MutationMarkerState marker = pm::read_mutation_marker(project);
    // The key is added only when there is something to tell: "leftover" for a marker that could be
    // read, "unreadable" for any other state but absent. The listing itself is still returned in
    // full.
    if (marker.kind != pm::MutationMarkerState::Kind::absent) {
      result["mutationStatus"] = marker.kind == pm::MutationMarkerState::Kind::present ? "leftover" : "unreadable";
    }
    return result;
  }
  if (name == "packages.packageCatalog") {
    // The same choice by ability as for the repositories: a v0.2 catalog when the face can read
    // one, else v0.1, with an error from the chosen read passed on as it is.
    if (face.can_read_catalog_v02()) {
      auto catalog = face.catalog_v02(project, args.package_id);
      if (!catalog) return fail(catalog.error());
      Value result = codec::encode(*catalog);
      result["schemaVersion"] = "qor.packages-catalog/v0.2";
      return result;
    }
    auto catalog = face.catalog_v01(project, args.package_id);
    if (!catalog) return fail(catalog.error());
    Value result = codec::encode(*catalog);
    result["schemaVersion"] = "qor.packages-catalog/v0.1";
    return result;
  }
  if (name == "packages.previewRemove") {
    auto preview = face.preview_removal(project, args.package_ids);
    if (!preview) {
      const VpmError& e = preview.error();
      // Recoded so that a preview speaks of a missing package as applyRemove does, whose rejection
      // has the code qor.packages.package_not_found too. Other backend codes pass through
      // unchanged.
      if (e.code == "qor.vpm.package_not_installed") {
        return std::unexpected(
            recoded_error(ids, e, "qor.packages.package_not_found", "errors.packages.packageNotFound"));
      }
      return fail(e);
    }
    return change_plan(*preview, "qor.packages-ops/v0.1", project_text);
  }
  // packages.previewInstall
  auto preview = face.preview_changes(project, args.packages);
  if (!preview) {
    const VpmError& e = preview.error();
    // Installing has two recoded failures. no_matching_package becomes package_not_found, while
    // package_not_installed, which the removal preview recodes, would pass through here with the
    // backend's code.
    if (e.code == "qor.vpm.preview_failed") {
      return std::unexpected(recoded_error(ids, e, "qor.packages.preview_failed", "errors.packages.previewFailed"));
    }
    if (e.code == "qor.vpm.no_matching_package") {
      return std::unexpected(recoded_error(ids, e, "qor.packages.package_not_found", "errors.packages.packageNotFound"));
    }
    return fail(e);
  }
  return change_plan(*preview, "qor.packages-ops/v0.2", project_text);
}

// Submits the command's job and answers the accepted task, or
// qor.provider.persistence_failed whatever the runtime's reason.
Value submit_command(const PackagesMethod& m, const ProviderHostState& state, PackageOpsJobInput input,
                     const RequestIds& ids) {
  // The service itself is known to be there, since each command's row asks for it and
  // handle_packages has checked. The runtime may still be null; then no task id is set and the
  // reply is persistence_failed.
  const auto runtime = state.project_commands->task_runtime();
  std::optional<std::string> task_id;
  if (runtime) {
    // Set for every command, though it is the apply jobs that hold their project with it. It has
    // to be set before `input` is moved into the task below.
    input.holder_instance_id = state.provider_instance_id;
    // The task body owns its input and a copy of the face handle, so it refers to nothing of the
    // request once this function has returned.
    oc::TaskSpec spec{ids.correlation_id,
                      [face = state.packages, input = std::move(input)](oc::TaskContext&) -> oc::TaskBodyResult {
                        return std::optional<Value>(run_package_ops_job(*face, input));
                      }};
    auto receipt = oc::submit_plain_task(runtime, std::move(spec));
    if (receipt) task_id = receipt->task_id;
  }
  if (!task_id) return error_reply(ids, "qor.provider.persistence_failed", "errors.provider.persistence", "internal");
  // This ok reply says only that the task was accepted. A change the backend later refuses, such
  // as one with a stale digest, shows up as a rejection in the task's result and not here.
  Value v = Value::object();
  v["schemaVersion"] = m.contract_version;
  v["operation"] = m.name;
  v["taskId"] = *task_id;
  v["correlationId"] = ids.correlation_id;
  return build_ok_response(ids.request_id, std::move(v));
}

}  // namespace

std::span<const PackagesMethod> packages_methods() { return METHODS; }

// Maps each capability to the face's answer. The flag arrays are read by position and their order
// is not the table's: repository_edit_flags() has the remote add at 0 and the local add at 1. A
// wrong index would let a method through on another one's ability.
bool packages_capability_set(const PackagesFace& face, PackagesCapability capability) {
  switch (capability) {
    case Cap::package_listing: return face.can_read_repositories();
    case Cap::create_project: return face.package_operation_flags()[0];
    case Cap::install: return face.package_operation_flags()[1];
    case Cap::installed_listing: return face.package_operation_flags()[2];
    case Cap::removal: return face.package_operation_flags()[3];
    case Cap::local_registration: return face.can_register_local_packages();
    case Cap::add_remote_repo: return face.repository_edit_flags()[0];
    case Cap::add_local_repo: return face.repository_edit_flags()[1];
    case Cap::remove_repo: return face.repository_edit_flags()[2];
    case Cap::repo_catalog: return face.can_read_repository_catalogs();
    case Cap::enable_repo: return face.repository_lifecycle_flags()[0];
    case Cap::disable_repo: return face.repository_lifecycle_flags()[1];
    case Cap::refresh_repo: return face.repository_lifecycle_flags()[2];
    case Cap::templates: return face.can_list_templates();
  }
  // Reached only by a value outside the cases above, which then counts as not available.
  return false;
}

// The order of the checks decides which error a caller sees. A malformed request gets
// invalid_params even if the backend lacks the capability, and an unregistered project gets
// project_not_found before the capability is looked at. Some checks also protect later ones: the
// project command service must be known to exist before the registered-project check uses it.
Value handle_packages(const ProviderHostState& state, std::string_view method, const Value& request,
                      const RequestIds& ids) {
  if (!state.packages) return unavailable(ids);
  const auto* m = std::ranges::find(METHODS, method, &PackagesMethod::name);
  if (m == std::end(METHODS)) {
    return error_reply(ids, "qor.provider.unknown_method", "errors.provider.unknownMethod", "validation");
  }
  if (m->needs_project_commands && !state.project_commands) return unavailable(ids);
  auto args = read_args(*m, request);
  if (!args) return packages_invalid_params(ids);
  // Applies to queries and commands alike, so neither a preview nor an apply job starts on a
  // folder that is not in the report.
  if (args->project_path && !is_registered_project(*state.project_commands, args->project_path->text())) {
    return error_reply(ids, "qor.project.project_not_found", "errors.project.projectNotFound", "validation");
  }
  if (!packages_capability_set(*state.packages, m->capability)) {
    return error_reply(ids, "qor.vpm.capability_missing", "errors.vpm.capabilityMissing", "unavailable");
  }
  // Commands leave here, before the sweep below, so a sweep is done only for queries that name a
  // project.
  if (args->job) return submit_command(*m, state, std::move(*args->job), ids);
  // Opening a project sweeps what a killed change left in its Packages
  // folder, unless a change holds the project now.
  if (args->project_path) {
    pm::vpm::sweep_change_leftovers_when_free(
        provider_host::root_named_by_request(*args->project_path),
        pm::LockHolder{"provider", "default", static_cast<std::uint32_t>(::getpid()), state.provider_instance_id,
                       support::utc_now_text_millis()});
  }
  // Runs after the sweep, so the query sees the project as the sweep left it.
  auto result = run_query(*m, *state.packages, *args, ids);
  // The error is already a complete reply with the request's ids, so it must not be wrapped in the
  // envelope below.
  if (!result) return std::move(result.error());
  Value v = Value::object();
  // The envelope has the method's contract version from the table; the schemaVersion inside
  // `result` is a separate one and can differ by what the face supports.
  v["schemaVersion"] = m->contract_version;
  v["operation"] = m->name;
  v["result"] = std::move(*result);
  return build_ok_response(ids.request_id, std::move(v));
}

}  // namespace qor::host
