/*
 * Tests the licence state from both ends: the rules that turn an observation and a last check into
 * a snapshot, and the probe that makes the observation. The rule tests build observations by hand,
 * starting from one where everything is known and changing a field or two. The stored-check and
 * probe tests use real files in a temporary folder, with the Hub, process list and editor list
 * replaced by lambdas. Probe observations are also passed to the snapshot builder, which shows
 * that a failed or impossible lookup ends as unknown.
 */
#include "provider-host/routes/environment/unity_license.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>


#include "provider-host/routes/environment/unity_license_probe.h"
#include "provider-host/routes/environment/unity_license_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::host::unity_license_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::EnvironmentCheckItemV1;
using orchestrator::Presence;
using support::json::Value;

// Indices shared by `files` and `non_empty`, in the fixed order classic, MSIX, legacy.
constexpr std::size_t C = 0, M = 1, L = 2;

// An observation where everything is known and no licence file is present.
LicenseObservation known() {
  LicenseObservation o;
  // False means looked for and absent. Leaving `present` empty would mean undetermined and turn
  // the rows built on this into unknown.
  o.files = {LicenseFile{LicenseFileKind::classic_entitlement, false, std::nullopt},
             LicenseFile{LicenseFileKind::msix_entitlement, false, std::nullopt},
             LicenseFile{LicenseFileKind::legacy_ulf, false, std::nullopt}};
  o.complete = true;
  o.hub_type = HubType::classic;
  // Set to false, not left empty, for the same reason: an unlisted process or unknown tool makes
  // the state unknown.
  o.hub_running = false;
  o.licensing_client_running = false;
  o.hub_cli_present = false;
  return o;
}

// Takes and returns the observation by value, so calls nest to add several files and known() stays
// the common start. The default time equals the default of check(), which makes a default check
// exactly as new as a default file.
LicenseObservation with_file(LicenseObservation o, std::size_t i, bool non_empty,
                             std::string modified = "2026-03-01T10:00:00.000Z") {
  o.files[i].present = true;
  o.files[i].modified_at = modified;
  o.non_empty[i] = non_empty;
  return o;
}

CheckedLicense check(UnityLicenseState state, std::string at = "2026-03-01T10:00:00.000Z") {
  return CheckedLicense{state, "2022.3.22f1", std::move(at)};
}

