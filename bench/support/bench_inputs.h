#pragma once
// What a benchmark program takes from its caller: the inputs a script gives
// it (a benchmark whose input is not given is not run, and the program says
// so in one line before it starts), and the size of its own inputs, the
// smallest in a smoke run (QOR_BENCH_SMOKE=1, as the test build's ctest runs
// every benchmark once, to show that it runs, never to time it).

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace qor_bench {

inline bool smoke_run() {
  static const bool on = [] {
    const char* v = std::getenv("QOR_BENCH_SMOKE");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return on;
}

// `full`, or `smallest` in a smoke run.
template <class T>
T sized(T full, T smallest) {
  return smoke_run() ? smallest : full;
}

// Work run after every benchmark has run and before the program ends (in
// the order added): a benchmark's teardown of what it keeps for the whole
// program, such as a folder its tasks' stores live in.
inline std::vector<std::function<void()>>& at_end() {
  static std::vector<std::function<void()>> steps;
  return steps;
}

// Where a benchmark whose figures are about memory-backed files keeps them:
// /dev/shm when the machine has it, else the work folder (TMPDIR, which the
// program's entry points at QOR_BENCH_TMP). A smoke run, which times
// nothing, always uses the work folder.
inline std::filesystem::path memory_folder() {
  std::error_code ec;
  if (!smoke_run() && std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// The value of an input variable; empty when unset.
inline std::string input(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The benchmarks left out for want of an input: "name (VAR, VAR)", and the
// script that gives them.
struct Skipped {
  std::string benchmark;
  std::string script;
};
inline std::vector<Skipped>& skipped() {
  static std::vector<Skipped> list;
  return list;
}

// Registers `fn` as `name`, with `settings` applied to it, when every
// variable of `needs` is set; else notes it as skipped (bench/`script` gives
// those inputs) and registers nothing. Whether it was registered.
template <class Fn, class Settings>
bool register_with_inputs(const char* name, Fn fn, std::initializer_list<const char*> needs, const char* script,
                          Settings settings) {
  std::string missing;
  for (const char* n : needs) {
    if (input(n).empty()) missing += (missing.empty() ? "" : ", ") + std::string(n);
  }
  if (!missing.empty()) {
    skipped().push_back({std::string(name) + " (" + missing + ")", script});
    return false;
  }
  settings(benchmark::RegisterBenchmark(name, fn));
  return true;
}

}  // namespace qor_bench
