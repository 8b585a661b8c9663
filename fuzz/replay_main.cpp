// Replays fuzz inputs through the targets without the fuzzing engine, so the
// test build checks every seed and every past finding on each run. Every
// target is compiled into this one program:
//   qor_fuzz_replay NAME PATH...
// runs target NAME over each PATH, a file or a folder whose regular files
// are read in name order. A failing check aborts and the sanitizers report
// as they do in any test. An unknown name, a path that is not there and a
// run that finds no input fail, so a misspelt name or folder never passes.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz_entry.h"

namespace qor::fuzz::replay_main {
namespace {

bool replay(qor::fuzz::Entry entry, const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A copy of exactly the input's size, so that reading past its end is seen.
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  entry(data.data(), data.size());
  return true;
}

void print_targets() {
  std::fprintf(stderr, "targets:");
  for (const auto& [name, entry] : qor::fuzz::replay_targets()) {
    std::fprintf(stderr, " %.*s", static_cast<int>(name.size()), name.data());
  }
  std::fprintf(stderr, "\n");
}

int run(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET FILE-OR-FOLDER...\n", argc > 0 ? argv[0] : "qor_fuzz_replay");
    print_targets();
    return 2;
  }
  const std::string_view name = argv[1];
  const auto target = qor::fuzz::replay_targets().find(name);
  if (target == qor::fuzz::replay_targets().end()) {
    std::fprintf(stderr, "unknown fuzz target %s\n", argv[1]);
    print_targets();
    return 2;
  }
  std::size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    const std::filesystem::path arg(argv[i]);
    std::error_code ec;
    const auto status = std::filesystem::status(arg, ec);
    if (!std::filesystem::exists(status)) {
      std::fprintf(stderr, "no such file or folder: %s\n", arg.c_str());
      return 1;
    }
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(status)) {
      for (const auto& e : std::filesystem::directory_iterator(arg)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
    } else {
      files.push_back(arg);
    }
    for (const auto& f : files) {
      if (!replay(target->second, f)) return 1;
      ++count;
    }
  }
  // An empty corpus means a wrong folder, not a pass.
  if (count == 0) {
    std::fprintf(stderr, "no inputs given\n");
    return 1;
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], count);
  return 0;
}

}  // namespace
}  // namespace qor::fuzz::replay_main

int main(int argc, char** argv) { return qor::fuzz::replay_main::run(argc, argv); }
