// One bridge exchange of the work-project adapter around a 10-second editor
// run whose log grows by 1 MB a second, beside the bare bridge runner on the
// same run: the CPU time of the waiting thread, and the time from the
// editor's exit to the caller holding the outcome. A shell script stands in
// for the editor (the bench build has no test tools): it appends a 1 MB
// chunk of typical log lines every second, writes a production result for
// its command, notes the time and exits.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "bench/support/bench_inputs.h"
#include "orchestrator/process/runner.h"
#include "provider-host/wyk_production_adapter/adapter.h"
#include "provider-host/wyk_production_adapter/work_project_preparation.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "unity-bridge/bridge_runner.h"

namespace qor_bench_bridge_exchange {
namespace {

namespace fs = std::filesystem;
namespace orch = qor::orchestrator;

// Paths shared by both benchmarks. Everything lies below dir, so removing that one folder clears
// the whole set-up.
struct Setup {
  fs::path dir, editor, project, exit_file;
};

const Setup& setup() {
  // A function-local static: the first benchmark to run builds the folder and the other reuses it,
  // whichever of them a filter selects.
  static const Setup made = [] {
    Setup s;
    s.dir = fs::temp_directory_path() / ("qor-bench-exchange-" + std::to_string(::getpid()));
    // atexit takes a plain function pointer, so the lambda can capture nothing and works out the
    // folder name again from the same process id. The error_code overload matters because an
    // exception leaving an exit handler would end the process through terminate.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("qor-bench-exchange-" + std::to_string(::getpid())), ec);
    });
    fs::create_directories(s.dir);
    const fs::path chunk = s.dir / "chunk.log";
    {
      std::ofstream out(chunk, std::ios::binary);
      const std::string line =
          "Start importing Assets/Avatar/Textures/body_diffuse.png using Guid(0123456789abcdef) Importer(-1,0000)\n";
      // Whole lines are written until the total reaches 1,000,000 bytes, so the chunk runs
      // slightly over and never ends in the middle of a line.
      for (std::size_t written = 0; written < 1'000'000; written += line.size()) out << line;
    }
    s.exit_file = s.dir / "exited";
    // The version folder in this path is the same version that the run's editor entry and the
    // script's result name; change them together.
    s.editor = s.dir / "Editors" / "2022.3.22f1" / "Editor" / "Unity";
    fs::create_directories(s.editor.parent_path());
    {
      std::ofstream script(s.editor);
      // The script picks the result and log paths out of its arguments and falls back to bare.log
      // when no log is named. Its command id is the result file's name without the suffix, so
      // bench-bare.result.json answers for bench-bare. The result is written to a .tmp name and
      // moved into place, so a reader polling for it never sees half a file. The exit time is
      // noted last, after the result is there.
      script << "#!/bin/sh\n"
                "log='" << (s.dir / "bare.log").string() << "'\n"
                "while [ $# -gt 0 ]; do case \"$1\" in -qorResult) res=\"$2\"; shift;; -logFile) log=\"$2\"; shift;; esac; shift; done\n"
                ": > \"$log\"\n"
                "i=0; while [ $i -lt " << qor_bench::sized(10, 1) << " ]; do cat '" << chunk.string() << "' >> \"$log\"; sleep 1; i=$((i+1)); done\n"
                "id=$(basename \"$res\" .result.json)\n"
                "printf '{\"schemaVersion\":5,\"commandId\":\"%s\",\"operation\":\"wyk_turntable\",\"status\":\"succeeded\","
                "\"changedPaths\":[],\"diagnostics\":[],\"data\":{\"projectFingerprint\":\"v1:x\",\"editorVersion\":\"2022.3.22f1\","
                "\"prefabs\":[]}}' \"$id\" > \"$res.tmp\" && mv \"$res.tmp\" \"$res\"\n"
                "date +%s.%N > '" << s.exit_file.string() << "'\n";
    }
    // A stream creates the file without execute permission. The block above must have closed it
    // first, as Linux refuses to execute a file that is still open for writing.
    fs::permissions(s.editor, fs::perms::owner_all);
    s.project = s.dir / "Work";
    orch::ProductionRun line;
    line.run_id = "bench";
    line.editor = {s.editor.string(), "2022.3.22f1"};
    line.project_root = s.project.string();
    // Both benchmarks need these project files on disk, so a failure here stops the program
    // instead of giving a figure for a run that could not work.
    if (!qor::host::write_work_project_files(qor::support::RootName::named(s.dir), line)) std::abort();
    return s;
  }();
  return made;
}