// Each row gives an observation and a last check with the state and next action they must produce.
// The state comes from the observation; the check affects the next action, and just in some
// states.
TEST(UnityLicenseSnapshot, StateAndNextActionRows) {
  struct Case {
    const char* what;
    LicenseObservation o;
    std::optional<CheckedLicense> last;
    HubLicenseState state;
    NextAction next;
  };
  auto unknown_file = known();
  unknown_file.files[M].present = std::nullopt;
  // A non-empty classic file alone gives likely_active, so in this and the next two observations
  // the one fact taken away is what causes unknown.
  auto incomplete = with_file(known(), C, true);
  incomplete.complete = false;
  auto no_processes = with_file(known(), C, true);
  // Both are cleared together, as the probe does when the process list is unavailable.
  no_processes.hub_running = std::nullopt;
  no_processes.licensing_client_running = std::nullopt;
  auto no_cli = with_file(known(), C, true);
  no_cli.hub_cli_present = std::nullopt;
  auto msix_client = with_file(known(), M, true);
  // The MSIX file counts as likely active while the licensing client runs; without this line the
  // same file gives needs_hub_client.
  msix_client.licensing_client_running = true;
  auto hub_none = known();
  hub_none.hub_type = HubType::none;
  const auto active = check(UnityLicenseState::active);
  // Freshness compares the check with the newest present file. A check at 10:00:00.000 against a
  // file of the same time is fresh, so an active result needs no action; at 09:59:59.999 it is
  // stale and the check must run again. An empty legacy file written at 10:00:00.001 also makes
  // the 10:00:00.000 check stale. A fresh active check does not override not_found or
  // needs_hub_client: those rows still ask for sign-in or a Hub start.
  const std::vector<Case> cases = {
      {"a file undetermined", unknown_file, active, HubLicenseState::unknown, NextAction::run_check},
      {"not complete", incomplete, active, HubLicenseState::unknown, NextAction::run_check},
      {"processes not listed", no_processes, active, HubLicenseState::unknown, NextAction::run_check},
      {"command-line tool unknown", no_cli, active, HubLicenseState::unknown, NextAction::run_check},
      {"classic non-empty", with_file(known(), C, true), std::nullopt, HubLicenseState::likely_active,
       NextAction::run_check},
      {"legacy non-empty", with_file(known(), L, true), std::nullopt, HubLicenseState::likely_active,
       NextAction::run_check},
      {"nothing present", known(), active, HubLicenseState::not_found, NextAction::sign_in_and_activate},
      {"no Hub changes nothing", hub_none, std::nullopt, HubLicenseState::not_found, NextAction::sign_in_and_activate},
      {"MSIX, client not running", with_file(known(), M, true), active, HubLicenseState::needs_hub_client,
       NextAction::start_hub},
      {"MSIX, client running", msix_client, std::nullopt, HubLicenseState::likely_active, NextAction::run_check},
      {"only an empty classic file", with_file(known(), C, false), active, HubLicenseState::unknown,
       NextAction::run_check},
      {"fresh active check", with_file(known(), C, true), active, HubLicenseState::likely_active, NextAction::none},
      {"check 1 ms older", with_file(known(), C, true), check(UnityLicenseState::active, "2026-03-01T09:59:59.999Z"),
       HubLicenseState::likely_active, NextAction::run_check},
      {"newest file decides", with_file(with_file(known(), C, true), L, false, "2026-03-01T10:00:00.001Z"), active,
       HubLicenseState::likely_active, NextAction::run_check},
      {"fresh not_activated", with_file(known(), C, true), check(UnityLicenseState::not_activated),
       HubLicenseState::likely_active, NextAction::sign_in_and_activate},
      {"fresh needs_hub_client", with_file(known(), C, true), check(UnityLicenseState::needs_hub_client),
       HubLicenseState::likely_active, NextAction::run_check},
      {"fresh unknown", with_file(known(), C, true), check(UnityLicenseState::unknown), HubLicenseState::likely_active,
       NextAction::run_check},
  };
  for (const auto& c : cases) {
    const auto s = build_unity_license_snapshot(c.o, c.last);
    EXPECT_EQ(s.state, c.state) << c.what;
    EXPECT_EQ(s.next_action, c.next) << c.what;
    // Staleness changes the next action but does not remove the check from the snapshot.
    EXPECT_EQ(s.last_check, c.last) << c.what << ": the check is reported, fresh or not";
  }
}

TEST(UnityLicenseSnapshot, JsonFormKeepsEveryKey) {
  auto o = with_file(known(), M, true, "2026-03-01T10:00:00.000Z");
  // One file undetermined and one process fact missing put null beside the false values, so the
  // expected text shows the two are kept apart.
  o.files[L].present = std::nullopt;
  o.hub_running = std::nullopt;
  // Comparing the whole text fixes the key order as well as the names and values.
  EXPECT_EQ(support::json::write_compact(serialize_unity_license_snapshot(build_unity_license_snapshot(o, std::nullopt))),
            R"({"schemaVersion":"0.1","files":[{"kind":"classic_entitlement","present":false,"modifiedAt":null},)"
            R"({"kind":"msix_entitlement","present":true,"modifiedAt":"2026-03-01T10:00:00.000Z"},)"
            R"({"kind":"legacy_ulf","present":null,"modifiedAt":null}],"hubType":"classic","hubRunning":null,)"
            R"("licensingClientRunning":false,"hubCliPresent":false,"lastCheck":null,"state":"unknown",)"
            R"("nextAction":"run_check"})");
}

