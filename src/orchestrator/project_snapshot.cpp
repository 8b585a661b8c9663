#include "orchestrator/project_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "orchestrator/identifier.h"
#include "orchestrator/project_fingerprint.h"
#include "orchestrator/project_identity.h"
#include "support/untrusted_file.h"
#include "support/utf8.h"

namespace qor::orchestrator {

namespace fs = std::filesystem;

namespace {

// A manifest lists every file of a snapshot; far beyond any real project.
constexpr std::size_t kSnapshotManifestMaxBytes = 256u << 20;

IoError snapshot_error(IoErrorKind kind, std::string_view message) { return IoError{kind, 0, std::string(message)}; }

// An error of the system with the message of a step (its kind kept).
IoError snapshot_error_like(const IoError& cause, std::string_view message) {
  return IoError{cause.kind, cause.error_number, std::string(message)};
}

fs::path snapshots_folder_of(const fs::path& root) { return root / ".qor" / "snapshots"; }

std::expected<void, IoError> create_folders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error_from_errno("create", folder, ec.value()));
  return {};
}

// Copies one scope, a folder or a file (links followed, as for the scope's
// own name), to `target`; anything else, or nothing, copies nothing.
std::expected<void, IoError> copy_scope(const fs::path& source, const fs::path& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return copy_directory_tree(source, target);
  if (!S_ISREG(st.st_mode)) return {};
  if (auto made = create_folders(target.parent_path()); !made) return made;
  return copy_file_keeping_times(source, target);
}

std::expected<std::string, IoError> project_identity_of(const fs::path& root) {
  auto identity = canonical_project_identity(root.string());
  if (!identity) return std::unexpected(identity_error_to_io_error(identity.error()));
  return std::move(*identity);
}

// Steps of create that run once the snapshot folder exists.
std::expected<StoredSnapshot, IoError> fill_snapshot(const fs::path& root, const fs::path& folder,
                                                     std::string_view snapshot_id,
                                                     const std::vector<std::string>& scopes) {
  for (const std::string& scope : scopes) {
    if (auto copied = copy_scope(root / scope, folder / scope); !copied) return std::unexpected(copied.error());
  }
  std::vector<SnapshotManifestEntry> entries;
  if (auto listed = list_snapshot_files(folder, folder, entries); !listed) return std::unexpected(listed.error());
  for (const SnapshotManifestEntry& entry : entries) {
    struct stat st {};
    if (::stat((folder / entry.path).c_str(), &st) != 0) {
      return std::unexpected(snapshot_error_like(io_error_from_errno("examine", folder / entry.path, errno),
                                                 "snapshot verification failed"));
    }
    if (S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != entry.size) {
      return std::unexpected(snapshot_error(IoErrorKind::invalid_data, "snapshot verification failed"));
    }
  }
  auto identity = project_identity_of(root);
  if (!identity) return std::unexpected(identity.error());
  SnapshotManifestV1 manifest{2, std::string(snapshot_id), std::move(*identity), scopes, entries, true};
  if (auto written = write_snapshot_manifest(folder / "manifest.json", manifest); !written) {
    return std::unexpected(written.error());
  }
  return StoredSnapshot{std::string(snapshot_id), folder, scopes, std::move(entries)};
}

// The checks of a restore, in order; nothing is changed by them.
std::expected<SnapshotManifestV1, IoError> check_snapshot(const fs::path& root, const SnapshotRef& snapshot) {
  const fs::path& directory = snapshot.directory;
  struct stat st {};
  if (!directory.has_parent_path() || directory.parent_path() != snapshots_folder_of(root) ||
      ::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(snapshot_error(IoErrorKind::invalid_input, "snapshot is outside this project"));
  }
  if (snapshot.snapshot_id.empty() || snapshot.snapshot_id != directory.filename().string()) {
    return std::unexpected(snapshot_error(IoErrorKind::invalid_input, "snapshot id does not match its directory"));
  }
  auto text = support::read_untrusted_file(directory / "manifest.json", kSnapshotManifestMaxBytes);
  if (!text) {
    const IoErrorKind kind = text.error().kind == support::UntrustedReadError::Kind::not_found ? IoErrorKind::not_found
                                                                                              : IoErrorKind::other;
    return std::unexpected(IoError{kind, text.error().error_number, "snapshot manifest is missing"});
  }
  auto manifest = read_snapshot_manifest(*text);
  if (!manifest) return std::unexpected(snapshot_error(IoErrorKind::invalid_data, manifest.error().message));
  if (manifest->schema_version != 2) {
    return std::unexpected(snapshot_error(IoErrorKind::invalid_data, "unknown snapshot manifest version"));
  }
  if (!manifest->verified) return std::unexpected(snapshot_error(IoErrorKind::invalid_data, "snapshot was never verified"));
  auto identity = project_identity_of(root);
  if (!identity) return std::unexpected(identity.error());
  if (manifest->project_identity != *identity) {
    return std::unexpected(snapshot_error(IoErrorKind::invalid_data, "snapshot belongs to another project"));
  }
  if (manifest->snapshot_id != snapshot.snapshot_id) {
    return std::unexpected(snapshot_error(IoErrorKind::invalid_data, "snapshot manifest belongs to another snapshot"));
  }
  if (manifest->scopes.empty()) {
    return std::unexpected(snapshot_error(IoErrorKind::invalid_data, "snapshot manifest has no scopes"));
  }
  for (const std::string& scope : manifest->scopes) {
    if (auto valid = validate_snapshot_scope(scope); !valid) return std::unexpected(valid.error());
  }
  for (const SnapshotManifestEntry& entry : manifest->entries) {
    if (auto valid = validate_snapshot_scope(entry.path); !valid) return std::unexpected(valid.error());
  }
  for (const SnapshotManifestEntry& entry : manifest->entries) {
    if (::stat((directory / entry.path).c_str(), &st) != 0 || S_ISDIR(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != entry.size) {
      return std::unexpected(snapshot_error(IoErrorKind::invalid_data, "snapshot does not match its manifest"));
    }
  }
  return std::move(*manifest);
}

}  // namespace