double thread_cpu_seconds() {
  // This clock counts only the calling thread's CPU time. Sleeping, the editor's child process and
  // other threads don't add to it, which leaves the cost of waiting.
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Seconds from the editor's noted exit to now.
double since_exit(const fs::path& exit_file) {
  std::ifstream in(exit_file);
  double exited = 0;
  in >> exited;
  // The script notes wall-clock seconds since the Unix epoch, so the wall clock has to be read
  // here too; a steady clock has no common origin with it.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  return now - exited;
}

// Counts the progress reports and otherwise does nothing, so the relay adds almost no cost of its
// own. It never asks for a cancel, which lets the run go on to its end.
class QuietRelay final : public orch::UnityProgressRelay {
 public:
  void report(const orch::UnityProgress&) override { ++reports; }
  bool is_cancel_requested() override { return false; }
  std::string_view step_key() const override { return "turntable"; }
  int reports = 0;
};

void BM_ExchangeAroundGrowingLog10s(benchmark::State& state) {
  const Setup& s = setup();
  // The bench folder holds the work project: it is the adapter's data folder.
  qor::host::WykProductionAdapter adapter({qor::support::RootName::named(s.dir), qor::support::RootName::named(s.dir)},
                                          {(s.dir / "Editors").string()}, std::nullopt, nullptr, nullptr);
  // The same values that setup() wrote the project files with; the two have to stay in step.
  orch::ProductionRun line;
  line.run_id = "bench";
  line.editor = {s.editor.string(), "2022.3.22f1"};
  line.project_root = s.project.string();
  double cpu = 0, latency = 0;
  QuietRelay relay;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    const auto outcome = adapter.bake_turntable(line, relay);
    // CPU time is read before the exit file is opened, so reading that file isn't charged to the
    // wait.
    cpu += thread_cpu_seconds() - before;
    // The script overwrites its note on each run, so this reads the exit of the run that has just
    // returned.
    latency += since_exit(s.exit_file);
    if (!outcome) state.SkipWithError(outcome.error().code.c_str());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["wait_thread_cpu_ms"] = cpu * 1000.0 / n;
  state.counters["exit_to_outcome_ms"] = latency * 1000.0 / n;
  state.counters["progress_reports"] = relay.reports / n;
}
// Real time is reported because the thread mostly sleeps and its CPU time would say little about
// the length of a run. One iteration already takes over ten seconds at full size.
BENCHMARK(BM_ExchangeAroundGrowingLog10s)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The baseline: the same editor script and project, but the runner is called directly, without the
// adapter or a progress relay. The gap between the two sets of counters is what the adapter adds.
void BM_BareRunnerSameRun10s(benchmark::State& state) {
  const Setup& s = setup();
  qor::bridge::BridgeRunner runner;
  runner.editor_path = s.editor;
  runner.time_limit = {1200, 0};
  runner.process_runner = std::make_shared<orch::SystemProcessRunner>();
  runner.production = true;
  qor::bridge::BridgeCommand command;
  // Schema number and operation are the ones the script prints in its result, whatever it was
  // asked for, so they can't be changed here alone.
  command.schema_version = 5;
  command.command_id = "bench-bare";
  command.operation = qor::bridge::BridgeOperation::wyk_turntable;
  // The project folder exists only because setup() has already run.
  auto project = qor::support::BeneathDir::open_root(qor::support::RootName::named(s.project));
  if (!project) return state.SkipWithError(project.error().message.c_str());
  double cpu = 0, latency = 0;
  for (auto _ : state) {
    const double before = thread_cpu_seconds();
    const auto outcome = qor::bridge::run_bridge_command(runner, {"bench", *project}, command, [] { return false; });
    cpu += thread_cpu_seconds() - before;
    latency += since_exit(s.exit_file);
    if (!outcome) state.SkipWithError("the bare run failed");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["wait_thread_cpu_ms"] = cpu * 1000.0 / n;
  state.counters["exit_to_outcome_ms"] = latency * 1000.0 / n;
}
BENCHMARK(BM_BareRunnerSameRun10s)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace qor_bench_bridge_exchange
