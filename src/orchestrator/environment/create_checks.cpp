/*
 * Turns what is found about Unity editors, the Creator Companion's settings and the VPM client
 * into check items of the create zone. Each observation collects its facts as a JSON object, picks
 * a presence and hands both to one shared builder. A lookup that fails is not returned as an
 * error: it shows in the item's presence, its error code or its facts.
 */
#include "orchestrator/environment/create_checks.h"

#include <variant>

#include "support/text.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

using support::json::Value;

class FileVccSettingsReader final : public VccSettingsReader {
 public:
  VccCapability read_vcc_settings_projects(const std::vector<std::string>& candidates,
                                           std::vector<ManagerDiagnostic>& diagnostics) const override {
    // The qualification is needed: the member function hides the free function of the same name,
    // so an unqualified call would call itself without end.
    return orchestrator::read_vcc_settings_projects(candidates, diagnostics);
  }
};

// Leaves the error code empty; a caller with one to report sets it on the returned item.
EnvironmentCheckItemV1 create_item(std::string_view check_id, Presence presence, Value facts) {
  EnvironmentCheckItemV1 item;
  item.check_id = std::string(check_id);
  item.zone = CheckZone::create;
  item.presence = presence;
  item.facts = std::move(facts);
  return item;
}

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

}  // namespace

std::shared_ptr<const VccSettingsReader> file_vcc_settings_reader() {
  return std::make_shared<FileVccSettingsReader>();
}

Value editor_findings_to_json(const std::vector<InstalledEditor>& editors) {
  auto out = Value::array();
  for (const auto& editor : editors) {
    const auto finding = classify_editor_target(editor.version);
    auto object = Value::object();
    object["version"] = editor.version.text;
    object["path"] = support::to_utf8_lossy(editor.path);
    object["classification"] = editor_target_class_to_string(finding.target_class);
    object["guidanceCode"] = std::string(finding.guidance_code);
    out.push_back(std::move(object));
  }
  return out;
}

EnvironmentCheckItemV1 observe_unity_editors(const EnvironmentLocations& locations) {
  auto facts = Value::object();
  facts["root"] = support::to_utf8_lossy(locations.hub_editors_folder);
  const auto listing = list_installed_editors(locations.hub_editors_folder);
  // The alternative held decides the presence, not the number of editors: an empty vector would
  // still give detected, with an empty editors array. What is neither a vector nor a failure falls
  // through to the last return, with root as its one fact.
  if (const auto* editors = std::get_if<std::vector<InstalledEditor>>(&listing)) {
    facts["productionTarget"] = std::string(PRODUCTION_EDITOR_VERSION);
    facts["editors"] = editor_findings_to_json(*editors);
    return create_item("unity_editors", Presence::detected, std::move(facts));
  }
  if (const auto* failure = std::get_if<EditorsReadFailure>(&listing)) {
    facts["reason"] = failure->message;
    auto item = create_item("unity_editors", Presence::detection_failed, std::move(facts));
    item.error_code = "qor.env.read_failed";
    return item;
  }
  return create_item("unity_editors", Presence::not_detected, std::move(facts));
}

EnvironmentCheckItemV1 observe_vcc_projects(const EnvironmentLocations& locations, const VccSettingsReader& reader) {
  std::vector<ManagerDiagnostic> diagnostics;
  // Has to run before the facts are built, since it fills `diagnostics` as well as returning the
  // capability.
  const auto capability = reader.read_vcc_settings_projects(locations.vcc_settings_files, diagnostics);
  auto facts = Value::object();
  facts["settingsPath"] = text_or_null(capability.settings_path);
  facts["projectsSource"] = text_or_null(capability.projects_source);
  facts["registeredProjects"] = static_cast<std::uint64_t>(capability.user_projects.size());
  facts["registeredFolders"] = static_cast<std::uint64_t>(capability.local_project_folders.size());
  facts["diagnostics"] = manager_diagnostics_json(diagnostics);
  // Any value other than found and not_found maps to detection_failed, including one added to
  // VccPresence later.
  const Presence presence = capability.presence == VccPresence::found       ? Presence::detected
                            : capability.presence == VccPresence::not_found ? Presence::not_detected
                                                                            : Presence::detection_failed;
  auto item = create_item("vcc", presence, std::move(facts));
  item.error_code = capability.error_code;
  return item;
}

EnvironmentCheckItemV1 observe_vpm_client(const EnvironmentLocations& locations, const ProcessRunner& runner,
                                          std::string_view library, std::string_view library_version,
                                          RunDuration time_limit) {
  auto options = default_child_process_options();
  options.program = locations.vpm_cli_command;
  options.args = {"--version"};
  options.time_limit = time_limit;
  options.max_output_bytes = VPM_CLIENT_MAX_OUTPUT_BYTES;
  const auto result = runner.run(options);

  auto cli = Value::object();
  // The order of these branches matters: the later ones dereference `result`, and a run that timed
  // out must be reported as such before its exit code is looked at. A run that gives no result
  // counts as not_detected, without an exitCode.
  if (!result) {
    cli["state"] = "not_detected";
    cli["exe"] = locations.vpm_cli_command;
  } else if (result->timed_out) {
    cli["state"] = "detection_failed";
    // An empty exit code never equals 0, so a run that ended without one goes to the last branch
    // and is written there as a null exitCode.
    cli["exe"] = locations.vpm_cli_command;
  } else if (result->exit_code == 0) {
    std::string_view first = result->stdout_text;
    // Keeps the first line only; without a newline, find gives npos and the whole output stays.
    // For "1.2.3\r\nmore" this leaves "1.2.3\r", and the next step drops the "\r".
    first = first.substr(0, first.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    cli["state"] = "detected";
    cli["exe"] = locations.vpm_cli_command;
    cli["version"] = std::string(support::trim_white_space(first));
  } else {
    cli["state"] = "not_detected";
    cli["exe"] = locations.vpm_cli_command;
    cli["exitCode"] = result->exit_code ? Value(*result->exit_code) : Value(nullptr);
  }
  auto facts = Value::object();
  facts["embedded"] = Value::object();
  facts["embedded"]["library"] = std::string(library);
  facts["embedded"]["version"] = std::string(library_version);
  facts["standaloneCli"] = std::move(cli);
  // The presence stands for the embedded client, described by the caller's arguments alone; a
  // missing, failing or timed-out command changes only standaloneCli, so readers must look at its
  // state.
  return create_item("vpm", Presence::detected, std::move(facts));
}

}  // namespace qor::orchestrator
