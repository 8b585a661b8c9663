/*
 * Observes which components are present, picks an installer and runs it, then looks again to
 * confirm the result. provider_adapter_config gathers the folders, tools and callbacks that the
 * adapter keeps in its configuration and works from. An installation passes through
 * execute_intent, which validates the intent and takes the deployment lock before install chooses
 * the steps for the target. An installer's own success is not enough: the component must also show
 * up as verified in a fresh observation. Methods that install answer with a code on failure and
 * with nothing on success.
 */
#include "project-manager/deployment/deployment_adapter.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "orchestrator/environment/steam_observation.h"
#include "platform/named_mutex.h"
#include "project-manager/component_executables.h"
#include "project-manager/deployment/deployment_lock.h"
#include "project-manager/deployment/unity_cli_bootstrap.h"
#include "project-manager/installers/deployment_codes.h"
#include "project-manager/installers/deployment_reports.h"
#include "project-manager/installers/vendor_installers.h"
#include "project-manager/roots.h"
#include "support/fs/foreign_files.h"

namespace qor::pm {

namespace {

using orchestrator::ComponentPresence;
using orchestrator::DeploymentInstaller;
using orchestrator::DeploymentIntent;
using orchestrator::DeploymentObservation;
using orchestrator::DeploymentPurpose;
using orchestrator::DeploymentTarget;

// One look comes before each pause, so 16 looks have 15 one-second pauses between them: about 15
// seconds of waiting, plus the time the looks take.
constexpr int kVerificationAttempts = 16;

// Either avatar purpose is enough. This decides whether the Unity CLI is observed and whether an
// installer is looked up at all.
bool wants_editor(const DeploymentIntent& intent) {
  for (auto p : intent.purposes) {
    if (p == DeploymentPurpose::pc_avatar || p == DeploymentPurpose::quest_avatar) return true;
  }
  return false;
}

// An empty path, a failed status and an absent file all give false, so the result of a host path
// lookup can be passed in unchecked.
bool is_plain_file(const std::optional<std::filesystem::path>& path) {
  if (!path) return false;
  const auto st = support::foreign_status(*path);
  return st && *st && S_ISREG((*st)->st_mode);
}

// What the adapter reports while it looks for a component it installed.
orchestrator::DeploymentActivity inspecting() {
  return deployment_activity(orchestrator::DeploymentPhase::inspecting, orchestrator::EditorSource::official);
}

// The variable `name` as the adapter's lookup returns it, typed as the
// configuration's text.
std::optional<support::ConfiguredText> adapter_variable(const support::EnvironmentLookup& read,
                                                        support::FixedName name) {
  return read.configured(name);
}

}  // namespace

DeploymentAdapterConfig provider_adapter_config(orchestrator::EnvironmentLocations locations,
                                                const support::EnvironmentLookup& read) {
  DeploymentAdapterConfig c;
  std::optional<support::ConfiguredText> data;
  // The first variable the lookup returns decides: QOR_PROVIDER_DATA is taken as the root itself,
  // while LOCALAPPDATA and then the XDG data home get a program folder below them.
  if (auto named = adapter_variable(read, "QOR_PROVIDER_DATA")) {
    data = std::move(*named);
  } else if (auto local = adapter_variable(read, "LOCALAPPDATA")) {
    data = support::EnvironmentReader::default_below(*local, "QOR");
  } else if (auto xdg = support::EnvironmentReader::xdg_data_home(adapter_variable(read, "XDG_DATA_HOME"),
                                                                   adapter_variable(read, "HOME"))) {
    // This host's place for a program's data stands in for LOCALAPPDATA.
    data = support::EnvironmentReader::default_below(*xdg, "qor");
  }
  // Without a data folder the root stays empty, and the install paths that need it answer
  // invalid_location. The bootstrap path goes in first because candidates are tried in list order.
  if (data) {
    c.data_root = root_named_by_environment(*data);
    c.unity_cli_candidates.push_back(unity_cli_bootstrap_path(c.data_root->path()));
  }
  for (auto& candidate : unity_cli_candidates(read)) c.unity_cli_candidates.push_back(std::move(candidate));
  c.locations = std::move(locations);
#ifdef QOR_TESTING
  // Built only for tests, so that their deployment lock can live in a folder of their own.
  if (auto folder = adapter_variable(read, "QOR_TEST_NAMED_MUTEX_FOLDER"); folder && !folder->text().empty()) {
    c.mutex_folder = platform::named_mutex_folder_at(*folder);
  }
#endif
  c.tools.runner = std::make_shared<orchestrator::SystemProcessRunner>();
  c.tools.signer_check = system_signer_check();
  c.tools.host_path = system_host_path();
  c.tools.pins = unity_build_pins();
  c.observe_core = [](const orchestrator::EnvironmentLocations& l) { return orchestrator::observe_core_software(l); };
  c.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  c.region_detector = std::make_shared<DownloadRegionDetector>();
  return c;
}

std::shared_ptr<DeploymentAdapter> resolve_provider_environment(orchestrator::EnvironmentLocations locations) {
  return std::make_shared<DeploymentAdapter>(provider_adapter_config(std::move(locations), support::EnvironmentLookup()));
}

DeploymentAdapter::DeploymentAdapter(DeploymentAdapterConfig config) : config_(std::move(config)) {}

orchestrator::DetectedRegion DeploymentAdapter::detect_download_region() {
  return config_.region_detector->detect_unity_download_region();
}

// The result holds the core items first, then the Android modules, then a single editor, and the
// Unity CLI last if the intent wants an editor. Two editor folders are examined, but only the
// chosen one is reported.
std::vector<DeploymentObservation> DeploymentAdapter::observe_global(const DeploymentIntent& intent) {
  auto out = observations_from_check_items(config_.observe_core(config_.locations));

  // The production editor folders, looked at where the root lies on this
  // host; the observations keep the root's own text and form.
  const std::string_view names[] = {EDITOR_VERSION, EDITOR_CHINA_VERSION};
  // The intent's root is in Windows form; files are reached through its place on this host, which
  // may not exist.
  const auto host_root = config_.tools.host_path(intent.editor_root);
  std::vector<DeploymentObservation> editors;
  if (host_root) {
    editors = observe_target_editor_folders(host_root->string());
  } else {
    // A drive this host does not have holds no editor.
    for (const auto name : names) {
      editors.push_back({"unity_editor", ComponentPresence::missing, std::nullopt, std::string(name)});
    }
  }
  // Puts the intent's own form of the path back in place of the host path. The pairing by index
  // relies on the folder observations coming in the same order as `names`.
  for (std::size_t i = 0; i < editors.size() && i < 2; ++i) {
    editors[i].location = root_join(intent.editor_root, names[i]);
  }
  // The order of `names` is the preference: a verified EDITOR_VERSION wins over a verified
  // EDITOR_CHINA_VERSION, whichever folder holds it. The pointer leads into `editors`, which must
  // not grow from here on.
  const DeploymentObservation* chosen = nullptr;
  for (const auto want : names) {
    for (const auto& e : editors) {
      if (!chosen && e.presence == ComponentPresence::verified && e.version == want) chosen = &e;
    }
  }
  // Both branches above give two entries, so there is a front; its state then tells why no editor
  // was accepted.
  if (!chosen) chosen = &editors.front();

  const std::string player =
      root_join(chosen->location ? *chosen->location : root_join(intent.editor_root, EDITOR_VERSION),
                "Editor/Data/PlaybackEngines/AndroidPlayer");
  // All four files must be there; the first one absent settles it.
  bool complete = true;
  for (const char* entry : {"SDK/platform-tools/adb.exe", "NDK/source.properties", "OpenJDK/bin/java.exe",
                            "UnityEditor.Android.Extensions.dll"}) {
    if (!is_plain_file(config_.tools.host_path(root_join(player, entry)))) {
      complete = false;
      break;
    }
  }
  // The modules count only inside a verified editor, so complete files next to an unsuitable one
  // are still reported missing. They carry that editor's version.
  out.push_back(DeploymentObservation{
      "android_modules",
      complete && chosen->presence == ComponentPresence::verified ? ComponentPresence::verified
                                                                  : ComponentPresence::missing,
      player, chosen->version});
  out.push_back(*chosen);
  if (wants_editor(intent)) {
    out.push_back(observe_unity_cli(config_.tools, config_.unity_cli_candidates, intent.editor_root));
  }
  return out;
}

// Tries the cheapest source first: a CLI already at a candidate path, then a bootstrap installer
// for the data folder, and last a wider search that may also use Unity Hub. Nothing is returned
// when the intent has no avatar purpose.
std::optional<DeploymentInstaller> DeploymentAdapter::observe_targets(const DeploymentIntent& intent) {
  if (!wants_editor(intent)) return std::nullopt;
  const auto host_root = config_.tools.host_path(intent.editor_root);
  // Probing takes the editor root as an argument, so it is skipped unless that root is a plain
  // chain of folders on this host.
  if (host_root && is_plain_directory_chain(*host_root)) {
    for (const auto& c : config_.unity_cli_candidates) {
      if (auto found = probe_unity_cli(config_.tools, c, orchestrator::InstallerKind::unity_cli, intent.editor_root)) {
        return found;
      }
    }
  }
  if (config_.data_root) {
    if (auto bootstrap = unity_cli_bootstrap_installer(*config_.data_root, intent.editor_root, config_.tools.pins)) {
      return bootstrap;
    }
  }
  std::optional<std::string> hub;
  // Only the first detected Unity Hub item is used. If its "exe" is absent or not text, the search
  // below goes on without a Hub path.
  for (const auto& item : config_.observe_core(config_.locations)) {
    if (item.check_id != "unity_hub" || item.presence != orchestrator::Presence::detected) continue;
    if (item.facts.contains("exe") && item.facts["exe"].is_string()) hub = item.facts["exe"].get<std::string>();
    break;
  }
  return find_usable_unity_cli(config_.tools, config_.unity_cli_candidates, hub, intent.editor_root);
}

std::optional<std::string> DeploymentAdapter::execute_intent(const DeploymentIntent& intent, DeploymentTarget target,
                                                             const std::optional<DeploymentInstaller>& installer,
                                                             orchestrator::ActivitySink& sink) {
  // An invalid intent is turned away before the lock is taken, so it can't hold up another
  // deployment.
  if (auto code = orchestrator::validate_deployment_intent(intent)) return code;
  auto lock = DeploymentLock::try_acquire(config_.mutex_folder);
  if (!lock) return lock.error();
  // Filled through the reference handed to install, when an installer outlives its run limit. It
  // is kept apart from the answer, as the lock must be dealt with whatever code comes back.
  std::shared_ptr<const orchestrator::RunningInstaller> still_running;
  // The lock is held during the whole call, so the verifying looks are covered as well as the
  // installer's run.
  auto answer = install(intent, target, installer, sink, still_running);
  // An installer left running past its limit keeps the lock until it ends.
  if (still_running) DeploymentLock::release_when_ended(std::move(*lock), std::move(still_running));
  return answer;
}

// Cheap preconditions come first in each case, so a refused request starts no installer. The
// editor and CLI targets use the installer handed in; Steam and PICO build their own acquisition
// and ignore it.
std::optional<std::string> DeploymentAdapter::install(
    const DeploymentIntent& intent, DeploymentTarget target, const std::optional<DeploymentInstaller>& installer,
    orchestrator::ActivitySink& sink, std::shared_ptr<const orchestrator::RunningInstaller>& still_running) {
  switch (target) {
    case DeploymentTarget::unity_editor:
    case DeploymentTarget::android_modules: {
      if (!installer) return deploy_code::installer_unavailable;
      // The installer was chosen for a certain editor root. If the intent now names another, the
      // plan no longer fits and must be made again.
      if (!same_windows_path(installer->editor_root, intent.editor_root)) return deploy_code::plan_changed;
      const auto policy = orchestrator::editor_download_policy(detect_download_region(), intent.use_mirrors);
      // Works on a copy, because the pointer set next leads to a variable of the running call and
      // must not stay behind in the shared configuration.
      UnityToolContext tools = config_.tools;
      tools.still_running = &still_running;
      if (!config_.data_root) return deploy_code::invalid_location;
      if (auto code = run_unity_cli_install(tools, target, *installer, *config_.data_root, policy, sink)) return code;
      const bool editor = target == DeploymentTarget::unity_editor;
      // One look decides here, while the vendor installers below get repeated looks.
      return verified_once(intent, editor ? "unity_editor" : "android_modules")
                 ? std::nullopt
                 : std::optional(deploy_code::verification_failed);
    }
    case DeploymentTarget::unity_cli: {
      if (!installer) return deploy_code::installer_unavailable;
      if (!same_windows_path(installer->editor_root, intent.editor_root)) return deploy_code::plan_changed;
      if (!config_.data_root) return deploy_code::invalid_location;
      if (auto code = acquire_unity_cli(config_.tools, *config_.data_root, *installer)) return code;
      // The CLI is observed only for an intent with an avatar purpose, the same condition under
      // which observe_targets offers an installer.
      return verified_once(intent, "unity_cli") ? std::nullopt : std::optional(deploy_code::verification_failed);
    }
    case DeploymentTarget::steam: {
      if (!config_.data_root) return deploy_code::invalid_location;
      auto acquisition = steam_acquisition(*config_.data_root);
      acquisition.run_limit = config_.installer_run_limit;
      if (auto code = acquire_and_run_installer(acquisition, *config_.tools.runner, sink, *config_.tools.clock,
                                                &still_running)) {
        return code;
      }
      // The retries allow for a component that becomes visible only some time after its installer
      // has returned.
      return verify_component_with_retries("steam", sink, intent);
    }
    case DeploymentTarget::pico_runtime: {
      // The region selects which PICO download is prepared, and there is no default for it.
      if (!intent.pico_region) return deploy_code::invalid_intent;
      if (!config_.data_root) return deploy_code::invalid_location;
      auto acquisition = pico_connect_acquisition(*config_.data_root, *intent.pico_region);
      acquisition.run_limit = config_.installer_run_limit;
      if (auto code = acquire_and_run_installer(acquisition, *config_.tools.runner, sink, *config_.tools.clock,
                                                &still_running)) {
        return code;
      }
      return verify_component_with_retries("pico_runtime", sink, intent);
    }
  }
  // Reached by a target that has no case above.
  return deploy_code::action_refused;
}

// Makes a complete new observation on each call, so nothing seen before the installation can be
// mistaken for its result. Observation failures simply count as not verified.
bool DeploymentAdapter::verified_once(const DeploymentIntent& intent, std::string_view component) {
  for (const auto& o : observe_global(intent)) {
    if (o.component == component && o.presence == ComponentPresence::verified) return true;
  }
  return false;
}

// Alternates looks and pauses until the component is verified or the attempts run out. A code from
// the sink ends the wait at once and is returned in place of a verdict.
std::optional<std::string> DeploymentAdapter::verify_component_with_retries(const std::string& component,
                                                                            orchestrator::ActivitySink& sink,
                                                                            const DeploymentIntent& intent) {
  if (auto code = sink.report(inspecting())) return code;
  for (int attempt = 1;; ++attempt) {
    if (verified_once(intent, component)) return std::nullopt;
    // Tested before the pause, so the last failed look is answered without another second of
    // waiting.
    if (attempt == kVerificationAttempts) return deploy_code::verification_failed;
    config_.sleep(std::chrono::seconds(1));
    // Reporting after each pause gives the sink a chance about once a second to end the wait.
    if (auto code = sink.report(inspecting())) return code;
  }
}

}  // namespace qor::pm
