// packages.listInstalled round trips (request line parsed, dispatched, reply
// written) for a registered project of 150 installed packages, over the real
// VPM backend reading a cached remote listing of those packages; beside
// task.list round trips on the same host state and a journal of 150 tasks.
// Each round trip also builds the registered-project report afresh.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "support/concat_warnings.h"
#include "orchestrator/task_store/task_rows.h"
#include "project-manager/vpm/packages_backend.h"
#include "project-manager/vpm/repo_cache.h"
#include "provider-host/host/dispatch.h"
#include "provider-host/faces/project_command_service.h"
#include "support/json/frame.h"
#include "support/json/json.h"

namespace qor_bench_packages_routes {
namespace {

namespace fs = std::filesystem;
namespace oc = qor::orchestrator;
namespace json = qor::support::json;

// Also the number of tasks put in the journal, so both benchmarks answer with lists of the same
// length.
constexpr int PACKAGES = 150;
// Goes into the listing, the settings and the cache path alike; the three must agree for the
// cached file to stand for this repository.
const std::string URL = "https://www.qor.test/files/remote.json";

// The temporary stream closes at the end of the statement, so the text is on file before the next
// step reads it.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Starting at 1000 gives all ids the same width, p1000 to p1149, so sorting them as text keeps
// their numeric order.
std::string package_id(int i) { return "com.bench.p" + std::to_string(1000 + i); }

// A throwaway home, project and task journal in a temporary folder, with the host state wired to
// them. Each benchmark call makes its own, outside the timed loop.
struct Host {
  fs::path dir;
  qor::host::ProviderHostState state;

