/*
 * Checks target resolution, manifest reading, client-name matching and the start-up wait, and
 * launches a small shell script for real. The wait tests share a fake environment in which only
 * sleeping moves time, so a 90 s wait ends at once and elapsed times can be compared exactly. The
 * launch test works on a real process instead and polls for the file that its script creates.
 */
#include "provider-host/faces/unity_hub.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/temp_dir.h"

namespace qor::host::unity_hub_test {
namespace {

using support::json::Value;
using Kind = UnityHubLaunchTarget::Kind;
using namespace std::chrono_literals;

// Assigns member by member, so a repeated key keeps its last value.
Value facts(std::initializer_list<std::pair<const char*, Value>> members) {
  Value v = Value::object();
  for (const auto& [k, m] : members) v[k] = m;
  return v;
}

TEST(UnityHubLaunchTarget, FromTheHubObservation) {
  test_support::TempDir dir;
  const std::string root = (dir / "UnityHub_3.4.2.0").string();
  dir.write("UnityHub_3.4.2.0/AppxManifest.xml",
            "<Package><Applications><Application Id=\"UnityHub\" Executable=\"app\\Unity Hub.exe\"/>"
            "<Application Id=\"Other\"/></Applications></Package>");
  const std::string exe = root + "/app/Unity Hub.exe";
  // The part between the last two underscores is empty, which is why the publisher has to be taken
  // after the last `_` and not by counting parts.
  const std::string full = "UnityTechnologies.UnityHub_3.4.2.0_x64__2vrhnee42bhxm";

  struct Case {
    const char* what;
    Value facts;
    std::optional<UnityHubLaunchTarget> want;
  };
  // A missing or non-text `exe` gives none, while a non-text `via` still gives the plain
  // executable. The "gone" folder is never created, so that manifest read fails and the id falls
  // back to "UnityHub". The bare "Unity Hub.exe" has no folder above it and gives none before a
  // manifest is looked for.
  const std::vector<Case> cases = {
      {"plain executable", facts({{"exe", "/opt/unityhub/unityhub"}, {"via", "path"}}),
       UnityHubLaunchTarget{Kind::executable, "/opt/unityhub/unityhub"}},
      {"via not a text", facts({{"exe", "/hub"}, {"via", 1}}), UnityHubLaunchTarget{Kind::executable, "/hub"}},
      {"no exe", facts({{"via", "path"}}), std::nullopt},
      {"exe not a text", facts({{"exe", Value::array()}}), std::nullopt},
      {"packaged", facts({{"exe", exe}, {"via", "package"}, {"package", full}}),
       UnityHubLaunchTarget{Kind::packaged_app, "UnityTechnologies.UnityHub_2vrhnee42bhxm!UnityHub"}},
      {"packaged, unreadable manifest",
       facts({{"exe", (dir / "gone/app/Unity Hub.exe").string()}, {"via", "package"}, {"package", full}}),
       UnityHubLaunchTarget{Kind::packaged_app, "UnityTechnologies.UnityHub_2vrhnee42bhxm!UnityHub"}},
      {"package without _", facts({{"exe", exe}, {"via", "package"}, {"package", "UnityHub"}}), std::nullopt},
      {"package missing", facts({{"exe", exe}, {"via", "package"}}), std::nullopt},
      {"no package folder", facts({{"exe", "Unity Hub.exe"}, {"via", "package"}, {"package", full}}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_unity_hub_launch_target(c.facts), c.want) << c.what;

  EXPECT_EQ(hub_launch_command({Kind::packaged_app, "UnityTechnologies.UnityHub_2vrhnee42bhxm!UnityHub"}),
            (HubLaunchCommand{"explorer.exe", {"shell:AppsFolder\\UnityTechnologies.UnityHub_2vrhnee42bhxm!UnityHub"}}));
  EXPECT_EQ(hub_launch_command({Kind::executable, "/hub"}), (HubLaunchCommand{"/hub", {}}));
}

TEST(UnityHubLaunchTarget, ApplicationIdOfTheManifest) {
  test_support::TempDir dir;
  // `<ApplicationX` is passed over because a space must follow the tag name, and another attribute
  // may stand before the Id. An empty id counts as none, and an unclosed quote yields the rest of
  // the text, "Open".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(<ApplicationX Id="X"/><Application Id="Hub2"/>)", "Hub2"},
      {R"(<Application Executable="a" Id="Hub" />)", "Hub"},
      {R"(<Application Id="">)", std::nullopt},
      {R"(<Application Id="Open)", "Open"},
      {R"(<Applications/>)", std::nullopt},
      {R"(<Application Name="x"/>)", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    dir.write("AppxManifest.xml", text);
    EXPECT_EQ(read_appx_application_id(dir.path()), want) << text;
  }
  // Here the folder itself does not exist, so the read fails rather than the search.
  EXPECT_EQ(read_appx_application_id(dir / "missing"), std::nullopt);
}

TEST(UnityHubLaunchTarget, LicensingClientNames) {
  // Letter case is ignored but the whole name must match: neither the longer name ending in "exe2"
  // nor the one without its extension counts, so a prefix comparison would fail here.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"Unity.Licensing.Client.exe"}, true},
      {{"init", "UNITY.LICENSING.CLIENT.EXE"}, true},
      {{"Unity.Licensing.Client.exe2"}, false},
      {{"Unity.Licensing.Client"}, false},
      {{}, false},
  };
  for (const auto& [names, want] : cases) EXPECT_EQ(is_licensing_client_running(names), want);
  // A process list that could not be read counts as "not running", the same as an empty one.
  EXPECT_FALSE(is_licensing_client_running(std::nullopt));
}

// A clock that only the fake sleep moves, a client that shows from a given
// second on, and a record of launches.
struct FakeHub {
  // The code under test uses only differences between time points, so any starting point serves.
  std::chrono::steady_clock::time_point t0{};
  std::chrono::milliseconds elapsed{0};
  std::optional<std::chrono::seconds> client_from;  // none: never
  // Wins over `client_from`: the list then answers none at every time.
  bool list_fails = false;
  bool launch_fails = false;
  std::vector<UnityHubLaunchTarget> launched;
  std::optional<std::chrono::milliseconds> launched_at;

  // The functions capture `this`, so the FakeHub must outlive the environment and must not be
  // moved while it is in use.
  HubStartEnvironment env() {
    return {.launch =
                [this](const UnityHubLaunchTarget& t) -> std::expected<void, std::string> {
                  // Recorded before the failure is answered, so a refused launch appears in
                  // `launched` too.
                  launched.push_back(t);
                  launched_at = elapsed;
                  if (launch_fails) return std::unexpected(std::string("no such file"));
                  return {};
                },
            .list_process_names = [this]() -> ProcessNames {
              if (list_fails) return std::nullopt;
              // The client shows at the first listing at or after `client_from`, not at that
              // moment itself.
              if (client_from && elapsed >= *client_from) return std::vector<std::string>{"Unity.Licensing.Client.exe"};
              return std::vector<std::string>{"init"};
            },
            .now = [this] { return t0 + elapsed; },
            .sleep = [this](std::chrono::milliseconds d) { elapsed += d; }};
  }
};

const UnityHubLaunchTarget kHub{Kind::executable, "/opt/unityhub/unityhub"};

TEST(UnityHubStart, WaitsForTheLicensingClient) {
  {
    FakeHub h;
    // Present from the start, so the check before the launch already finds it.
    h.client_from = 0s;
    EXPECT_TRUE(ensure_unity_hub_started(kHub, h.env()));
    EXPECT_TRUE(h.launched.empty()) << "the client already runs: no launch";
    EXPECT_EQ(h.elapsed, 0ms);
  }
  {
    FakeHub h;
    h.client_from = 10s;
    EXPECT_TRUE(ensure_unity_hub_started(kHub, h.env()));
    EXPECT_EQ(h.launched, std::vector<UnityHubLaunchTarget>{kHub});
    // Seen by the poll at 10 s, then the further 5 s sleep: 15 s in all.
    EXPECT_EQ(h.elapsed, 15s);
  }
  {
    FakeHub h;
    EXPECT_FALSE(ensure_unity_hub_started(kHub, h.env()));
    // Ninety sleeps of one second; the pass at 90 s meets the deadline.
    EXPECT_EQ(h.elapsed, 90s);
  }
  {
    FakeHub h;  // a process list that always fails waits the whole time too
    h.list_fails = true;
    EXPECT_FALSE(ensure_unity_hub_started(kHub, h.env()));
    EXPECT_EQ(h.elapsed, 90s);
  }
  {
    FakeHub h;
    EXPECT_FALSE(ensure_unity_hub_started(std::nullopt, h.env()));
    EXPECT_TRUE(h.launched.empty());
  }
  {
    FakeHub h;
    h.launch_fails = true;
    // The client would show after one second, so a false answer with no time elapsed proves that a
    // failed launch ends the attempt without polling.
    h.client_from = 1s;
    EXPECT_FALSE(ensure_unity_hub_started(kHub, h.env()));
    EXPECT_EQ(h.elapsed, 0ms);
  }
}

TEST(UnityHubStart, CancellationEndsTheWaitWithinASecond) {
  FakeHub h;
  // Asked at 0, 1, 2 and 3 s it says no, at 4 s yes. The wait therefore ends at 4 s, inside the
  // bounds checked below.
  const auto cancelled = [&h] { return h.elapsed >= 3500ms; };
  EXPECT_FALSE(ensure_unity_hub_started_cancellable(kHub, cancelled, h.env()));
  EXPECT_EQ(h.launched.size(), 1u);
  EXPECT_LE(h.elapsed, 4500ms);
  EXPECT_GE(h.elapsed, 3500ms);
}

TEST(UnityHubStart, PackagedHubCannotStartOnThisHost) {
  EXPECT_FALSE(launch_unity_hub({Kind::packaged_app, "UnityTechnologies.UnityHub_2vrhnee42bhxm!UnityHub"}));
  // A program that cannot be run has to fail at the call itself, not merely through the child's
  // exit status.
  EXPECT_FALSE(launch_unity_hub({Kind::executable, "/nonexistent/unityhub"}));
  test_support::TempDir dir;
  const auto marker = dir / "started";
  const auto script = dir.write("hub.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  // The script is run directly as the program, so it needs execute permission.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(launch_unity_hub({Kind::executable, script.string()}));
  // The launch returns without waiting for the script, so the marker is polled for up to 400 times
  // 5 ms, about 2 s.
  for (int i = 0; i < 400 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace qor::host
