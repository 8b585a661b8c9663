#pragma once
// A scratch folder for targets whose readers take files: made once per
// process (on tmpfs when there is one), removed at exit, and never
// destroyed before then, so the removal can still name it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.h"

namespace qor::fuzz {

inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path* s = [] {
    std::string tmpl = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/qor-fuzz-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp failed");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return new std::filesystem::path(tmpl);
  }();
  return *s;
}

// Empties `folder` (made when missing).
inline void fresh_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder, ec);
  if (ec) fail("cannot make a scratch folder", folder.string());
}

// Writes `bytes` as the whole of `file`, making its folders.
inline void write_file(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write a scratch file", file.string());
}

}  // namespace qor::fuzz