  Host() {
    // mkdtemp replaces the X characters in the buffer it is given, so the pattern has to be a
    // writable string that outlives the call.
    std::string pattern = (fs::temp_directory_path() / "qor-bench-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    const fs::path home = dir / "vcc";
    const fs::path project = dir / "Projects/Big";
    // Each package depends on the one before it; the listing offers two
    // versions of each, so every package has an update.
    std::string listing = R"({"id":"com.bench","name":"Bench","url":")" + URL + R"(","packages":{)";
    std::string deps;
    std::string locked;
    for (int i = 0; i < PACKAGES; ++i) {
      const std::string id = package_id(i);
      QOR_CONCAT_WARNINGS_OFF
      const std::string needs = i == 0 ? "{}" : R"({")" + package_id(i - 1) + R"(":"^1.0.0"})";
      // For package 1 this opens ,"com.bench.p1001":{"versions":{ and both versions then require
      // com.bench.p1000 at ^1.0.0. That range admits 1.1.0 too, so updating a package does not
      // break the one that depends on it.
      listing += (i ? "," : "") + ("\"" + id + R"(":{"versions":{)");
      for (const char* v : {"1.0.0", "1.1.0"}) {
        // The third character is the minor version: '0' in 1.0.0 and '1' in 1.1.0, so the comma
        // lands just before the second entry.
        listing += std::string(v[2] == '1' ? "," : "") + "\"" + v + R"(":{"name":")" + id + R"(","version":")" + v +
                   R"(","vpmDependencies":)" + needs + "}";
      }
      listing += "}}";
      deps += (i ? "," : "") + ("\"" + id + R"(":{"version":"1.0.0"})");
      locked += (i ? "," : "") + ("\"" + id + R"(":{"version":"1.0.0","dependencies":)" + needs + "}");
      QOR_CONCAT_WARNINGS_ON
      write(project / "Packages" / id / "package.json",
            R"({"name":")" + id + R"(","version":"1.0.0","vpmDependencies":)" + needs + "}");
    }
    listing += "}}";
    const fs::path cache = qor::pm::vpm::repo_cache_path(home, URL);
    write(cache, listing);
    // Paths are pasted into the JSON unescaped, which holds as long as the temporary folder's path
    // has no quotes or backslashes.
    write(home / "settings.json", R"({"userProjects":[")" + project.string() + R"("],"userRepos":[{"localPath":")" +
                                      cache.string() + R"(","url":")" + URL +
                                      R"(","id":"com.bench","name":"Bench"}],"hideOfficialRepo":true,)"
                                      R"("hideCuratedRepo":true})");
    write(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    // Manifest, lock and the package.json files all say 1.0.0; they have to agree for the project
    // to count as consistently installed.
    write(project / "Packages/vpm-manifest.json",
          R"({"dependencies":{)" + deps + R"(},"locked":{)" + locked + "}}");

    // The store is opened before any task is inserted, and is then shared between the host state
    // and the project command service.
    auto store = oc::SqliteTaskStore::create(qor::support::RootName::named((dir / "tasks.db").string()));
    (void)oc::task_store_open(**store);
    state.task_store = std::shared_ptr<oc::SqliteTaskStore>(std::move(*store));
    for (int i = 0; i < PACKAGES; ++i) {
      (void)oc::task_store_insert_task(*state.task_store,
                                       {"t-" + std::to_string(i), "corr-" + std::to_string(i), "2026-01-01T00:00:00.000Z"});
    }
    state.runtime_events = std::make_shared<qor::host::RuntimeEvents>("runtime events");
    // Opened after the settings, listing and project are written, so the backend finds them in
    // place. A failure here throws through value() and ends the setup.
    state.packages = std::shared_ptr<qor::host::PackagesFace>(qor::pm::vpm::open_vpm_packages_backend(qor::support::RootName::named(home)).value());
    state.project_commands =
        qor::host::new_project_command_service(state.task_store,
                                               qor::host::ProjectCommandFace{{(home / "settings.json").string()}, {}, {}})
            .value();
    list_installed = R"({"frameVersion":"0.1","frameId":"f","kind":"request","payload":{"contractVersion":"0.1",)"
                     R"("requestId":"q","correlationId":"c","method":"packages.listInstalled","params":{"projectPath":")" +
                     project.string() + R"("}}})";
  }
  ~Host() {
    // Drops the host's hold on the store and the backend before their files are deleted. The
    // error_code form of remove_all keeps a failed removal from throwing out of the destructor.
    state = {};
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // One round trip: the line parsed, dispatched, and the reply written as
  // text, either form of response; empty when the answer is none.
  std::string round_trip(const std::string& line) {
    using Outcome = qor::host::DispatchOutcome;
    auto frame = json::parse_inbound_frame(line);
    if (!frame) return {};
    auto outcome = qor::host::dispatch_frame(state, *frame);
    if (!outcome) return {};
    if (const auto* r = std::get_if<Outcome::Response>(&outcome->value)) return json::write_compact(r->payload);
    if (const auto* t = std::get_if<Outcome::TextResponse>(&outcome->value)) {
      // A text reply may come in two pieces; joining them is part of the timed work, as writing
      // the JSON is for the other form.
      return t->payload_rest ? t->payload_head + *t->payload_rest : t->payload_head;
    }
    return {};
  }

  std::string list_installed;
  const std::string task_list = R"({"frameVersion":"0.1","frameId":"f","kind":"request","payload":{)"
                                R"("contractVersion":"0.1","requestId":"q","correlationId":"c","method":"task.list"}})";
};

void BM_PackagesListInstalled(benchmark::State& s) {
  Host host;
  // Every package listed with its update: the reply is well over 10 kB.
  const std::string first = host.round_trip(host.list_installed);
  // Over 150 packages, 10,000 bytes is about 67 bytes each, which a short error reply does not
  // reach. No return is needed: once the state is skipped, the loop below makes no pass.
  if (first.size() < 10000) s.SkipWithError(("listInstalled did not answer the packages: " + first).c_str());
  for (auto _ : s) benchmark::DoNotOptimize(host.round_trip(host.list_installed));
}
BENCHMARK(BM_PackagesListInstalled)->Unit(benchmark::kMillisecond);

void BM_TaskList(benchmark::State& s) {
  Host host;
  // This untimed first trip both checks the reply and takes any first-use cost out of the measured
  // passes.
  if (const std::string first = host.round_trip(host.task_list); first.find("\"tasks\":[") == std::string::npos) {
    s.SkipWithError(("task.list did not answer the tasks: " + first).c_str());
    return;
  }
  for (auto _ : s) benchmark::DoNotOptimize(host.round_trip(host.task_list));
}
BENCHMARK(BM_TaskList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_packages_routes
