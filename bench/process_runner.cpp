// The child process runner beside a bare posix_spawn + waitpid of the same
// program, and a child that writes 1 GiB under a 64 KiB cap (time and the
// program's peak memory).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "bench/support/bench_inputs.h"
#include "orchestrator/process/runner.h"

// Each benchmark here starts a child process and waits for it to end inside the timed loop. Two of
// them run /bin/true, once through SystemProcessRunner and once through the bare system calls, so
// the gap between their times is what the runner adds. The third makes the runner read far more
// output than it may keep and compares the program's own peak memory before and after.
extern char** environ;

namespace qor_bench_process_runner {
namespace {

using qor::orchestrator::ChildProcessOptions;
using qor::orchestrator::SystemProcessRunner;

long peak_rss_kib() {
  // RUSAGE_SELF leaves the children out, so memory used by head is not counted. On Linux ru_maxrss
  // is in KiB and is a high-water mark that never falls.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_RunnerTrue(benchmark::State& state) {
  const SystemProcessRunner runner;
  auto options = qor::orchestrator::default_child_process_options();
  options.program = "/bin/true";
  options.time_limit = {10, 0};
  options.max_output_bytes = 65536;
  for (auto _ : state) {
    auto r = runner.run(options);
    if (!r || r->exit_code != 0) state.SkipWithError("run failed");
  }
  state.SetItemsProcessed(state.iterations());
}
// Real time is used because the work happens in the child, which this process's CPU time would
// miss.
BENCHMARK(BM_RunnerTrue)->UseRealTime()->MinTime(qor_bench::sized(2.0, 0.001));

void BM_PosixSpawnWaitpidTrue(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    // posix_spawn returns the error number itself and does not search PATH, hence the full path.
    if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn failed");
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PosixSpawnWaitpidTrue)->UseRealTime()->MinTime(qor_bench::sized(2.0, 0.001));

void BM_RunnerOneGiBUnderA64KiBCap(benchmark::State& state) {
  const SystemProcessRunner runner;
  auto options = qor::orchestrator::default_child_process_options();
  options.program = "head";
  // Either size, 1073741824 or 1048576 bytes, is well over the 65536 byte cap, so every run must
  // report truncated output.
  const std::int64_t bytes = qor_bench::sized(std::int64_t{1} << 30, std::int64_t{1} << 20);
  options.args = {"-c", std::to_string(bytes), "/dev/zero"};
  options.time_limit = {600, 0};
  options.max_output_bytes = 65536;
  const long before = peak_rss_kib();
  for (auto _ : state) {
    auto r = runner.run(options);
    if (!r || r->exit_code != 0 || !r->output_truncated) state.SkipWithError("run failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
  state.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
  // Growth shows only beyond the earlier peak: if a benchmark before this one already used more
  // memory, it stays 0.
  state.counters["peak_growth_kib"] = static_cast<double>(peak_rss_kib() - before);
}
BENCHMARK(BM_RunnerOneGiBUnderA64KiBCap)->UseRealTime()->Iterations(qor_bench::sized(3, 1))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qor_bench_process_runner