std::expected<StoredSnapshot, IoError> create_project_snapshot(const fs::path& project_root,
                                                               std::string_view snapshot_id,
                                                               const std::vector<std::string>& scopes) {
  if (auto valid = validate_identifier(snapshot_id); !valid) return std::unexpected(valid.error());
  if (scopes.empty()) return std::unexpected(snapshot_error(IoErrorKind::invalid_input, "snapshot needs at least one scope"));
  for (const std::string& scope : scopes) {
    if (auto valid = validate_snapshot_scope(scope); !valid) return std::unexpected(valid.error());
  }
  const fs::path folder = snapshots_folder_of(project_root) / snapshot_id;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    return std::unexpected(snapshot_error(IoErrorKind::already_exists, "snapshot already exists"));
  }
  if (auto made = create_folders(folder); !made) {
    (void)remove_tree_recursively(folder);
    return std::unexpected(made.error());
  }
  auto stored = fill_snapshot(project_root, folder, snapshot_id, scopes);
  if (!stored) (void)remove_tree_recursively(folder);
  return stored;
}

std::expected<void, IoError> restore_project_snapshot(const fs::path& project_root, const SnapshotRef& snapshot) {
  auto manifest = check_snapshot(project_root, snapshot);
  if (!manifest) return std::unexpected(manifest.error());
  const fs::path quarantine = project_root / ".qor" / "recovery" / snapshot.snapshot_id;
  for (const std::string& scope : manifest->scopes) {
    const fs::path live = project_root / scope;
    struct stat st {};
    if (::stat(live.c_str(), &st) == 0) {
      const fs::path moved = quarantine / scope;
      if (::stat(moved.c_str(), &st) == 0) {
        return std::unexpected(snapshot_error(IoErrorKind::already_exists, "recovery quarantine exists"));
      }
      if (auto made = create_folders(moved.parent_path()); !made) return made;
      if (::rename(live.c_str(), moved.c_str()) != 0) {
        return std::unexpected(io_error_from_errno("move", live, errno));
      }
    }
    if (auto copied = copy_scope(snapshot.directory / scope, live); !copied) return copied;
  }
  return {};
}

std::vector<std::string> prune_project_snapshots(const fs::path& project_root, std::string_view keep,
                                                 const RecursiveRemoval& remove) {
  if (!validate_identifier(keep)) return {"snapshot id " + std::string(keep) + " is invalid; nothing pruned"};
  const fs::path folder = snapshots_folder_of(project_root);
  auto entries = list_folder_entries(folder);
  if (!entries) {
    if (entries.error().error_number == ENOENT) return {};
    return {"snapshot directory unreadable: " + os_error_text(entries.error().error_number)};
  }
  std::vector<std::string> lines;
  for (const TreeEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (!support::is_valid_utf8(name)) {
      lines.emplace_back("a snapshot entry with a non-UTF-8 name was left in place");
      continue;
    }
    if (name == keep) continue;
    if (!validate_identifier(name)) {
      lines.push_back("snapshot entry " + name + " is not a snapshot identifier; left in place");
      continue;
    }
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) != 0) {
      lines.push_back("snapshot entry " + name + " could not be inspected; left in place");
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      lines.push_back("snapshot entry " + name + " is not a plain directory; left in place");
      continue;
    }
    if (auto removed = remove_directory_tree(folder / name, remove); !removed) {
      lines.push_back("snapshot " + name + " could not be pruned: " + removed.error().message);
    } else {
      lines.push_back("snapshot " + name + " pruned");
    }
  }
  return lines;
}

std::expected<void, IoError> list_snapshot_files(const fs::path& base, const fs::path& folder,
                                                 std::vector<SnapshotManifestEntry>& entries) {
  auto listed = list_folder_entries(folder);
  if (!listed) return std::unexpected(listed.error());
  for (const TreeEntry& entry : *listed) {
    const fs::path path = folder / entry.name;
    if (entry.type == TreeEntryType::folder) {
      if (auto walked = list_snapshot_files(base, path, entries); !walked) return walked;
      continue;
    }
    if (entry.type != TreeEntryType::regular || entry.name == "manifest.json") continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(io_error_from_errno("examine", path, errno));
    entries.push_back(SnapshotManifestEntry{support::to_utf8_lossy(path.lexically_relative(base).string()),
                                            static_cast<std::uint64_t>(st.st_size)});
  }
  return {};
}

std::expected<void, IoError> write_snapshot_manifest(const fs::path& path, const SnapshotManifestV1& manifest) {
  return write_whole_file(path, write_snapshot_manifest(manifest));
}

}  // namespace qor::orchestrator
