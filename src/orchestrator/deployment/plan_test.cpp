/*
 * Checks planning from the outside: the exact digest text, the component lists, the action for
 * each presence, the order of refusals, the JSON layout and what is asked of the backend. Most
 * tests are tables whose rows are fed to build_deployment_plan, with the row's name printed on
 * failure. The small builders below share one editor root, "D:/Unity", so an installer and an
 * intent made by them fit together unless a test changes one. The last test goes through
 * plan_deployment with a counting backend instead.
 */
#include "orchestrator/deployment/plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orchestrator/deployment/backend.h"
#include "support/json/json.h"

namespace qor::orchestrator::plan_test {
namespace {

using P = DeploymentPurpose;
using A = DeploymentAction;
using CP = ComponentPresence;

// Passes the installer check, which wants 64 lowercase hexadecimal digits.
const std::string SHA(64, 'a');

// Mirrors are on and the root is "D:/Unity"; tests that need something else change the returned
// intent.
DeploymentIntent intent_of(std::vector<P> purposes, std::optional<PicoInstallRegion> region = std::nullopt) {
  return DeploymentIntent{std::move(purposes), "D:/Unity", true, region};
}

// The editor root must stay equal to the one in intent_of, since planning compares them byte for
// byte and refuses the installer otherwise.
DeploymentInstaller installer_of(InstallerKind kind) {
  return DeploymentInstaller{kind, "C:/Tools/unity", "1.2.0", SHA, "D:/Unity"};
}

// Leaving out the location or version means the backend saw none, which is not the same as an
// empty string.
DeploymentObservation seen(std::string component, CP presence, std::optional<std::string> location = std::nullopt,
                           std::optional<std::string> version = std::nullopt) {
  return DeploymentObservation{std::move(component), presence, std::move(location), std::move(version)};
}

std::vector<std::string> components(const DeploymentPlan& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.steps) out.push_back(s.component);
  return out;
}

// Pins the hashed text and its SHA-256 together. If both checks fail, the text changed; if only
// the second fails, the hashing did.
TEST(DeploymentPlanDigest, MatchesTheWorkedExampleByteForByte) {
  // No editor purpose, so neither an installer nor a policy comes into play and the text ends in
  // two nulls.
  const DeploymentIntent intent{{P::desktop_play}, "D:/Unity", false, std::nullopt};
  auto plan = build_deployment_plan(intent, {seen("steam", CP::verified, "C:\\Steam")}, std::nullopt,
                                    DetectedRegion::unknown);
  ASSERT_TRUE(plan) << plan.error();
  // These are raw strings, so the two backslashes in the location are really in the text: they are
  // the JSON escape of the single one in C:\Steam. The intent has no key for the unset PICO
  // region, while an unset location or version in a step is written as null. vrchat was not
  // observed and so shows the default inspect and detection_failed.
  const std::string text =
      R"([{"purposes":["desktop_play"],"editorRoot":"D:/Unity","useMirrors":false},)"
      R"([{"component":"steam","action":"retain","reason":"verified","location":"C:\\Steam","version":null,)"
      R"("officialUrl":"https://store.steampowered.com/about/"},)"
      R"({"component":"vrchat","action":"inspect","reason":"detection_failed","location":null,"version":null,)"
      R"("officialUrl":"https://store.steampowered.com/app/438100/"}],null,null])";
  EXPECT_EQ(deployment_digest_text(plan->intent, plan->steps, plan->installer, plan->download_policy), text);
  EXPECT_EQ(plan->digest, "d5def4869c85d531fb887574fc95a3c246e9dd18317bb7591880f717f980ff61");
  // steam is retained, but the unobserved vrchat has to be inspected, and one such step is enough.
  EXPECT_FALSE(plan->prerequisites_ready);
}

// The digest is taken over bytes, so a different but equally valid JSON escape would change it.
// This fixes which characters are escaped and how.
TEST(DeploymentPlanDigest, StringsUseOnlyTheUsualEscapes) {
  struct Case {
    const char* raw;
    const char* written;
  };
  const std::vector<Case> cases = {
      {"a\"b", R"("a\"b")"},   {"a\\b", R"("a\\b")"}, {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"}, {"a/b", R"("a/b")"}, {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    // The text function is called directly with a hand-made step, so no plan has to be valid for
    // these odd locations.
    DeploymentStep step;
    step.component = "steam";
    step.location = c.raw;
    const std::string text = deployment_digest_text(intent_of({P::desktop_play}), {step}, std::nullopt, std::nullopt);
    // The key in front and the comma behind pin both ends of the value, so extra characters before
    // or after it would fail too.
    EXPECT_NE(text.find(std::string("\"location\":") + c.written + ","), std::string::npos) << c.written << " in " << text;
  }
}

// Shows both sides of the digest: it stays the same when only the order of purposes differs, and
// changes with each single input listed below.
TEST(DeploymentPlanDigest, IgnoresPurposeOrderAndFollowsEveryInput) {
  const std::vector<DeploymentObservation> obs = {seen("steam", CP::verified, "C:/Steam", "1"),
                                                  seen("unity_editor", CP::missing)};
  const auto installer = installer_of(InstallerKind::unity_cli);
  // An unexpected refusal is reported here. Without that check the empty string returned for it
  // would differ from the base digest, and a change that broke planning would pass as a changed
  // digest.
  auto digest = [&](DeploymentIntent intent, std::vector<DeploymentObservation> o,
                    std::optional<DeploymentInstaller> inst, DetectedRegion region) {
    auto plan = build_deployment_plan(intent, o, inst, region);
    EXPECT_TRUE(plan) << plan.error();
    return plan ? plan->digest : std::string();
  };
  const std::string base = digest(intent_of({P::pc_avatar, P::desktop_play}), obs, installer, DetectedRegion::other);
  // Holds because the plan normalises the intent before hashing and lists components by need.
  EXPECT_EQ(digest(intent_of({P::desktop_play, P::pc_avatar}), obs, installer, DetectedRegion::other), base);

  struct Change {
    const char* name;
    std::function<void(DeploymentIntent&, std::vector<DeploymentObservation>&, DeploymentInstaller&, DetectedRegion&)>
        apply;
  };
  // Each row changes one input. The root is changed in the intent and the installer at once, as a
  // mismatch would be refused instead of hashed. The PICO region alters no step here, since no
  // purpose needs PICO, and counts only through the intent. The detected region counts only
  // through the download policy. Changing the installer kind to hub_cli also swaps unity_cli for
  // unity_hub in the steps.
  const std::vector<Change> changes = {
      {"purpose added", [](auto& i, auto&, auto&, auto&) { i.purposes.push_back(P::pico_pcvr); }},
      {"editor root", [](auto& i, auto&, auto& inst, auto&) { i.editor_root = inst.editor_root = "D:/Unity2"; }},
      {"mirror choice", [](auto& i, auto&, auto&, auto&) { i.use_mirrors = false; }},
      {"pico region", [](auto& i, auto&, auto&, auto&) { i.pico_region = PicoInstallRegion::other; }},
      {"observed location", [](auto&, auto& o, auto&, auto&) { o[0].location = "E:/Steam"; }},
      {"observed version", [](auto&, auto& o, auto&, auto&) { o[0].version = "2"; }},
      {"observed presence", [](auto&, auto& o, auto&, auto&) { o[0].presence = CP::unsuitable; }},
      {"installer file digest", [](auto&, auto&, auto& inst, auto&) { inst.file_sha256 = std::string(64, 'b'); }},
      {"installer kind", [](auto&, auto&, auto& inst, auto&) { inst.kind = InstallerKind::hub_cli; }},
      {"detected region", [](auto&, auto&, auto&, auto& r) { r = DetectedRegion::china_mainland; }},
  };
  for (const auto& c : changes) {
    // Fresh copies for each row, so that changes do not pile up and each is compared with the base
    // alone.
    DeploymentIntent i = intent_of({P::pc_avatar, P::desktop_play});
    auto o = obs;
    auto inst = installer;
    DetectedRegion r = DetectedRegion::other;
    c.apply(i, o, inst, r);
    EXPECT_NE(digest(i, o, inst, r), base) << c.name;
  }
  // Without editor work neither the region nor the installer counts.
  const std::string play = digest(intent_of({P::desktop_play}), obs, installer, DetectedRegion::other);
  // The installer is gone and the region differs, yet the digest is equal: planning drops both
  // when no purpose needs the editor. The unity_editor observation in the list is passed over as
  // well.
  EXPECT_EQ(digest(intent_of({P::desktop_play}), obs, std::nullopt, DetectedRegion::china_mainland), play);
}

// No observations are given, so every step is an unobserved one and only the choice and order of
// components is tested.
TEST(DeploymentPlan, ComponentListsFollowTheNeeds) {
  struct Case {
    const char* name;
    std::vector<P> purposes;
    std::optional<InstallerKind> kind;
    std::vector<std::string> components;
  };
  // The second row gives its purposes with quest first, yet the Steam components lead the list,
  // because order comes from the needs. unity_hub replaces unity_cli only for a hub_cli installer;
  // the other kinds, and no installer, all give unity_cli.
  const std::vector<Case> cases = {
      {"desktop play", {P::desktop_play}, std::nullopt, {"steam", "vrchat"}},
      {"quest and pico without hub",
       {P::quest_avatar, P::pico_pcvr},
       InstallerKind::unity_cli,
       {"steam", "vrchat", "steamvr", "pico_runtime", "unity_cli", "unity_editor", "android_modules"}},
      {"pc avatar with hub", {P::pc_avatar}, InstallerKind::hub_cli, {"unity_hub", "unity_editor"}},
      {"pc avatar with bootstrap", {P::pc_avatar}, InstallerKind::unity_cli_bootstrap, {"unity_cli", "unity_editor"}},
      {"pc avatar without installer", {P::pc_avatar}, std::nullopt, {"unity_cli", "unity_editor"}},
  };
  for (const auto& c : cases) {
    std::optional<DeploymentInstaller> inst;
    if (c.kind) inst = installer_of(*c.kind);
    auto plan = build_deployment_plan(intent_of(c.purposes), {}, inst, DetectedRegion::unknown);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    EXPECT_EQ(components(*plan), c.components) << c.name;
  }
  auto plan = build_deployment_plan(intent_of({P::quest_avatar, P::pico_pcvr}), {}, std::nullopt,
                                    DetectedRegion::unknown);
  ASSERT_TRUE(plan);
  // The intent was given with quest_avatar first; the plan holds the normalised order.
  EXPECT_EQ(plan->intent.purposes, (std::vector<P>{P::pico_pcvr, P::quest_avatar}));
  // Steps 4, 5 and 6 are unity_cli, unity_editor and android_modules, after the four for Steam and
  // PICO. The modules share the CLI's page.
  EXPECT_EQ(plan->steps[4].official_url, "https://docs.unity.com/en-us/unity-cli/use-unity-cli");
  EXPECT_EQ(plan->steps[5].official_url, "https://unity.com/releases/editor/whats-new/2022.3.22f1");
  EXPECT_EQ(plan->steps[6].official_url, plan->steps[4].official_url);
  // Needs a plan of its own, since unity_hub and unity_cli never appear in the same one.
  auto hub = build_deployment_plan(intent_of({P::pc_avatar}), {}, installer_of(InstallerKind::hub_cli),
                                   DetectedRegion::unknown);
  ASSERT_TRUE(hub);
  EXPECT_EQ(hub->steps[0].official_url, "https://unity.com/download");
}

// Each row observes one component and checks the step made from it; the other steps of that plan
// are not looked at.
TEST(DeploymentPlan, ActionsFollowPresenceComponentAndInstaller) {
  struct Case {
    const char* name;
    std::vector<P> purposes;
    std::optional<PicoInstallRegion> region;
    std::optional<InstallerKind> kind;
    DeploymentObservation observation;
    A action;
    std::optional<std::string> location;
    std::optional<std::string> version;
    std::string page;  // empty: not checked
  };
  // An empty pair of braces stands for no region, no installer, no location or no version,
  // depending on its place. The rows cover each presence, then each missing component with the
  // installers that can and cannot provide it. In the second bootstrap row the observed "C:/Own"
  // is kept and only the version, 1.2.0, comes from the installer. PICO without a region is left
  // to the user but still gets the global page.
  const std::vector<Case> cases = {
      {"verified retains", {P::desktop_play}, {}, {}, seen("steam", CP::verified, "C:/S", "9"), A::retain, "C:/S", "9",
       "https://store.steampowered.com/about/"},
      {"unsuitable inspects", {P::desktop_play}, {}, {}, seen("vrchat", CP::unsuitable, "C:/V"), A::inspect, "C:/V", {},
       "https://store.steampowered.com/app/438100/"},
      {"detection failed inspects", {P::desktop_play}, {}, {}, seen("steam", CP::detection_failed), A::inspect, {}, {}, ""},
      {"missing steam installs", {P::desktop_play}, {}, {}, seen("steam", CP::missing), A::install_steam, {}, {}, ""},
      {"missing vrchat by hand", {P::desktop_play}, {}, {}, seen("vrchat", CP::missing), A::manual_install, {}, {}, ""},
      {"missing steamvr by hand", {P::pico_pcvr}, {}, {}, seen("steamvr", CP::missing), A::manual_install, {}, {},
       "https://store.steampowered.com/app/250820/"},
      {"pico without region by hand", {P::pico_pcvr}, {}, {}, seen("pico_runtime", CP::missing), A::manual_install, {},
       {}, "https://www.picoxr.com/global/software/pico-link"},
      {"pico with china region installs", {P::pico_pcvr}, PicoInstallRegion::china_mainland, {},
       seen("pico_runtime", CP::missing), A::install_pico_runtime, {}, {}, "https://www.picoxr.com/cn/software/pico-link"},
      {"pico with other region installs", {P::pico_pcvr}, PicoInstallRegion::other, {},
       seen("pico_runtime", CP::missing), A::install_pico_runtime, {}, {},
       "https://www.picoxr.com/global/software/pico-link"},
      {"cli with bootstrap installs, installer fills in", {P::pc_avatar}, {}, InstallerKind::unity_cli_bootstrap,
       seen("unity_cli", CP::missing), A::install_unity_cli, "C:/Tools/unity", "1.2.0", ""},
      {"cli with bootstrap keeps observed location", {P::pc_avatar}, {}, InstallerKind::unity_cli_bootstrap,
       seen("unity_cli", CP::missing, "C:/Own"), A::install_unity_cli, "C:/Own", "1.2.0", ""},
      {"cli with cli installer by hand", {P::pc_avatar}, {}, InstallerKind::unity_cli, seen("unity_cli", CP::missing),
       A::manual_install, {}, {}, ""},
      {"editor with bootstrap by hand", {P::pc_avatar}, {}, InstallerKind::unity_cli_bootstrap,
       seen("unity_editor", CP::missing), A::manual_install, {}, {}, ""},
      {"editor with cli installs", {P::pc_avatar}, {}, InstallerKind::unity_cli, seen("unity_editor", CP::missing),
       A::install_editor, {}, {}, ""},
      {"editor with hub installs", {P::pc_avatar}, {}, InstallerKind::hub_cli, seen("unity_editor", CP::missing),
       A::install_editor, {}, {}, ""},
      {"editor without installer by hand", {P::pc_avatar}, {}, {}, seen("unity_editor", CP::missing), A::manual_install,
       {}, {}, ""},
      {"android with hub adds modules", {P::quest_avatar}, {}, InstallerKind::hub_cli,
       seen("android_modules", CP::missing), A::add_android_modules, {}, {}, ""},
      {"android with bootstrap by hand", {P::quest_avatar}, {}, InstallerKind::unity_cli_bootstrap,
       seen("android_modules", CP::missing), A::manual_install, {}, {}, ""},
      {"hub missing by hand", {P::pc_avatar}, {}, InstallerKind::hub_cli, seen("unity_hub", CP::missing),
       A::manual_install, {}, {}, ""},
  };
  for (const auto& c : cases) {
    std::optional<DeploymentInstaller> inst;
    // A kind is enough to describe the installer, as its other fields are the usable ones from the
    // builder.
    if (c.kind) inst = installer_of(*c.kind);
    DeploymentIntent intent = intent_of(c.purposes, c.region);
    auto plan = build_deployment_plan(intent, {c.observation}, inst, DetectedRegion::unknown);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    const DeploymentStep* step = nullptr;
    for (const auto& s : plan->steps) {
      if (s.component == c.observation.component) step = &s;
    }
    // Stops before the pointer is used. It also catches a row whose component its purposes and
    // installer kind do not plan, such as unity_hub without a hub_cli installer.
    ASSERT_NE(step, nullptr) << c.name;
    EXPECT_EQ(step->action, c.action) << c.name;
    EXPECT_EQ(step->reason, c.observation.presence) << c.name;
    EXPECT_EQ(step->location, c.location) << c.name;
    EXPECT_EQ(step->version, c.version) << c.name;
    if (!c.page.empty()) {
      EXPECT_EQ(step->official_url, c.page) << c.name;
    }
  }
}

// A verified component needs no location or version to count as ready; presence alone decides.
TEST(DeploymentPlan, ReadinessNeedsEveryStepRetained) {
  const std::vector<DeploymentObservation> all = {seen("steam", CP::verified), seen("vrchat", CP::verified)};
  auto ready = build_deployment_plan(intent_of({P::desktop_play}), all, std::nullopt, DetectedRegion::unknown);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(ready->prerequisites_ready);
  // Only vrchat differs from the plan above, so the result hangs on that one step.
  auto not_ready = build_deployment_plan(intent_of({P::desktop_play}), {all[0], seen("vrchat", CP::unsuitable)},
                                         std::nullopt, DetectedRegion::unknown);
  ASSERT_TRUE(not_ready);
  EXPECT_FALSE(not_ready->prerequisites_ready);
}

// Several rows carry more than one fault, to fix which code is reported: the intent's first, then
// the installer's, then the ambiguous observation's.
TEST(DeploymentPlan, RefusesBadInstallersAndAmbiguityInOrder) {
  // Starts from a usable installer and spoils one field, so a refusal can be put down to that
  // field.
  auto with = [](auto edit) {
    DeploymentInstaller i = installer_of(InstallerKind::unity_cli);
    edit(i);
    return i;
  };
  struct Case {
    const char* name;
    std::vector<P> purposes;
    std::vector<DeploymentObservation> observations;
    std::optional<DeploymentInstaller> installer;
    std::optional<std::string> code;
  };
  const auto twice = std::vector{seen("steam", CP::verified), seen("steam", CP::missing)};
  // The first row has all three faults and must report the intent. The capital at index 10 keeps
  // the length at 64, so it tests the characters, while the 63-digit row tests the length. The two
  // root rows show that neither letter case nor slash direction is evened out. A row without a
  // code must give a plan: a bad installer is ignored when no editor is needed, and so are two
  // steam observations when steam is not planned.
  const std::vector<Case> cases = {
      {"invalid intent first", {}, twice, with([](auto& i) { i.location.clear(); }), "qor.deployment.invalid_intent"},
      {"empty location", {P::pc_avatar}, {}, with([](auto& i) { i.location.clear(); }),
       "qor.deployment.invalid_installer"},
      {"empty version", {P::pc_avatar}, {}, with([](auto& i) { i.version.clear(); }), "qor.deployment.invalid_installer"},
      {"upper-case digest", {P::pc_avatar}, {}, with([](auto& i) { i.file_sha256[10] = 'A'; }),
       "qor.deployment.invalid_installer"},
      {"63-digit digest", {P::pc_avatar}, {}, with([](auto& i) { i.file_sha256.pop_back(); }),
       "qor.deployment.invalid_installer"},
      {"root differs in case", {P::pc_avatar}, {}, with([](auto& i) { i.editor_root = "d:/Unity"; }),
       "qor.deployment.invalid_installer"},
      {"root differs in slash", {P::pc_avatar}, {}, with([](auto& i) { i.editor_root = "D:\\Unity"; }),
       "qor.deployment.invalid_installer"},
      {"bad installer before ambiguity", {P::pc_avatar, P::desktop_play}, twice,
       with([](auto& i) { i.version.clear(); }), "qor.deployment.invalid_installer"},
      {"bad installer ignored without editor", {P::desktop_play}, {}, with([](auto& i) { i.version.clear(); }),
       std::nullopt},
      {"two steam observations", {P::desktop_play}, twice, std::nullopt, "qor.deployment.ambiguous_observation"},
      {"two steam observations, steam not needed", {P::pc_avatar}, twice, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    DeploymentIntent intent = intent_of(c.purposes);
    auto plan = build_deployment_plan(intent, c.observations, c.installer, DetectedRegion::unknown);
    // A plan is turned into no code, so rows that succeed and rows that fail go through the same
    // comparison.
    EXPECT_EQ(plan ? std::nullopt : std::optional<std::string>(plan.error()), c.code) << c.name;
  }
}

// The installer passed in here is usable, so its absence from the plan comes from the missing
// editor purpose and nothing else.
TEST(DeploymentPlan, PolicyAndInstallerOnlyWithEditorWork) {
  auto play = build_deployment_plan(intent_of({P::desktop_play}), {}, installer_of(InstallerKind::unity_cli),
                                    DetectedRegion::other);
  ASSERT_TRUE(play);
  EXPECT_EQ(play->installer, std::nullopt);
  EXPECT_EQ(play->download_policy, std::nullopt);
  const codec::Value value = serialize_deployment_plan(*play);
  // Six keys with installer last means that downloadPolicy is left out altogether, while the
  // absent installer keeps its key and a null.
  ASSERT_EQ(value.size(), 6u);
  EXPECT_TRUE(value["installer"].is_null());
  EXPECT_EQ(std::prev(value.end()).key(), "installer");

  DeploymentIntent editor = intent_of({P::pc_avatar});
  // Both plans use the same region, so the difference in sources below can come only from the
  // mirror choice. No installer is given either: the policy depends on editor work, not on having
  // an installer.
  auto with_mirrors = build_deployment_plan(editor, {}, std::nullopt, DetectedRegion::china_mainland);
  editor.use_mirrors = false;
  auto without = build_deployment_plan(editor, {}, std::nullopt, DetectedRegion::china_mainland);
  ASSERT_TRUE(with_mirrors && without);
  EXPECT_EQ(support::json::write_compact(serialize_deployment_plan(*with_mirrors)["downloadPolicy"]),
            R"({"region":"china_mainland","mirrorsEnabled":true,"sources":["official","china_mirror"],)"
            R"("editorEditions":["global","china"],"hubFallbackUrl":"unityhub://2022.3.22f1/887be4894c44"})");
  const codec::Value off = serialize_deployment_plan(*without);
  EXPECT_EQ(support::json::write_compact(off["downloadPolicy"]["sources"]), R"(["official"])");
  EXPECT_EQ(off["downloadPolicy"]["mirrorsEnabled"], false);
  // Editor work alone does not fill this in; with none reported it stays null.
  EXPECT_TRUE(off["installer"].is_null());
}

// Compares the whole text, so a moved, renamed, added or dropped key fails. unity_hub was not
// observed and shows the defaults beside an observed unity_editor.
TEST(DeploymentPlan, SerialisedPlanKeepsKeyOrderAndNulls) {
  auto plan = build_deployment_plan(intent_of({P::pc_avatar}), {seen("unity_editor", CP::verified, "D:/Unity/E")},
                                    installer_of(InstallerKind::hub_cli), DetectedRegion::other);
  ASSERT_TRUE(plan);
  const std::string text = support::json::write_compact(serialize_deployment_plan(*plan));
  // The digest is taken from the plan itself, since layout is the subject here and the worked
  // example above pins a digest value. SHA is the installer's file digest, not the plan's.
  const std::string expected =
      R"({"schemaVersion":"qor.environment-deployment/v0.1",)"
      R"("intent":{"purposes":["pc_avatar"],"editorRoot":"D:/Unity","useMirrors":true},)"
      R"("steps":[{"component":"unity_hub","action":"inspect","reason":"detection_failed","location":null,)"
      R"("version":null,"officialUrl":"https://unity.com/download"},)"
      R"({"component":"unity_editor","action":"retain","reason":"verified","location":"D:/Unity/E","version":null,)"
      R"("officialUrl":"https://unity.com/releases/editor/whats-new/2022.3.22f1"}],)"
      R"("digest":")" + plan->digest + R"(","prerequisitesReady":false,)"
      R"("installer":{"kind":"hub_cli","location":"C:/Tools/unity","version":"1.2.0","fileSha256":")" + SHA +
      R"(","editorRoot":"D:/Unity"},)"
      R"("downloadPolicy":{"region":"other","mirrorsEnabled":true,"sources":["official","china_mirror"],)"
      R"("editorEditions":["global","china"],"hubFallbackUrl":"unityhub://2022.3.22f1/887be4894c44"}})";
  EXPECT_EQ(text, expected);
  // A lone observation follows the same rule as a step: the missing location stays as null, and
  // the version after it is kept.
  EXPECT_EQ(support::json::write_compact(deployment_observation_into_value(
                seen("steam", CP::missing, std::nullopt, "1"))),
            R"({"component":"steam","presence":"missing","location":null,"version":"1"})");
}

