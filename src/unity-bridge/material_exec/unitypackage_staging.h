#pragma once
// Staging import of a Unity package file (.unitypackage): the archive's raw
// layout is unpacked into a folder of a project's `.qor/imports/` together
// with `manifest.sha256`, the digest list the editor package checks before
// it trusts any unpacked file. The Unity editor never imports the package
// file itself.
//
// A .unitypackage is a gzip-compressed tar archive with one folder per
// asset: `<guid>/pathname` (the asset's project path as text), `<guid>/asset`
// (absent for a folder asset) and `<guid>/asset.meta`.
//
// This module belongs to the material pipeline's execution; production-job
// staging (production_job_staging.h) uses it as well.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk_space.h"
#include "support/fs/beneath_root.h"
#include "unity-bridge/io_error.h"
#include "unity-bridge/unitypackage_tar.h"

namespace qor::bridge {

// Start of the refusal of an archive that would install into Packages/ (the
// VPM channel's folder); the asset path follows it.
inline constexpr std::string_view PACKAGES_BOUNDARY_MESSAGE =
    "archive entry targets Packages/ (VPM channel boundary): ";
// Start of the refusal of an archive whose pathname record holds a
// byte-order mark or a control character; the record's entry name follows.
inline constexpr std::string_view PATHNAME_TEXT_MESSAGE =
    "pathname record holds a byte-order mark or a control character: ";
// The digest list written into the destination folder.
inline constexpr std::string_view STAGING_MANIFEST_NAME = "manifest.sha256";

// Limits of one archive, far beyond any real package, so that a hostile
// archive costs bounded memory, disk and time. An archive past one of them
// is refused (invalid_data) in the check pass, before anything is written.
// Pathname records are bounded by PATHNAME_RECORD_MAX_BYTES
// (unitypackage_paths.h), the data of all entries together by the bound
// every archive expansion shares (support/expansion_bound.h: 8 GiB, and
// past 64 MiB at most 100 times the archive's size), and by the free space
// of the destination's disk less platform::DISK_HEADROOM_BYTES.
inline constexpr std::size_t STAGING_MAX_ENTRIES = 1'000'000;
// One asset.meta record.
inline constexpr std::uint64_t STAGING_META_MAX_BYTES = std::uint64_t{64} << 20;
// The entry names and accepted asset paths together: the text held in
// memory for the result and the manifest.
inline constexpr std::size_t STAGING_TEXT_MAX_BYTES = std::size_t{64} << 20;

// Unpacks the archive at `archive_path` into `destination` and writes
// `destination/manifest.sha256`. Returns the asset paths of the accepted
// pathname records in archive order (duplicates kept), or the first failure.
//
// Two passes over the archive:
//  1. Check, writing nothing: every entry whose name (backslashes read as
//     "/") ends with "/pathname" is a pathname record; its content, read as
//     UTF-8, gets the verdict of unitypackage_paths.h. A path beginning with
//     "Packages/" refuses the whole archive (kind invalid_data,
//     PACKAGES_BOUNDARY_MESSAGE + the path), as does a text with a
//     byte-order mark or a control character (PATHNAME_TEXT_MESSAGE + the
//     record's name), so a refused archive creates nothing. An accepted
//     Assets/ path is listed in its normalised form; every other is ignored.
//     The pass ends with the archive's data measured: more than the shared
//     expansion bound allows, or more than `disk` says fits on the
//     destination's disk with the headroom left (the data and the manifest),
//     refuses the archive here too.
//  2. Extraction: an entry whose name contains "..", begins with "/" or
//     starts with a drive prefix ("C:") is skipped silently. The others are
//     written and listed under their key (staged_entry_key: "." and empty
//     segments dropped). A directory entry becomes a folder; every other
//     entry (links included: no link is ever made) becomes a regular file
//     holding the entry's data, created or truncated, and gets the manifest
//     line "sha256:<64 lowercase hex>  <key>". Data is streamed to the file
//     while it is hashed; no entry is held whole in memory.
// The manifest joins its lines with line feeds and ends with one; an archive
// without files gives a manifest of a single line feed.
//
// Failures (kind and message): the archive cannot be opened or read, is not
// gzip data, or is a broken tar stream (the reader's message); an entry name
// or a pathname record that is not valid UTF-8, a sparse entry (data with
// holes, which a package never holds), or an archive past the limits above
// (invalid_data); a folder or a file cannot be created or written, or a link
// stands where a file goes (the system error, manifest not written).
// The archive is opened once (open_package_file: a FIFO or anything but a
// regular file at its name is refused, never waited on) and both passes read
// that one descriptor. Nothing already written is removed. Runs on the
// caller's thread (an entry of a megabyte or more is hashed on a helper
// thread while it is written, joined before the entry's manifest line; an
// exception there fails the import with "out of memory" or "digest failed");
// callers give every import a destination folder of its own.
//
// Imports the opened `archive` into the folder `destination` below the
// open folder `root` (a project root, say), created once the check has
// passed: every folder and file on the way and below it is made without
// following links, so a link planted there is the system's error ELOOP,
// never a write elsewhere.
std::expected<std::vector<std::string>, IoError> import_unitypackage_to_staging(
    const PackageFile& archive, const support::BeneathDir& root, std::string_view destination,
    const platform::DiskSpaceProbe& disk = platform::available_disk_bytes);

// The two passes of the import above apart, for a caller with work of its
// own to finish between them (the package's digest, say), both over the one
// opened `archive`: what the check pass found, the accepted asset paths and
// the most the extraction writes.
struct StagingCheck {
  std::vector<std::string> asset_paths;
  std::uint64_t extraction_bytes = 0;
};
// Pass 1 alone: writes nothing; its failures are the import's.
std::expected<StagingCheck, IoError> check_unitypackage_for_staging(const PackageFile& archive);
// The rest of the import below `root` after `checked` came from pass 1 over
// the same archive: the disk room, the destination folder, pass 2 and the
// manifest, as import_unitypackage_to_staging does them.
std::expected<std::vector<std::string>, IoError> extract_checked_unitypackage(
    const PackageFile& archive, StagingCheck checked, const support::BeneathDir& root,
    std::string_view destination, const platform::DiskSpaceProbe& disk = platform::available_disk_bytes);

#ifdef QOR_TESTING
// Test builds only: when set, called on the helper thread before it hashes
// each chunk, so that a test can make that thread throw.
inline std::function<void()> staging_hash_hook_for_tests;
#endif

}  // namespace qor::bridge
