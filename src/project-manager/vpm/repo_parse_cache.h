#pragma once
// Repository cache files as parsed documents, kept in memory while their
// bytes stay as they were read: a listing that a refresh found unchanged
// (the server answered "not modified", the file was not rewritten) is not
// read and parsed again on the next call.
//
// A kept document is used only while the file's device, inode, size,
// modification time and change time all equal those seen around the read
// that produced it; any write or replacement of the file changes one of
// them. Process-wide and safe to call from any thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "project-manager/vpm/package_collection.h"
#include "project-manager/vpm/repo_cache.h"

namespace qor::pm::vpm {

// What a listing takes from a cache file: the listing's own id and name,
// the stored entity tag and the packages, read once and shared.
struct RepoFile {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> etag;
  std::shared_ptr<const ListedPackages> packages;  // never null
};

// The cache file or bare listing at `path` of `home` (VpmHome::open_file), as read_repo_cache_document
// reads the file's text. Errors as text: "<path>: <system error>" when the
// file cannot be read, "<path>: <reader or shape problem>" when it does not
// parse.
std::expected<RepoFile, std::string> read_repo_cache_file(const VpmHome& home, const std::filesystem::path& path);
// As above for a file of the user's home.
std::expected<RepoFile, std::string> read_repo_cache_file(const std::filesystem::path& path);

// Forgets every kept document (for tests and benchmarks measuring a cold
// read).
void forget_parsed_repo_files();

}  // namespace qor::pm::vpm