// Counts what planning asks of the backend.
class CountingBackend : public DeploymentBackend {
 public:
  int regions = 0;
  int observations = 0;
  DetectedRegion detect_download_region() override {
    ++regions;
    return DetectedRegion::china_mainland;
  }
  // Reports only steam, so the other planned components fall back to the unobserved defaults,
  // which still gives a plan.
  std::vector<DeploymentObservation> observe_global(const DeploymentIntent&) override {
    ++observations;
    return {seen("steam", CP::verified)};
  }
  // Not counted. Its root matches the one in intent_of, as the installer check requires when the
  // editor is needed.
  std::optional<DeploymentInstaller> observe_targets(const DeploymentIntent&) override {
    return installer_of(InstallerKind::unity_cli);
  }
  std::optional<std::string> execute_intent(const DeploymentIntent&, DeploymentTarget,
                                            const std::optional<DeploymentInstaller>&, ActivitySink&) override {
    return "unexpected";
  }
};

// One backend serves all three calls and its counters add up, so the expected numbers depend on
// the order of the calls.
TEST(DeploymentPlan, BackendIsAskedForTheRegionOnlyWithEditorWork) {
  CountingBackend b;
  auto play = plan_deployment(b, intent_of({P::desktop_play}));
  ASSERT_TRUE(play);
  EXPECT_EQ(b.regions, 0);
  auto editor = plan_deployment(b, intent_of({P::quest_avatar}));
  ASSERT_TRUE(editor);
  // The first region request comes from the quest intent, and the value the backend returned ends
  // up in the policy.
  EXPECT_EQ(b.regions, 1);
  EXPECT_EQ(editor->download_policy->region, DetectedRegion::china_mainland);
  auto refused = plan_deployment(b, intent_of({}));
  EXPECT_EQ(refused.error(), "qor.deployment.invalid_intent");
  // Two is one for each plan that was made. The refused intent added none, so it was turned down
  // before the backend was asked to observe.
  EXPECT_EQ(b.observations, 2);
}

}  // namespace
}  // namespace qor::orchestrator
