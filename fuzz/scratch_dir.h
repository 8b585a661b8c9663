#pragma once
// A scratch folder for targets whose readers take files: made once per
// process, removed at exit, and never destroyed before then, so the removal
// can still name it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.h"

namespace qor::fuzz {

// Where scratch folders are made: below TMPDIR when the caller names one (the
// test build's replays, whose TMPDIR lies in the build tree); else on tmpfs
// when there is one, as the fuzzing engine's runs want (a reader that syncs
// what it writes costs nothing there), else in the system's temporary folder.
inline std::filesystem::path scratch_parent() {
  std::error_code ec;
  const char* tmp = std::getenv("TMPDIR");
  if ((tmp == nullptr || *tmp == '\0') && std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  return std::filesystem::temp_directory_path();
}

// A fresh folder below scratch_parent(), named from `prefix`.
inline std::filesystem::path make_scratch(const std::string& prefix) {
  std::string tmpl = (scratch_parent() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) fail("mkdtemp failed", tmpl);
  return tmpl;
}

inline const std::filesystem::path& scratch_dir() {
  static const std::filesystem::path* s = [] {
    const std::filesystem::path made = make_scratch("qor-fuzz");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch_dir(), ec);
    });
    return new std::filesystem::path(made);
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
