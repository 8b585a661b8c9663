/*
 * Turns an intent and what was observed on the machine into an ordered list of steps, then hashes
 * everything that decides those steps. build_deployment_plan drives it: it validates the intent,
 * reduces the purposes to needs, checks the installer, lists the components, pairs each with at
 * most one observation, and picks an action and a page. Only then does it normalise the intent,
 * take the digest and fill in the plan. The record tables at the top set the JSON keys and their
 * order; the digest text is encoded through some of them, so they shape the digest too.
 */
#include "orchestrator/deployment/plan.h"

#include <algorithm>

#include "support/digest.h"

namespace qor::codec {

using namespace orchestrator;

// An absent location or version is still written, as null; a key is dropped only where
// omit_when_none is given.
const Members<DeploymentObservation>& Record<DeploymentObservation>::members() {
  static const auto m = codec::members<DeploymentObservation>(
      required("component", &DeploymentObservation::component),
      required("presence", &DeploymentObservation::presence),
      optional("location", &DeploymentObservation::location),
      optional("version", &DeploymentObservation::version));
  return m;
}

// Encoded into the digest text whenever the plan keeps an installer, so renaming or reordering a
// key here changes those digests.
const Members<DeploymentInstaller>& Record<DeploymentInstaller>::members() {
  static const auto m = codec::members<DeploymentInstaller>(
      required("kind", &DeploymentInstaller::kind),
      required("location", &DeploymentInstaller::location),
      required("version", &DeploymentInstaller::version),
      required("fileSha256", &DeploymentInstaller::file_sha256),
      required("editorRoot", &DeploymentInstaller::editor_root));
  return m;
}

const Members<EditorDownloadPolicy>& Record<EditorDownloadPolicy>::members() {
  static const auto m = codec::members<EditorDownloadPolicy>(
      required("region", &EditorDownloadPolicy::region),
      required("mirrorsEnabled", &EditorDownloadPolicy::mirrors_enabled),
      required("sources", &EditorDownloadPolicy::sources),
      required("editorEditions", &EditorDownloadPolicy::editor_editions),
      required("hubFallbackUrl", &EditorDownloadPolicy::hub_fallback_url));
  return m;
}

// Steps are hashed in this key order. Moving, renaming or adding an entry gives every plan a new
// digest, even when it would do the same work.
const Members<DeploymentStep>& Record<DeploymentStep>::members() {
  static const auto m = codec::members<DeploymentStep>(
      required("component", &DeploymentStep::component),
      required("action", &DeploymentStep::action),
      required("reason", &DeploymentStep::reason),
      optional("location", &DeploymentStep::location),
      optional("version", &DeploymentStep::version),
      required("officialUrl", &DeploymentStep::official_url));
  return m;
}

// This table stays outside the digest, which is itself one of the fields. A plan without editor
// work has six keys, ending in a null installer; one with editor work has seven.
const Members<DeploymentPlan>& Record<DeploymentPlan>::members() {
  static const auto m = codec::members<DeploymentPlan>(
      required("schemaVersion", &DeploymentPlan::schema_version),
      required("intent", &DeploymentPlan::intent),
      required("steps", &DeploymentPlan::steps),
      required("digest", &DeploymentPlan::digest),
      required("prerequisitesReady", &DeploymentPlan::prerequisites_ready),
      optional("installer", &DeploymentPlan::installer),
      optional("downloadPolicy", &DeploymentPlan::download_policy, omit_when_none));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {
namespace {

// Purposes overlap, so they are folded into flags and a component is listed once however many
// purposes ask for it. pico is set only together with steam, and android only together with
// editor.
struct Needs {
  bool steam = false;
  bool pico = false;
  bool editor = false;
  bool android = false;
};

// Repeated purposes and their order make no difference. For example, quest_avatar with pico_pcvr
// sets all four flags. A new purpose needs its own case here, or it would add no components.
Needs needs_of(const DeploymentIntent& intent) {
  Needs n;
  for (DeploymentPurpose p : intent.purposes) {
    switch (p) {
      case DeploymentPurpose::desktop_play: n.steam = true; break;
      case DeploymentPurpose::pico_pcvr: n.steam = n.pico = true; break;
      case DeploymentPurpose::pc_avatar: n.editor = true; break;
      case DeploymentPurpose::quest_avatar: n.editor = n.android = true; break;
    }
  }
  return n;
}

// The string is hashed into the plan as it stands, so allowing capitals would give one file two
// plan digests.
bool is_lower_hex_sha256(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The root is compared byte for byte with the intent as passed in, not its normalised form:
// "d:/Unity" does not match "D:/Unity".
bool installer_is_usable(const DeploymentInstaller& installer, const DeploymentIntent& intent) {
  return !installer.location.empty() && !installer.version.empty() && installer.editor_root == intent.editor_root &&
         is_lower_hex_sha256(installer.file_sha256);
}

// False when there is no installer, so callers need no check of their own.
bool kind_is(const std::optional<DeploymentInstaller>& installer, std::initializer_list<InstallerKind> kinds) {
  return installer && std::find(kinds.begin(), kinds.end(), installer->kind) != kinds.end();
}

// The action for a component the backend reported missing.
DeploymentAction action_when_missing(std::string_view component, const DeploymentIntent& intent,
                                     const std::optional<DeploymentInstaller>& installer) {
  if (component == "steam") return DeploymentAction::install_steam;
  if (component == "pico_runtime") {
    // Either region will do. Without one the user must choose, although official_page still offers
    // the global page.
    return intent.pico_region ? DeploymentAction::install_pico_runtime : DeploymentAction::manual_install;
  }
  if (component == "unity_cli") {
    // Only the bootstrap kind can put the CLI in place; an installer of kind unity_cli leaves a
    // missing CLI to the user.
    return kind_is(installer, {InstallerKind::unity_cli_bootstrap}) ? DeploymentAction::install_unity_cli
                                                                    : DeploymentAction::manual_install;
  }
  // The bootstrap kind is left out, so a plan that installs the CLI with it still has a missing
  // editor and missing modules as manual steps.
  const bool editor_installer = kind_is(installer, {InstallerKind::unity_cli, InstallerKind::hub_cli});
  if (component == "unity_editor") {
    return editor_installer ? DeploymentAction::install_editor : DeploymentAction::manual_install;
  }
  if (component == "android_modules") {
    return editor_installer ? DeploymentAction::add_android_modules : DeploymentAction::manual_install;
  }
  // Reached by vrchat, steamvr and unity_hub, which have no automatic installation.
  return DeploymentAction::manual_install;
}

}  // namespace

std::optional<std::string> official_page(std::string_view component, std::optional<PicoInstallRegion> region) {
  auto at = [](std::string_view host, std::string_view path) {
    return "https://" + std::string(host) + std::string(path);
  };
  const auto& s = DEPLOYMENT_SITES;
  if (component == "steam") return at(s.steam_store, "/about/");
  if (component == "vrchat") return at(s.steam_store, "/app/438100/");
  if (component == "steamvr") return at(s.steam_store, "/app/250820/");
  if (component == "pico_runtime") {
    // An unset region compares unequal to china_mainland and so gets the global page.
    return at(s.pico_site, region == PicoInstallRegion::china_mainland ? "/cn/software/pico-link"
                                                                      : "/global/software/pico-link");
  }
  if (component == "unity_cli" || component == "android_modules") {
    return at(s.unity_docs, "/en-us/unity-cli/use-unity-cli");
  }
  if (component == "unity_hub") return at(s.unity_main, "/download");
  // The version in this path is the one in HUB_FALLBACK_URL; the two must change together or the
  // user is sent to different editors.
  if (component == "unity_editor") return at(s.unity_main, "/releases/editor/whats-new/2022.3.22f1");
  return std::nullopt;
}

EditorDownloadPolicy editor_download_policy(DetectedRegion region, bool mirrors_enabled) {
  EditorDownloadPolicy p;
  p.region = region;
  p.mirrors_enabled = mirrors_enabled;
  // Only the mirror choice decides the sources; the region is just recorded. china_mainland with
  // mirrors off still gives [official].
  p.sources = mirrors_enabled ? std::vector{EditorSource::official, EditorSource::mirror}
                              : std::vector{EditorSource::official};
  p.editor_editions = {EditorEdition::global, EditorEdition::china};
  p.hub_fallback_url = std::string(HUB_FALLBACK_URL);
  return p;
}

std::expected<DeploymentPlan, std::string> build_deployment_plan(
    const DeploymentIntent& intent, const std::vector<DeploymentObservation>& observations,
    const std::optional<DeploymentInstaller>& reported_installer, DetectedRegion region) {
  // Comes first, so a bad intent is reported even when the installer or the observations are bad
  // too.
  if (auto code = validate_deployment_intent(intent)) return std::unexpected(std::move(*code));
  const Needs needs = needs_of(intent);

  // Without editor work the backend's installer is irrelevant, even when malformed.
  std::optional<DeploymentInstaller> installer;
  std::optional<EditorDownloadPolicy> policy;
  if (needs.editor) {
    policy = editor_download_policy(region, intent.use_mirrors);
    // Having no installer is no error and leads to manual steps; an unusable one ends planning.
    if (reported_installer && !installer_is_usable(*reported_installer, intent)) {
      return std::unexpected(std::string(DEPLOYMENT_INVALID_INSTALLER));
    }
    installer = reported_installer;
  }

  // This order becomes the step order and is hashed, so it follows the needs and not the order of
  // the purposes.
  std::vector<std::string_view> components;
  if (needs.steam) components.insert(components.end(), {"steam", "vrchat"});
  if (needs.pico) components.insert(components.end(), {"steamvr", "pico_runtime"});
  if (needs.editor) {
    // One of the two is planned, never both; an observation of the other is ignored.
    components.push_back(kind_is(installer, {InstallerKind::hub_cli}) ? "unity_hub" : "unity_cli");
    components.push_back("unity_editor");
  }
  if (needs.android) components.push_back("android_modules");

  std::vector<DeploymentStep> steps;
  for (std::string_view component : components) {
    const DeploymentObservation* seen = nullptr;
    // The scan runs on past the first match, since that is how a second one is found. Duplicates
    // of components outside the plan go unnoticed.
    for (const auto& o : observations) {
      if (o.component != component) continue;
      if (seen) return std::unexpected(std::string(DEPLOYMENT_AMBIGUOUS_OBSERVATION));
      seen = &o;
    }
    // With no observation the defaults stand: action inspect, reason detection_failed. A component
    // nobody reported therefore keeps the plan from being ready.
    DeploymentStep step;
    step.component = std::string(component);
    if (seen) {
      step.reason = seen->presence;
      step.location = seen->location;
      step.version = seen->version;
      switch (seen->presence) {
        case ComponentPresence::verified: step.action = DeploymentAction::retain; break;
        case ComponentPresence::unsuitable:
        case ComponentPresence::detection_failed: step.action = DeploymentAction::inspect; break;
        case ComponentPresence::missing: step.action = action_when_missing(component, intent, installer); break;
      }
      // This action is chosen only when kind_is found an installer, so the dereference holds. Each
      // field is filled on its own: an observed "C:/Own" without a version keeps its location and
      // takes the installer's version.
      if (step.action == DeploymentAction::install_unity_cli) {
        if (!step.location) step.location = installer->location;
        if (!step.version) step.version = installer->version;
      }
    }
    step.official_url = official_page(component, intent.pico_region).value_or("");
    steps.push_back(std::move(step));
  }

  DeploymentPlan plan;
  plan.intent = normalise_deployment_intent(intent);
  plan.steps = std::move(steps);
  // Must run before the installer and policy are moved into the plan below. It reads plan.steps
  // because the local vector has already been moved from.
  plan.digest = deployment_plan_digest(plan.intent, plan.steps, installer, policy);
  plan.prerequisites_ready = std::all_of(plan.steps.begin(), plan.steps.end(),
                                         [](const DeploymentStep& s) { return s.action == DeploymentAction::retain; });
  plan.installer = std::move(installer);
  plan.download_policy = std::move(policy);
  return plan;
}

// The four parts have no names, only positions, so an absent installer or policy is written as
// null. The policy thus appears here even where the serialised plan leaves its key out.
std::string deployment_digest_text(const DeploymentIntent& normalised, const std::vector<DeploymentStep>& steps,
                                   const std::optional<DeploymentInstaller>& installer,
                                   const std::optional<EditorDownloadPolicy>& policy) {
  std::string out = "[";
  write_deployment_intent_compact(normalised, true, out);
  out.push_back(',');
  codec::encode_text(steps, out);
  out.push_back(',');
  codec::encode_text(installer, out);
  out.push_back(',');
  codec::encode_text(policy, out);
  out.push_back(']');
  return out;
}

// The caller must pass the normalised intent; otherwise the same purposes in another order could
// give another digest.
std::string deployment_plan_digest(const DeploymentIntent& normalised, const std::vector<DeploymentStep>& steps,
                                   const std::optional<DeploymentInstaller>& installer,
                                   const std::optional<EditorDownloadPolicy>& policy) {
  return support::sha256_hex(deployment_digest_text(normalised, steps, installer, policy));
}

codec::Value serialize_deployment_plan(const DeploymentPlan& plan) { return codec::encode(plan); }

codec::Value deployment_observation_into_value(const DeploymentObservation& observation) {
  return codec::encode(observation);
}

codec::Value deployment_step_into_value(const DeploymentStep& step) { return codec::encode(step); }

}  // namespace qor::orchestrator
