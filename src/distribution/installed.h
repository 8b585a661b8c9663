#pragma once
// Installed releases in content-named folders: their paths, the check of
// installed files against a manifest, the free space an operation needs, and
// the two files the desktop shell is started from.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "distribution/documents.h"
#include "distribution/error.h"
#include "distribution/layout.h"

namespace qor::dist {

inline constexpr std::uint64_t kDiskSpaceReserve = 33'554'432;  // 32 MiB

// "payloads/host/<host pack sha256>", "payloads/wyk/<wyk pack sha256>" and
// "runtime/<runtime archive sha256>" below the root, digests as written in
// the manifest; the safe join's error otherwise.
Result<std::filesystem::path> host_payload_dir(const InstallLayout& layout, const Manifest& manifest);
Result<std::filesystem::path> wyk_payload_dir(const InstallLayout& layout, const Manifest& manifest);
Result<std::filesystem::path> runtime_dir(const InstallLayout& layout, const Manifest& manifest);

// True when `path`, below the opened root `tree` and reached without
// following a link anywhere on the way, is a regular file (not a link, not a
// folder) of exactly `bytes` bytes whose lowercase hexadecimal SHA-256 equals
// `sha256` byte for byte. Never an error.
bool verify_file(const support::BeneathDir& tree, const std::filesystem::path& path, std::uint64_t bytes,
                 std::string_view sha256);

// The same for the open file `fd` (read from its start with pread, so its
// offset is left where it was): regular, `bytes` long, of that digest.
bool verify_open_file(int fd, std::uint64_t bytes, std::string_view sha256);

// Each listed file, in order, joined safely below `folder` (below `tree`; a
// join error is the result) and tested with verify_file; the first that
// fails gives "installed_files_need_repair". An empty list succeeds.
Result<void> check_installed_files(const support::BeneathDir& tree, const std::filesystem::path& folder,
                                   const std::vector<FileObject>& files);

// Free bytes available to the calling user on the volume of `path`.
using FreeSpaceQuery = std::function<Result<std::uint64_t>(const std::filesystem::path&)>;
Result<std::uint64_t> free_space_statvfs(const std::filesystem::path& path);

// Demands 2 x wyk pack + 32 MiB (staging) or 2 x (wyk + host packs) + 32 MiB
// plus, when the runtime folder is not already complete, the archive, its
// unpacked files and one more copy of "electron.exe" (install). Errors:
// "cannot_check_disk_space", "insufficient_disk_space" (exactly enough
// passes), or the runtime folder's join error.
Result<void> check_disk_space(const InstallLayout& layout, const Manifest& manifest, bool with_runtime,
                              const FreeSpaceQuery& free_space = free_space_statvfs);

// Copies the host's "bootstrap/app.asar" to the runtime folder's
// "resources/app.asar" (always), and "electron.exe" to "QOR.Runtime.exe"
// when the alias no longer matches. Errors: "missing_bootstrap",
// "bootstrap_integrity_failed", "incomplete_runtime", join codes and copy
// failures' texts.
Result<void> ensure_runtime_alias(const InstallLayout& layout, const Manifest& manifest);

}  // namespace qor::dist
