#pragma once
// The name of a tree (or of a file) that a program may open as a root: a
// path as the user, a request or the configuration gave it. It is the only
// thing a root is opened from (BeneathDir::open_root, open_or_make_root,
// UntrustedFile::open), and it has no join: a folder or a file inside a tree
// is reached from the tree's open root, each name below it resolved without
// following a link (BeneathDir::open_folder, make_folders, below), never by
// a path of its own.
//
// A program names its roots in one place, a file called roots.cpp in the
// library that reads the request, the configuration or the stored record the
// name comes from; the door check of the build (scripts/check-fs-door) fails
// on any other object of a library or program that calls RootName::named, and
// on a library with more than one such place. Tests name their scratch
// folders directly.

#include <filesystem>
#include <string>

namespace qor::support {

class RootName {
 public:
  // `path` exactly as given: no lexical rewriting, so "a/link/../b" names
  // what the kernel resolves it to when it is opened (links in it are the
  // namer's and are followed then), and path() and string() give back the
  // text as received for answers, digests and keys.
  static RootName named(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return path_; }
  std::string string() const { return path_.string(); }
  bool operator==(const RootName&) const = default;

 private:
  explicit RootName(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace qor::support
