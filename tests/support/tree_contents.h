#pragma once
// Test-only: everything below a folder as one comparable value, so a test can
// show that a folder outside a project is byte for byte what it was.

#include <sys/stat.h>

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

// Every entry below `folder` by its relative path, with its inode (links
// not followed), so that a file moved away and a copy put in its place
// shows.
inline std::map<std::string, ino_t> tree_inodes(const std::filesystem::path& folder) {
  std::map<std::string, ino_t> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) == 0) out[entry.path().lexically_relative(folder).string()] = st.st_ino;
  }
  return out;
}

// A folder outside a project holding a user's files (two of its own and
// `more`, relative name to bytes), and its contents as they were made.
struct Outside {
  std::filesystem::path folder;
  std::map<std::string, std::string> before;
  explicit Outside(std::filesystem::path f, const std::map<std::string, std::string>& more = {})
      : folder(std::move(f)) {
    write_file(folder / "keep.txt", "the user's own file\n");
    write_file(folder / "nested" / "notes.txt", "more of it\n");
    for (const auto& [name, bytes] : more) write_file(folder / name, bytes);
    before = tree_contents(folder);
  }
};

}  // namespace qor::test_support