TEST(CheckedLicenseJson, WrittenCompactAndReadStrictly) {
  const CheckedLicense c{UnityLicenseState::not_activated, "2022.3.22f1", "2026-03-01T10:00:00.000Z"};
  EXPECT_EQ(write_checked_license_json(c),
            R"({"state":"not_activated","editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T10:00:00.000Z"})");
  const std::string good = write_checked_license_json(c);
  // Each text is paired with whether it must parse. White space around the object and reordered
  // keys are accepted, while a second value such as {} after it is not. State words are
  // case-sensitive, and the number 1 is refused even though not_activated has that enumerator
  // value.
  const std::vector<std::pair<std::string, bool>> cases = {
      {good, true},
      {good + "\n", true},
      {" \t" + good + "\r\n ", true},
      {R"({ "checkedAt" : "2026-03-01T10:00:00.000Z", "state":"not_activated","editorVersion":"2022.3.22f1" })", true},
      {good + "x", false},
      {good + "{}", false},
      {R"({"state":"not_activated","editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T10:00:00.000Z","x":1})", false},
      {R"({"state":"not_activated","editorVersion":"2022.3.22f1"})", false},
      {R"({"state":"not_activated","state":"active","editorVersion":"2022.3.22f1","checkedAt":"t"})", false},
      {R"({"state":"Active","editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T10:00:00.000Z"})", false},
      {R"({"state":1,"editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T10:00:00.000Z"})", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    const auto read = parse_checked_license_json(text);
    EXPECT_EQ(read.has_value(), ok) << text;
    // EXPECT_EQ does not stop the test, so the value is read only when there is one.
    if (ok && read) {
      EXPECT_EQ(*read, c) << text;
    }
  }
}

// Reading the stored check adds limits beyond its JSON form: file size, editor version, a readable
// time and the kind of file found at the name.
TEST(UnityLicenseSnapshot, StoredCheckIsReadOnlyWhenUsable) {
  test_support::TempDir dir;
  const std::string usable = R"({"state":"active","editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T10:00:00.000Z"})";
  struct Case {
    const char* what;
    std::string bytes;
    bool read;
  };
  // The usable text is 87 bytes, so 4,009 spaces bring it to 4,096. Trailing spaces are valid JSON
  // white space, which leaves size as the one reason the 4,097-byte row fails.
  std::string padded_4096 = usable + std::string(4096 - usable.size(), ' ');
  // The "other editor" and "unreadable time" rows have the right keys and a known state word; they
  // are refused for what the strings say.
  const std::vector<Case> cases = {
      {"usable", usable, true},
      {"ends in a newline", usable + "\n", true},
      {"China build", R"({"state":"active","editorVersion":"2022.3.22f1c1","checkedAt":"2026-03-01T10:00:00.000Z"})",
       true},
      {"4,096 bytes", padded_4096, true},
      {"4,097 bytes", padded_4096 + " ", false},
      {"extra key", R"({"state":"active","editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T10:00:00.000Z","a":1})",
       false},
      {"other editor", R"({"state":"active","editorVersion":"2022.3.6f1","checkedAt":"2026-03-01T10:00:00.000Z"})", false},
      {"state Active", R"({"state":"Active","editorVersion":"2022.3.22f1","checkedAt":"2026-03-01T10:00:00.000Z"})", false},
      {"trailing letter", usable + "a", false},
      {"unreadable time", R"({"state":"active","editorVersion":"2022.3.22f1","checkedAt":"yesterday"})", false},
  };
  for (const auto& c : cases) {
    dir.write("unity-license/last-check.json", c.bytes);
    EXPECT_EQ(read_last_check(support::RootName::named(dir.path())).has_value(), c.read) << c.what;
  }
  // The last row's file is still there and must go, both for the missing case and because
  // create_symlink fails on an existing name.
  fs::remove(dir / "unity-license/last-check.json");
  EXPECT_FALSE(read_last_check(support::RootName::named(dir.path()))) << "missing";
  dir.write("elsewhere.json", usable);
  // The link's target holds usable bytes, so the refusal can only come from the link.
  fs::create_symlink(dir / "elsewhere.json", dir / "unity-license/last-check.json");
  EXPECT_FALSE(read_last_check(support::RootName::named(dir.path()))) << "linked";
  // A FIFO at the name is refused at once, never waited on.
  fs::remove(dir / "unity-license/last-check.json");
  // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test
  // here.
  ASSERT_EQ(::mkfifo((dir / "unity-license/last-check.json").c_str(), 0600), 0);
  EXPECT_FALSE(read_last_check(support::RootName::named(dir.path()))) << "FIFO";
}

// Sets access and modification time alike, on a link itself rather than its target. It returns
// void because ASSERT_EQ requires that; a failure leaves this helper but not the calling test.
void set_mtime(const fs::path& file, std::int64_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(UnityLicenseProbe, FileFactsWithoutFollowingLinks) {
  test_support::TempDir dir;
  dir.write("full", "x");
  // The fraction .123999999 must become .123: it is cut to milliseconds, where rounding would give
  // .124.
  set_mtime(dir / "full", 1767322800, 123'999'999);  // 2026-01-02T03:00:00.123999999Z
  dir.write("empty", "");
  // Time zero is a known time and must appear as the 1970 text, not as a missing value.
  set_mtime(dir / "empty", 0, 0);
  fs::create_directory(dir / "folder");
  // Points at a present, non-empty file, so following the link would show up as present instead of
  // unknown.
  fs::create_symlink(dir / "full", dir / "link");
  using P = FilePresence;
  const std::vector<std::pair<std::optional<fs::path>, LicenseFileObservation>> cases = {
      {std::nullopt, {std::nullopt, P::unknown, false}},
      {dir / "missing", {std::nullopt, P::absent, false}},
      {dir / "full/below", {std::nullopt, P::absent, false}},  // ENOTDIR
      {dir / "folder", {std::nullopt, P::unknown, false}},
      {dir / "link", {std::nullopt, P::unknown, false}},
      {dir / "full", {"2026-01-02T03:00:00.123Z", P::present, true}},
      {dir / "empty", {"1970-01-01T00:00:00.000Z", P::present, false}},
  };
  // Compares time, presence and the non-empty flag together, so a time reported for an absent or
  // unknown path fails too.
  for (const auto& [path, want] : cases) EXPECT_EQ(observe_license_file(path), want) << (path ? path->string() : "none");
}

EnvironmentCheckItemV1 hub_item(Presence presence, Value facts = Value::object()) {
  EnvironmentCheckItemV1 item;
  item.check_id = "unity_hub";
  item.presence = presence;
  item.facts = std::move(facts);
  return item;
}

// Both folders lie in the temporary directory, which keeps licence files of the machine running
// the test out of the result. The Hub defaults to not detected, and no editor lister is set; tests
// replace what they need.
LicenseProbeSources probe_sources(const test_support::TempDir& dir, ProcessNames names) {
  LicenseProbeSources s;
  s.local_app_data = dir / "local";
  s.program_data = dir / "programdata";
  s.observe_hub = [] { return hub_item(Presence::not_detected); };
  s.list_process_names = [names] { return names; };
  return s;
}

// One folder is observed repeatedly while single sources change. A new probe is built each time
// because a probe keeps its own copy of the sources.
TEST(UnityLicenseProbe, ObservesFilesHubAndProcesses) {
  test_support::TempDir dir;
  dir.write("local/Packages/UnityTechnologies.UnityHub_2vrhnee42bhxm/LocalCache/Local/Unity/licenses/"
            "UnityEntitlementLicense.xml",
            "<xml/>");
  // Present but empty, which separates `present` from `non_empty`. No classic file is written, so
  // that one must be reported absent.
  dir.write("programdata/Unity/Unity_lic.ulf", "");
  // An empty file at this path is enough for the command-line tool to count as present.
  dir.write("local/Unity/bin/unity.exe", "");

  // The upper-case Hub name must still match, and "bash" must be passed over.
  auto sources = probe_sources(dir, std::vector<std::string>{"bash", "UNITYHUB.EXE", "Unity.Licensing.Client.exe"});
  auto o = HostUnityLicenseProbe(sources).observe_license_state();
  EXPECT_EQ(o.files[C].present, false);
  EXPECT_EQ(o.files[M].present, true);
  EXPECT_TRUE(o.files[M].modified_at);
  EXPECT_EQ(o.files[L].present, true);
  EXPECT_EQ(o.non_empty, (std::array<bool, 3>{false, true, false}));
  // A Hub that was looked for and not found still counts as observed; together with a time for
  // both present files that makes the observation complete.
  EXPECT_TRUE(o.complete);
  EXPECT_EQ(o.hub_type, HubType::none);
  EXPECT_EQ(o.hub_running, true);
  EXPECT_EQ(o.licensing_client_running, true);
  EXPECT_EQ(o.hub_cli_present, true);

  // No list at all, unlike a list without a match: both process facts become empty here, while the
  // later list naming just the Hub gives false for the client.
  sources.list_process_names = [] { return ProcessNames{}; };
  // The "via" fact with the value "package" marks an MSIX Hub; the next observation leaves it out
  // and gets classic.
  sources.observe_hub = [] { return hub_item(Presence::detected, Value{{"exe", "/h"}, {"via", "package"}}); };
  o = HostUnityLicenseProbe(sources).observe_license_state();
  EXPECT_EQ(o.hub_running, std::nullopt);
  EXPECT_EQ(o.licensing_client_running, std::nullopt);
  EXPECT_EQ(o.hub_type, HubType::msix);

  sources.observe_hub = [] { return hub_item(Presence::detected, Value{{"exe", "/h"}}); };
  // The Hub is also recognised under its name with a space.
  sources.list_process_names = [] { return ProcessNames{std::vector<std::string>{"Unity Hub.exe"}}; };
  o = HostUnityLicenseProbe(sources).observe_license_state();
  EXPECT_EQ(o.hub_type, HubType::classic);
  EXPECT_EQ(o.hub_running, true);
  EXPECT_EQ(o.licensing_client_running, false);

  // Files and processes are still known here, so the failed Hub detection alone makes the
  // observation incomplete and the snapshot unknown.
  sources.observe_hub = [] { return hub_item(Presence::detection_failed); };
  o = HostUnityLicenseProbe(sources).observe_license_state();
  EXPECT_FALSE(o.complete);
  EXPECT_EQ(build_unity_license_snapshot(o, std::nullopt).state, HubLicenseState::unknown);

  // The classic file, the MSIX file and the command-line tool are looked up below this folder.
  // Without it they are undetermined, not absent, while the legacy file under ProgramData is still
  // found.
  sources.local_app_data = std::nullopt;  // LOCALAPPDATA unset
  sources.observe_hub = [] { return hub_item(Presence::not_detected); };
  o = HostUnityLicenseProbe(sources).observe_license_state();
  EXPECT_EQ(o.files[C].present, std::nullopt);
  EXPECT_EQ(o.files[M].present, std::nullopt);
  EXPECT_EQ(o.files[L].present, true);
  EXPECT_EQ(o.hub_cli_present, std::nullopt);
  // Reporting them as absent would suggest a missing licence; unknown asks for a check instead.
  const auto s = build_unity_license_snapshot(o, std::nullopt);
  EXPECT_EQ(s.state, HubLicenseState::unknown);
  EXPECT_EQ(s.next_action, NextAction::run_check);
}

TEST(UnityLicenseProbe, ResolvesOnlyAListedProductionEditor) {
  test_support::TempDir dir;
  const fs::path good = testing::install_standin_editor(dir / "editors", "2022.3.22f1");
  const fs::path old = testing::install_standin_editor(dir / "editors", "2022.3.6f1");
  // The good editor is listed through this link alone, so finding it requires comparing canonical
  // paths, not the listed text.
  fs::create_directory_symlink(good, dir / "via-link");
  auto sources = probe_sources(dir, std::vector<std::string>{});
  // The vanished root comes first, so a lookup that gave up on it would not reach the usable entry
  // behind it.
  const std::vector<std::pair<std::string, std::string>> listed = {
      {(dir / "gone").string(), "2022.3.22f1"},  // no longer there: skipped
      {(dir / "via-link").string(), "2022.3.22f1"},
      {old.string(), "2022.3.6f1"}};
  sources.list_editors = [listed] { return DetectedEditors{listed}; };
  const HostUnityLicenseProbe probe(sources);

  // The "./" and the trailing slash make the request differ from the listed text as well; both
  // sides meet at the canonical root.
  const auto resolved = probe.resolve_check_editor((dir / "editors/./2022.3.22f1/").string());
  ASSERT_TRUE(resolved) << resolved.error().code;
  EXPECT_EQ(resolved->version, "2022.3.22f1");
  // The executable is given below the canonical root, not below the link or the path as requested.
  EXPECT_EQ(fs::path(resolved->executable), fs::canonical(good) / "Editor" / "Unity");

  // Three different reasons give the same error: a listed editor of another version, an existing
  // folder that is not listed, and a path that does not exist.
  for (const fs::path& refused : {old, dir / "editors", dir / "missing"}) {
    const auto r = probe.resolve_check_editor(refused.string());
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error().code, "qor.unity_license.editor_unavailable");
    EXPECT_EQ(r.error().category, orchestrator::ErrorCategory::validation);
    EXPECT_EQ(r.error().message_key, "errors.unityLicense.failed");
    EXPECT_EQ(r.error().correlation_id, "unity-license");
    EXPECT_TRUE(r.error().recoverable);
  }
  // The editor on disk is the one resolved above; with a failing lister it cannot be confirmed as
  // detected, so it is refused.
  auto failing = sources;
  failing.list_editors = [] { return DetectedEditors{std::unexpected(std::string("no production face"))}; };
  EXPECT_FALSE(HostUnityLicenseProbe(failing).resolve_check_editor(good.string()));
}

}  // namespace
}  // namespace qor::host
