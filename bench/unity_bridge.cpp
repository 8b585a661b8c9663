// The bridge's editor log watch reading a 64 MiB log to its end, beside
// `grep -F -c` of one marker over the same file; and the CPU time the bridge
// runner itself spends while an editor sleeps for 10 s (a shell script in
// the editor's place, since the bench build has no test tools).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/support/bench_inputs.h"
#include "orchestrator/process/runner.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "unity-bridge/bridge_runner.h"
#include "unity-bridge/log_watch.h"

namespace qor_bench_unity_bridge {
namespace {

namespace fs = std::filesystem;

// Compares polling an editor log with running grep over the same log, and measures the CPU cost of
// waiting on a sleeping child. All three benchmarks work in one temporary project folder, built by
// the first call to project() and deleted at exit. The two readers take the file size once before
// their loops and credit it per iteration, so their byte rates compare directly. The third puts
// its own script in that folder and reports a CPU counter beside the elapsed time.
const std::uint64_t LOG_BYTES = qor_bench::sized(64ull << 20, 64ull << 10);

// A project folder with a 64 MiB editor log of typical lines; made once.
const fs::path& project() {
  static const fs::path root = [] {
    // The path is static because the exit handler captures nothing. It is built before the handler
    // is registered, so at exit the handler runs before the path is destroyed.
    static fs::path made = fs::temp_directory_path() / ("qor-bench-unity-" + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(made, ec);
    });
    const fs::path dir = made;
    fs::create_directories(dir / ".qor" / "logs");
    std::ofstream log(dir / ".qor" / "logs" / "c1.log", std::ios::binary);
    const std::string lines[] = {
        "Start importing Assets/Avatar/Textures/body_diffuse.png using Guid(0123456789abcdef) Importer(-1,00000000)\n",
        "[ScriptCompilation] Requested script compilation because: Assetdatabase observed changes in script\n",
        "Refreshing native plugins compatible for Editor in 12.34 ms, found 3 plugins.\n",
        "[QOR] stage=finishing\n"};
    std::uint64_t written = 0;
    // Only whole lines are written, so the log ends at or less than one line past LOG_BYTES. Index
    // i % 4 cycles the texts, which puts the marker on every fourth line.
    for (std::size_t i = 0; written < LOG_BYTES; ++i) {
      const std::string& line = lines[i % 4];
      log << line;
      written += line.size();
    }
    return dir;
  }();
  return root;
}

// The project folder, opened as the bridge's callers hand it down.
qor::support::BeneathDir open_project() {
  auto opened = qor::support::BeneathDir::open_root(qor::support::RootName::named(project()));
  if (!opened) std::abort();
  return std::move(*opened);
}

void BM_PollUnityLog64MiB(benchmark::State& state) {
  const auto clock = qor::support::new_system_clock();
  std::uint64_t size = fs::file_size(project() / ".qor" / "logs" / "c1.log");
  const qor::support::BeneathDir root = open_project();
  for (auto _ : state) {
    // A new watch is needed per iteration, since one that had reached size would skip the loop and
    // measure nothing. The loop ends only when polls have moved read_offset up to size.
    auto watch = qor::bridge::new_unity_log_watch(root, "c1", 1000, clock);
    while (watch.read_offset < size) benchmark::DoNotOptimize(qor::bridge::poll_unity_log(watch));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_PollUnityLog64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(qor_bench::sized(3.0, 0.001));

void BM_GrepFixedMarker64MiB(benchmark::State& state) {
  const std::string command =
      "grep -F -c '[QOR] stage=finishing' '" + (project() / ".qor" / "logs" / "c1.log").string() + "' >/dev/null";
  std::uint64_t size = fs::file_size(project() / ".qor" / "logs" / "c1.log");
  for (auto _ : state) {
    // grep exits with 0 only if some line matched, so a log without the marker counts as a failure
    // too.
    if (std::system(command.c_str()) != 0) state.SkipWithError("grep failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_GrepFixedMarker64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(qor_bench::sized(3.0, 0.001));

double cpu_seconds_of_this_process() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // RUSAGE_SELF leaves out child processes, so the script's own CPU time is not counted. User 1 s
  // 500000 us plus system 0 s 700000 us gives 1 + 1.2 = 2.2.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_RunnerWhileEditorSleeps10s(benchmark::State& state) {
  const fs::path editor = project() / "Unity";
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(editor);
    script << "#!/bin/sh\nsleep " << qor_bench::sized(10, 0) << "\n";
  }
  fs::permissions(editor, fs::perms::owner_all);
  qor::bridge::BridgeRunner runner;
  runner.editor_path = editor;
  runner.time_limit = {60, 0};
  runner.process_runner = std::make_shared<qor::orchestrator::SystemProcessRunner>();
  qor::bridge::BridgeCommand command;
  command.command_id = "sleep";
  const qor::support::BeneathDir root = open_project();
  double cpu = 0;
  for (auto _ : state) {
    const double before = cpu_seconds_of_this_process();
    const auto outcome = runner.run({"p", root}, command);
    cpu += cpu_seconds_of_this_process() - before;
    benchmark::DoNotOptimize(outcome);
  }
  // The mean per iteration in milliseconds: 0.012 s over one iteration shows as 12.
  state.counters["runner_cpu_ms"] = cpu * 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RunnerWhileEditorSleeps10s)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace qor_bench_unity_bridge
