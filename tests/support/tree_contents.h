#pragma once
// Test-only: everything below a folder as one comparable value, so a test can
// show that a folder outside a project is byte for byte what it was.

#include <filesystem>
#include <map>
#include <string>

#include "tests/support/temp_dir.h"

namespace qor::test_support {

// Each entry below `folder` by its relative path: "file:<bytes>",
// "folder", "link:<target>" or "other". Links are not followed.
inline std::map<std::string, std::string> tree_contents(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(folder).string();
    const fs::file_status status = fs::symlink_status(it->path());
    if (fs::is_symlink(status)) tree[relative] = "link:" + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(status)) tree[relative] = "folder";
    else if (fs::is_regular_file(status)) tree[relative] = "file:" + read_file(it->path());
    else tree[relative] = "other";
  }
  return tree;
}

}  // namespace qor::test_support
