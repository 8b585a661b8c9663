/*
 * Turns environment variables into the faces that tell the host which services it can offer and
 * where their files lie. FaceEnvironment carries the variable lookup, the backend openers and the
 * notice sink, and the builders reach all of these through it. A builder that lacks what it needs
 * leaves its face empty or partly filled, mostly with a notice, and does not stop the others.
 * build_faces_after_store runs the builders that share the editors root; the production face is
 * built by a call of its own.
 */
#include "provider-host/faces/service_faces.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "orchestrator/environment/manager_settings.h"
#include "orchestrator/process/runner.h"
#include "project-manager/vpm/vpm_backend.h"
#include "project-manager/vpm_build_settings.h"
#include "provider-host/faces/material_vpm.h"
#include "support/time.h"
#include "support/path_rules.h"
#include "support/utf8.h"
#include "provider-host/host/roots.h"

namespace qor::host {

namespace fs = std::filesystem;

namespace {

const std::string kPrefix = "QOR provider: ";
// The client's fixed folder in the data folder, where the host's locations
// place its settings file (orchestrator/environment/locations.cpp).
constexpr std::string_view kVpmClientFolder = "VRChatCreatorCompanion";

std::string join(const std::string& folder, std::string_view name) { return (fs::path(folder) / name).string(); }

// The variable `name` as the face's lookup returns it, typed as the
// configuration's text.
std::optional<support::ConfiguredText> face_variable(const FaceEnvironment& env, support::FixedName name) {
  // Keeps the ConfiguredText type, which root_named_by_configuration takes; a plain read_env gives
  // only a string.
  return env.read_env.configured(name);
}

// A variable read as Unicode text: unset when its value is not valid UTF-8.
std::optional<support::ConfiguredText> read_unicode(const FaceEnvironment& env, support::FixedName name) {
  auto v = face_variable(env, name);
  // Text that is not UTF-8 counts as unset, so a warehouse root like that switches the warehouse
  // off without a notice.
  if (v && !support::is_valid_utf8(v->text())) return std::nullopt;
  return v;
}

// The reason parameter of a VPM error, else its code.
std::string vpm_error_reason(const pm::vpm::VpmError& error) {
  // Both the parameters and the `reason` entry are optional, and the entry may hold something
  // other than text. In each of these cases the code stands in, so a notice has something to show.
  if (error.params) {
    auto it = error.params->find("reason");
    if (it != error.params->end()) {
      if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    }
  }
  return error.code;
}

}  // namespace

// Ties the face environment to the running process: its variables, the VPM backends on disk and
// stderr. The functions capture nothing, so the returned value can be copied and kept freely.
FaceEnvironment process_face_environment() {
  FaceEnvironment env;
  env.read_env = support::EnvironmentLookup();
  env.open_vpm_backend = [](const support::ConfiguredText& folder) -> std::expected<std::shared_ptr<PackagesFace>, std::string> {
    // Opens the backend on the given folder itself, while the production opener below goes to a
    // subfolder of the one it is given.
    auto face = pm::vpm::open_vpm_packages_backend(provider_host::root_named_by_configuration(folder));
    if (!face) return std::unexpected(vpm_error_reason(face.error()));
    return std::shared_ptr<PackagesFace>(std::move(*face));
  };
  env.open_production_vpm_backend =
      [](const support::ConfiguredText& data) -> std::expected<std::shared_ptr<PackagesFace>, std::string> {
    // The backend's home is a folder of ours below the data folder the
    // configuration names, reached without following a link: a link put at
    // `vpm-env` never carries a settings write into the file it leads to.
    auto home = pm::vpm::VpmHome::below_data_folder(provider_host::root_named_by_configuration(data), "vpm-env");
    auto backend = pm::vpm::vpm_backend_open(std::move(home));
    if (!backend) return std::unexpected(vpm_error_reason(backend.error()));
    return std::shared_ptr<PackagesFace>(pm::vpm::vpm_packages_backend(std::move(*backend)));
  };
  env.notice = [](const std::string& line) {
    std::fputs(line.c_str(), stderr);
    // The lines passed in carry no newline of their own.
    std::fputc('\n', stderr);
    std::fflush(stderr);
  };
  return env;
}

// Puts together what a material job works with: a runner for the given editor, the package
// adapter, the record folder and a clock. The objects are filled in while still mutable and become
// const only when handed on, so later users cannot alter them.
std::shared_ptr<const bridge::MaterialPipelineContext> build_material_context(const std::string& editor,
                                                                            const support::ConfiguredText& data,
                                                                            std::shared_ptr<const PackagesFace> vpm) {
  auto runner = std::make_shared<bridge::BridgeRunner>();
  runner->editor_path = editor;
  runner->time_limit = orchestrator::RunDuration{bridge::MATERIAL_BRIDGE_LIMIT_SECONDS, 0};
  runner->process_runner = std::make_shared<const orchestrator::SystemProcessRunner>();
  auto context = std::make_shared<bridge::MaterialPipelineContext>();
  context->bridge_runner = std::move(runner);
  // Wraps the caller's backend instead of opening a second one, so material jobs and the
  // production face work on the same instance.
  context->packages = std::make_shared<BackendMaterialVpm>(std::move(vpm));
  // The same folder that build_production_face gives its own face; change both together, or the
  // two will look for records in different places.
  context->records = orchestrator::StoreFolder(provider_host::root_named_by_configuration(data), "records");
  context->data_folder = provider_host::root_named_by_configuration(data);
  context->staging_registry = QOR_VPM_PACKAGE_SERVICE;
  // Reads the time at each call, so every stamp is current and not the moment the context was
  // built.
  context->clock = [] { return support::utc_now_text_millis(); };
  return context;
}

// Gives a face only when both variables are set, both paths are absolute and the backend opens.
std::optional<ProductionFace> build_production_face(const FaceEnvironment& env) {
  auto editor = env.read_env("QOR_UNITY_EDITOR");
  auto data = face_variable(env, "QOR_PROVIDER_DATA");
  // An unset variable just means that production is not configured, so this exit gives no notice.
  // The exits below do, because there something was configured and did not work.
  if (!editor || !data) return std::nullopt;
  // A relative path would depend on the folder the host was started in. The check comes before the
  // backend is opened, so a refused setting opens nothing.
  if (!support::is_absolute_path(*editor) || !support::is_absolute_path(data->text())) {
    env.notice(kPrefix + "QOR_UNITY_EDITOR/QOR_PROVIDER_DATA must be absolute paths; production stays unavailable");
    return std::nullopt;
  }
  const support::ConfiguredText& data_text = *data;
  auto vpm = env.open_production_vpm_backend(data_text);
  if (!vpm) {
    env.notice(kPrefix + std::string(VPM_CLIENT_NAME) + " backend init failed; production stays unavailable");
    return std::nullopt;
  }
  // The material context starts out null because it needs the backend, which moves into the face
  // here. The local `vpm` must not be used after this line.
  ProductionFace face{*editor, data_text.text(), std::move(*vpm),
                      orchestrator::StoreFolder(provider_host::root_named_by_configuration(data_text), "records"), nullptr};
  face.material = build_material_context(*editor, data_text, face.vpm);
  return face;
}

// Gives a face only for an absolute root and a known mode. An unset root ends it silently, the
// other refusals with a notice.
std::optional<WarehouseFace> build_warehouse_face(const FaceEnvironment& env) {
  auto root = read_unicode(env, "QOR_WAREHOUSE_ROOT");
  if (!root) return std::nullopt;
  if (!support::is_absolute_path(root->text())) {
    env.notice(kPrefix + "QOR_WAREHOUSE_ROOT must be an absolute path; warehouse stays unavailable");
    return std::nullopt;
  }
  WarehouseFace face{*root, ArtifactMode::use_original_unitypackage};
  auto mode_text = read_unicode(env, "QOR_WAREHOUSE_DEFAULT_MODE");
  const std::string mode = mode_text ? mode_text->text() : std::string();
  // An unset mode, one that is not UTF-8 and an empty one all come out as empty text here and keep
  // the default set above.
  if (mode.empty() || mode == "use_original_unitypackage") return face;
  if (mode == "generate_vpm") {
    face.default_mode = ArtifactMode::generate_vpm;
    return face;
  }
  // An unknown mode switches the warehouse off instead of falling back to the default. The
  // comparison is exact, so `Generate_VPM` ends up here too.
  env.notice(kPrefix + "QOR_WAREHOUSE_DEFAULT_MODE=" + mode + " is not a frozen mode; warehouse stays unavailable");
  return std::nullopt;
}

namespace {

// The variables the locations and the settings candidates are built from.
orchestrator::EnvironmentVariables face_variables(const FaceEnvironment& env) {
  orchestrator::EnvironmentVariables vars;
  for (const char* name :
       {"USERPROFILE", "HOME", "LOCALAPPDATA", "APPDATA", "ProgramFiles", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
    // A variable that is not set is left out of the map, not entered as empty text, so that users
    // of the map can tell the two apart.
    if (auto v = env.read_env(name)) vars.emplace(name, std::move(*v));
  }
  return vars;
}

}  // namespace

orchestrator::EnvironmentLocations face_install_locations(const FaceEnvironment& env) {
  return orchestrator::install_locations_for(face_variables(env), orchestrator::HOST_LOCATION_LAYOUT,
                                             orchestrator::registry_source_for_host());
}

// The configured root wins and is used just as it is written; otherwise the hub's editors folder
// from the install locations is taken.
std::string read_editors_root(const FaceEnvironment& env) {
  if (auto root = env.read_env("QOR_UNITY_EDITORS_ROOT")) return *root;
  return face_install_locations(env).hub_editors_folder;
}

// Always returns a face, even when jobs cannot run; what is lacking shows in its fields and in the
// notices. The three outcomes of the editor selection decide how much is filled in.
JobExecutionFace build_job_execution_face(const FaceEnvironment& env, const support::ConfiguredText& data,
                                          const std::string& editors_root) {
  const auto configured = env.read_env("QOR_UNITY_EDITOR");
  // The root is listed even when an editor is configured, as the selection
  // always does; only an unconfigured selection looks at the result.
  const auto listing = orchestrator::list_installed_editors(editors_root);
  JobExecutionFace face;
  using Selection = orchestrator::EditorSelection;
  face.editor_selection = orchestrator::select_production_editor(configured, listing);
  std::string selected_path;
  if (const auto* c = std::get_if<Selection::Configured>(&face.editor_selection.value)) {
    selected_path = c->path;
    // Only a configured editor becomes the bridge editor. One that was merely found supplies its
    // path for the version below, and the bridge editor stays unset until the user has confirmed
    // it.
    face.bridge_editor = c->path;
  } else if (const auto* found = std::get_if<Selection::Found>(&face.editor_selection.value)) {
    selected_path = found->editor.path;
    env.notice(kPrefix + "production-target editor detected at " + found->editor.path + " (" +
               found->editor.version.text +
               "); job execution waits for the first-use confirmation in setup and stays unavailable");
  } else {
    env.notice(kPrefix + "no usable editor selection (" +
               orchestrator::editor_selection_failure_text(std::get<Selection::Unavailable>(face.editor_selection.value).failure) +
               "); job execution stays unavailable");
  }
  // When no editor was selected the path is still empty here; a path in which no version is found
  // gives `unknown`.
  face.editor_version = orchestrator::find_unity_version_in_path(selected_path).value_or("unknown");
  if (auto project = face_variable(env, "QOR_PROJECT_ROOT")) {
    face.project_root = std::move(*project);
  } else {
    // A missing project root does not end the build: the store folders below are still set.
    env.notice(kPrefix + "QOR_PROJECT_ROOT unset; job execution stays unavailable");
  }
  // The production folder is kept as text here and opened as a store folder below. With data
  // folder `/srv/q` this is `/srv/q/production`, and recipes lie in `/srv/q/production/recipes`.
  face.production = join(data.text(), "production");
  const orchestrator::StoreFolder production(provider_host::root_named_by_configuration(data), "production");
  face.recipes = production.inner("recipes");
  face.plans = production.inner("plans");
  face.evidence = production.inner("evidence");
  face.inspections = production.inner("inspections");
  // This one lies below `production`, unlike the `records` folder directly below the data folder
  // that material jobs use.
  face.records = production.inner("records");
  return face;
}

// The values follow the field order of ProjectCommandFace: the two managers' settings files, then
// the editors roots, here a list of one.
ProjectCommandFace build_project_command_face(const FaceEnvironment& env, const std::string& editors_root) {
  return ProjectCommandFace{face_install_locations(env).vcc_settings_files,
                            orchestrator::resolve_alcom_settings_path(face_variables(env)),
                            {editors_root}};
}

// Null means that the packages commands have no backend, so a caller has to check before using the
// result.
std::shared_ptr<PackagesFace> build_packages_face(const FaceEnvironment& env) {
  // The user's VPM home is where this host places the client's settings
  // (the first settings candidate's folder): the client's fixed folder in
  // the environment's XDG data folder, derived by the door's XDG rule.
  static_assert(orchestrator::HOST_LOCATION_LAYOUT == orchestrator::LocationLayout::linux_host);
  // XDG_DATA_HOME comes first and HOME is the fallback: with only HOME=/home/u set, the folder
  // becomes `/home/u/.local/share/VRChatCreatorCompanion`.
  const auto data = support::EnvironmentReader::xdg_data_home(face_variable(env, "XDG_DATA_HOME"),
                                                              face_variable(env, "HOME"));
  if (!data) {
    env.notice(kPrefix + "no VCC settings candidate resolved; packages face stays unavailable");
    return nullptr;
  }
  const auto folder = support::EnvironmentReader::default_below(*data, kVpmClientFolder);
  auto backend = env.open_vpm_backend(folder);
  if (!backend) {
    env.notice(kPrefix + std::string(VPM_CLIENT_NAME) + " backend failed to initialize (" + backend.error() +
               "); packages face stays unavailable");
    return nullptr;
  }
  return *backend;
}

ServiceFaces build_faces_after_store(const FaceEnvironment& env, const support::ConfiguredText& data) {
  ServiceFaces faces;
  faces.warehouse = build_warehouse_face(env);
  // Has to be read before the next two builders, which both take it, so that jobs and project
  // commands look for editors in the same place.
  faces.editors_root = read_editors_root(env);
  faces.job_execution = build_job_execution_face(env, data, faces.editors_root);
  faces.project_commands = build_project_command_face(env, faces.editors_root);
  faces.packages = build_packages_face(env);
  return faces;
}

}  // namespace qor::host
