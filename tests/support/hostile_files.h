#pragma once
// Test-only: the things a hostile program can leave where a reader expects a
// small regular file of its own: a FIFO nobody writes (an open or read of it
// waits for ever), a link to /dev/zero (endless bytes), a file past the
// reader's limit, and a link to a good file elsewhere (whose target must not
// be read through the link).

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qor::test_support {

enum class HostileFile { fifo, dev_zero_link, oversized, link_to_file };

struct HostileCase {
  const char* name;
  HostileFile kind;
};

// The four kinds, named for SCOPED_TRACE.
inline std::vector<HostileCase> hostile_cases() {
  return {{"a FIFO", HostileFile::fifo},
          {"a link to /dev/zero", HostileFile::dev_zero_link},
          {"past the limit", HostileFile::oversized},
          {"a link to a good file", HostileFile::link_to_file}};
}

// Replaces whatever is at `file` with `kind`. `oversized` is `size` bytes of
// `filler`; `link_to_file` points at a sibling "<name>.target" holding
// `good` (a document the reader would accept were it read).
inline void plant_hostile_file(const std::filesystem::path& file, HostileFile kind, const std::string& good = "{}",
                               std::size_t size = 0, char filler = ' ') {
  namespace fs = std::filesystem;
  fs::create_directories(file.parent_path());
  std::error_code ec;
  fs::remove(file, ec);
  switch (kind) {
    case HostileFile::fifo:
      ::mkfifo(file.c_str(), 0600);
      break;
    case HostileFile::dev_zero_link:
      fs::create_symlink("/dev/zero", file);
      break;
    case HostileFile::oversized:
      write_file(file, std::string(size, filler));
      break;
    case HostileFile::link_to_file: {
      const fs::path target = file.string() + ".target";
      write_file(target, good);
      fs::create_symlink(target, file);
      break;
    }
  }
}

}  // namespace qor::test_support
