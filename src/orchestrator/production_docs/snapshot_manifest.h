#pragma once
// The two documents a work project keeps about its own files in its `.qor`
// folder: the manifest of a project snapshot (`manifest.json` in the
// snapshot's folder) and the fingerprint cache (`fingerprint-cache.json`).
// All four records skip unknown keys, require every key and are written
// with every key. Versions are taken as they come: the snapshot restore and
// the cached fingerprint judge them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/codec/codec.h"
#include "support/fs/beneath_root.h"

namespace qor::orchestrator {

// One file copied into a snapshot folder.
struct SnapshotManifestEntry {
  std::string path;  // relative to the snapshot folder, `/` separated, scope first
  std::uint64_t size = 0;
  bool operator==(const SnapshotManifestEntry&) const = default;
};

// The whole of a snapshot's `manifest.json`.
struct SnapshotManifestV1 {
  std::uint8_t schema_version = 2;  // written as 2; a restore accepts only 2
  std::string snapshot_id;
  std::string project_identity;
  std::vector<std::string> scopes;
  std::vector<SnapshotManifestEntry> entries;
  bool verified = false;
  bool operator==(const SnapshotManifestV1&) const = default;
};

// What the cache remembers of one project file.
struct FingerprintCacheEntry {
  std::uint64_t size = 0;
  std::uint64_t modified_secs = 0;
  std::uint32_t modified_nanos = 0;  // not limited to below one second here
  std::string sha256;
  bool operator==(const FingerprintCacheEntry&) const = default;
};

// The whole of `fingerprint-cache.json`; `files` is keyed by the project
// relative path (`/` separated), held and written in byte order.
struct FingerprintCacheDocument {
  std::uint8_t version = 2;
  std::map<std::string, FingerprintCacheEntry> files;
  bool operator==(const FingerprintCacheDocument&) const = default;
};

// The largest fingerprint cache text that is written or read.
inline constexpr std::size_t kFingerprintCacheMaxBytes = 16'777'216;

// The manifest's file text: two-space indent, keys in declaration order, no
// final newline. Never fails.
std::string write_snapshot_manifest(const SnapshotManifestV1& manifest);

// Reads the whole text of `manifest.json` (object or array form; only white
// space may follow). Checks nothing beyond the form. Fails with the first
// fault's message, ending " at line L column C".
std::expected<SnapshotManifestV1, codec::CodecError> read_snapshot_manifest(std::string_view text);

// The cache's file text (two-space indent, `files` in path order), or none
// when it would be longer than kFingerprintCacheMaxBytes: such a cache is not
// written and the previous file stays.
std::optional<std::string> write_fingerprint_cache(const FingerprintCacheDocument& cache);

// Reads the whole text of `fingerprint-cache.json`; a path given twice in
// `files` keeps its later entry. The version is not checked here.
std::expected<FingerprintCacheDocument, codec::CodecError> read_fingerprint_cache(std::string_view text);

// The cache the cached fingerprint may use, from the file `relative` below
// the open folder `folder`: none when the file is missing, is a folder or a
// symbolic link (or a link stands on the way), holds more than
// kFingerprintCacheMaxBytes, cannot be read or parsed, or has a version other
// than 2 (the caller then starts from an empty cache and writes a new file).
// Never fails: a cache is only a shortcut.
std::optional<FingerprintCacheDocument> load_fingerprint_cache_file(const support::BeneathDir& folder,
                                                                    std::string_view relative);

}  // namespace qor::orchestrator

template <>
struct qor::codec::Record<qor::orchestrator::SnapshotManifestEntry> {
  using T = qor::orchestrator::SnapshotManifestEntry;
  static constexpr std::string_view name = "SnapshotManifestEntry";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("path", &T::path), required("size", &T::size, u64));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::SnapshotManifestV1> {
  using T = qor::orchestrator::SnapshotManifestV1;
  static constexpr std::string_view name = "SnapshotManifestV1";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("schemaVersion", &T::schema_version, u8), required("snapshotId", &T::snapshot_id),
                          required("projectIdentity", &T::project_identity), required("scopes", &T::scopes),
                          required("entries", &T::entries), required("verified", &T::verified));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::FingerprintCacheEntry> {
  using T = qor::orchestrator::FingerprintCacheEntry;
  static constexpr std::string_view name = "FingerprintCacheEntry";
  static const Members<T>& members() {
    static const auto m =
        codec::members<T>(required("size", &T::size, u64), required("modifiedSecs", &T::modified_secs, u64),
                          required("modifiedNanos", &T::modified_nanos, u32), required("sha256", &T::sha256));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};

template <>
struct qor::codec::Record<qor::orchestrator::FingerprintCacheDocument> {
  using T = qor::orchestrator::FingerprintCacheDocument;
  static constexpr std::string_view name = "FingerprintCacheDocument";
  static const Members<T>& members() {
    static const auto m = codec::members<T>(required("version", &T::version, u8), required("files", &T::files));
    return m;
  }
  static constexpr auto unknown_keys = UnknownKeys::skip;
};
