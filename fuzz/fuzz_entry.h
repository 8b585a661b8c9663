#pragma once
// The entry point of a fuzz target, written once per target file as
//
//   namespace qor::fuzz::json_target {
//   QOR_FUZZ_TARGET(json, data, size) { ... return 0; }
//   }  // namespace qor::fuzz::json_target
//
// The fuzz build (clang, libFuzzer) makes one program per target, and the
// macro opens libFuzzer's LLVMFuzzerTestOneInput. The test build defines
// QOR_FUZZ_REPLAY and compiles every target into the one replay program,
// sharing a translation unit: there the macro opens a function of the
// target's own namespace and enters it in the table of targets under
// `name`, the name the replay is called with (the file's name). Each target
// file keeps all of its names inside its own namespace, so the files do not
// clash when compiled together.

#include <cstddef>
#include <cstdint>

#ifdef QOR_FUZZ_REPLAY

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

namespace qor::fuzz {

// One run of a target over one input; the input is `size` bytes at `data`.
using Entry = int (*)(const std::uint8_t* data, std::size_t size);

// The replay program's targets by name. Filled while the program starts,
// read only after.
inline std::map<std::string_view, Entry>& replay_targets() {
  static std::map<std::string_view, Entry> targets;
  return targets;
}

// Enters one target in replay_targets(); two targets of one name stop the
// program as it starts.
struct Registration {
  Registration(std::string_view name, Entry entry) {
    if (!replay_targets().emplace(name, entry).second) {
      std::fprintf(stderr, "fuzz target %.*s is defined twice\n", static_cast<int>(name.size()), name.data());
      std::abort();
    }
  }
};

}  // namespace qor::fuzz

#define QOR_FUZZ_TARGET(name, data, size)                                       \
  int test_one_input(const std::uint8_t* data, std::size_t size);               \
  [[maybe_unused]] const ::qor::fuzz::Registration registration{#name, &test_one_input}; \
  int test_one_input(const std::uint8_t* data, std::size_t size)

#else

#define QOR_FUZZ_TARGET(name, data, size) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)

#endif
