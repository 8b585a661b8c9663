// One environment snapshot over a fixture home (Steam with a second library,
// the game, SteamVR, two editors, Creator Companion settings, a loopback
// reachability target): the whole snapshot with the stand-alone VPM client
// run through the real process runner, beside the same snapshot with that
// run answered in process, and the Steam library search alone, in one run.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "orchestrator/environment/snapshot.h"
#include "orchestrator/environment/steam_libraries.h"

namespace qor_bench_environment_snapshot {
namespace {

namespace fs = std::filesystem;
using namespace qor::orchestrator;

// Builds one temporary home tree and times snapshot calls against it. The first call of fixture()
// lays out the files, starts a local listener and fills the locations that facade() passes on to
// capture_environment_snapshot. The two snapshot benchmarks differ in the ProcessRunner they hand
// over, so the gap between their times is the cost of really running the script. The Steam search
// reads the same locations without a facade.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the vpm script is no longer open
  // for writing when it is executed; Linux refuses to run a file that is.
  std::ofstream(p, std::ios::binary) << text;
}

class CannedVpm final : public ProcessRunner {
 public:
  ProcessResult run(const ChildProcessOptions&) const override {
    ChildProcessOutput o;
    o.exit_code = 0;
    // Has to match the bytes the fixture's vpm script prints, or the two snapshot benchmarks would
    // work on different answers.
    o.stdout_text = "  1.2.3\r\nmore";
    return o;
  }
  ProcessResult run_with(const ChildProcessOptions& o, const std::function<bool()>&) const override { return run(o); }
};

struct Fixture {
  fs::path root = fs::temp_directory_path() / ("qor-bench-env-" + std::to_string(::getpid()));
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EnvironmentLocations locations;

  Fixture() {
    const fs::path home = root / "home";
    const fs::path steam = home / ".local/share/Steam";
    write(steam / "steam.sh", "#!/bin/sh\n");
    // Entry "0" is the Steam folder itself and "1" is root/games, so the game is reachable through
    // the second entry alone.
    write(steam / "steamapps/libraryfolders.vdf",
          "\"libraryfolders\"\n{\n\"0\"\n{\n\t\t\"path\"\t\t\"" + steam.string() + "\"\n}\n\"1\"\n{\n\t\t\"path\"\t\t\"" +
              (root / "games").string() + "\"\n}\n}\n");
    write(root / "games/steamapps/common/VRChat/VRChat.exe", std::string(64, 'M'));
    fs::create_directories(steam / "steamapps/common/SteamVR");
    for (const char* v : {"2022.3.22f1", "2019.4.31f1"}) fs::create_directories(home / "Unity/Hub/Editor" / v / "Editor");
    write(home / ".local/share/VRChatCreatorCompanion/settings.json", R"({"userProjects": ["/p/a", "/p/b"]})");
    write(root / "vpm", "#!/bin/sh\nprintf '  1.2.3\\r\\nmore'\n");
    fs::permissions(root / "vpm", fs::perms::owner_all);

    // The port stays zero, so bind picks a free one; getsockname writes it back into this struct
    // for the reachability target below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
    ::listen(listener, 64);
    // Accepted and closed at once, so the backlog never fills.
    std::thread([fd = listener] {
      for (int c; (c = ::accept(fd, nullptr, nullptr)) >= 0;) ::close(c);
    }).detach();

    locations = install_locations_for({{"HOME", home.string()}}, LocationLayout::linux_host, nullptr);
    locations.vpm_cli_command = (root / "vpm").string();
    locations.reachability_targets = {"127.0.0.1:" + std::to_string(ntohs(a.sin_port))};
  }
  // The shutdown makes the blocked accept fail, which ends the detached thread's loop; that thread
  // holds its own copy of the descriptor.
  ~Fixture() {
    ::shutdown(listener, SHUT_RDWR);
    fs::remove_all(root);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

EnvironmentFacade facade(std::shared_ptr<const ProcessRunner> runner) {
  return {fixture().locations, std::move(runner), qor::support::new_system_clock(), file_vcc_settings_reader(),
          "qor-vpm", "1.0.0"};
}

void BM_SnapshotWithVpmRun(benchmark::State& state) {
  // Made before the loop, so a first-time build of the fixture is not timed.
  const auto f = facade(std::make_shared<SystemProcessRunner>());
  for (auto _ : state) benchmark::DoNotOptimize(capture_environment_snapshot(f));
}
BENCHMARK(BM_SnapshotWithVpmRun)->Unit(benchmark::kMillisecond);

void BM_SnapshotVpmAnsweredInProcess(benchmark::State& state) {
  const auto f = facade(std::make_shared<CannedVpm>());
  for (auto _ : state) benchmark::DoNotOptimize(capture_environment_snapshot(f));
}
BENCHMARK(BM_SnapshotVpmAnsweredInProcess)->Unit(benchmark::kMillisecond);

void BM_FindSteamLibraries(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(find_steam_libraries(fixture().locations));
}
BENCHMARK(BM_FindSteamLibraries)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qor_bench_environment_snapshot
