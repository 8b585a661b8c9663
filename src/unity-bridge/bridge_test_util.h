#pragma once
// Fixtures for the bridge tests: scratch folders, small .unitypackage
// archives written on the spot, and one-line decode outcomes.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk_space.h"
#include "support/codec/codec.h"
#include "support/fs/beneath_root.h"
#include "support/fs/root_name.h"
#include "tests/support/temp_dir.h"
#include "unity-bridge/io_error.h"
#include "unity-bridge/unitypackage_tar.h"

namespace qor::bridge::testing {

using test_support::TempDir;
using test_support::read_file;

// `folder` named as a root (as a test names its scratch folders).
support::RootName root_named(const std::filesystem::path& folder);
// `folder`, made when missing, opened as a root. Fails the test when it
// cannot (and answers a folder of the build tree then, never used).
support::BeneathDir open_test_root(const std::filesystem::path& folder);

// The package file at `file`, opened below its folder (open_package_file).
std::expected<PackageFile, IoError> open_package_at(const std::filesystem::path& file);
// import_unitypackage_to_staging of the package at `archive` into the folder
// `destination`, made below the archive's folder when it lies there, else
// below its own parent folder (made when missing).
std::expected<std::vector<std::string>, IoError> import_package_at(
    const std::filesystem::path& archive, const std::filesystem::path& destination,
    const platform::DiskSpaceProbe& disk = platform::available_disk_bytes);

// One tar entry: a regular file with `content`, a directory, or a symbolic
// link to `link_target`.
struct TarEntry {
  std::string name;
  std::string content;
  bool directory = false;
  std::string link_target;  // non-empty: the entry is a symbolic link
};

// Writes a gzip-compressed tar archive holding `entries` in the given order,
// names stored exactly as given. Fails the test when it cannot.
void write_unitypackage(const std::filesystem::path& file, const std::vector<TarEntry>& entries);

// Every file below `folder` as "relative/path" in sorted order (folders end in "/").
std::vector<std::string> tree(const std::filesystem::path& folder);

// The stand-in editor program of the build (QOR_BIN_DIR/unity-standin).
std::filesystem::path standin_program();

// Creates the work scene of the production project at `root` with the
// stand-in editor (a wyk_prepare of run `run_id`; the production script and
// the run marker are written when missing) and returns the scene's
// fingerprint from the result, or "" when the preparation failed.
std::string standin_prepare_work_scene(const std::filesystem::path& root, const std::string& run_id);

// "ok" or the exact message of a failed decode.
template <class T>
std::string outcome(const std::expected<T, codec::CodecError>& r) {
  return r ? std::string("ok") : r.error().message;
}

}  // namespace qor::bridge::testing
