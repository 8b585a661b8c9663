#include "orchestrator/project_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <map>
#include <unordered_set>
#include <system_error>
#include <utility>

#include "orchestrator/identifier.h"
#include "orchestrator/project_fingerprint.h"
#include "orchestrator/project_identity.h"
#include "orchestrator/recovery_copies.h"
#include "support/fs/untrusted_file.h"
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

// What a walk of a snapshot folder collects.
struct SnapshotWalk {
  std::vector<SnapshotFile>& files;                // every regular file but those named "manifest.json"
  std::vector<SnapshotFile>* unlisted = nullptr;   // when given: those below the top named "manifest.json"
  std::uint64_t folders = 0;                       // the folders below the walked one
};

// Appends the regular files below the open folder `folder` (whose path below
// the walk's start is `prefix`, "" or ending in "/") in the order the walk
// meets them, never following a link.
std::expected<void, IoError> walk_snapshot_files(const support::BeneathDir& folder, const std::string& prefix,
                                                 SnapshotWalk& walk);

std::string snapshot_folder_relative(std::string_view snapshot_id) { return ".qor/snapshots/" + std::string(snapshot_id); }

// The folder part of a relative path ("" for a name at the top).
std::string_view parent_of(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? std::string_view{} : relative.substr(0, slash);
}

// Copies one scope below `root`, a folder or a file, to the same relative
// path below `target`; nothing there copies nothing, and anything else is
// skipped. A scope that is a link, or has one on its way, is refused as a
// link rather than followed: a link to a large tree elsewhere must not be
// copied into the project. Where nothing stands at the scope in `target`
// (always, but for scopes that overlap) the copy goes into a folder made
// here exclusively, file by file under the final names; into a folder that
// is there already, each file takes its name through a fresh temporary file.
// `keep` (when given) is asked with each regular file's path below `root`.
std::expected<void, IoError> copy_scope(const support::BeneathDir& root, std::string_view scope,
                                        const support::BeneathDir& target, const TreeCopyFilter& keep = {}) {
  auto status = root.status(scope);
  if (!status) return std::unexpected(io_error_from(status.error()));
  if (!status->has_value()) return {};
  const mode_t mode = (*status)->st_mode;
  if (S_ISLNK(mode)) return std::unexpected(io_error_from_errno("copy", root.path() / std::string(scope), ELOOP));
  if (!S_ISDIR(mode) && !S_ISREG(mode)) return {};
  if (S_ISREG(mode) && keep && !keep(scope)) return {};
  if (auto made = target.make_folders(parent_of(scope)); !made) return std::unexpected(io_error_from(made.error()));
  auto there = target.status(scope);
  if (!there) return std::unexpected(io_error_from(there.error()));
  const bool fresh = !there->has_value();
  if (S_ISREG(mode)) {
    return fresh ? copy_file_into_new(root, scope, target, scope) : copy_file_between(root, scope, target, scope);
  }
  auto from = root.open_folder(scope);
  if (!from) return std::unexpected(io_error_from(from.error()));
  if (!fresh) {
    auto to = target.make_folders(scope);
    if (!to) return std::unexpected(io_error_from(to.error()));
    return copy_tree_between(*from, *to);
  }
  auto to = target.make_new_folder(scope);
  if (!to) return std::unexpected(io_error_from(to.error()));
  if (!keep) return copy_tree_into_new(*from, *to);
  const std::string prefix = std::string(scope) + "/";
  return copy_tree_into_new(*from, *to, [&](std::string_view relative) {
    return keep(prefix + std::string(relative));
  });
}

// The identity the caller gives, else the open folder's own: the folder a
// snapshot is taken in or restored to is the one held, whatever its name
// leads to by now.
std::expected<std::string, IoError> project_identity_of(const support::BeneathDir& project,
                                                        const std::optional<std::string>& given) {
  if (given) return *given;
  auto identity = held_project_identity(project);
  if (!identity) return std::unexpected(identity_error_to_io_error(identity.error()));
  return std::move(*identity);
}

// Steps of create that run once the snapshot folder exists.
std::expected<StoredSnapshot, IoError> fill_snapshot(const support::BeneathDir& root, const support::BeneathDir& snapshot,
                                                     std::string_view snapshot_id,
                                                     const std::vector<std::string>& scopes,
                                                     const std::optional<std::string>& project_identity) {
  const fs::path& folder = snapshot.path();
  for (const std::string& scope : scopes) {
    if (auto copied = copy_scope(root, scope, snapshot); !copied) return std::unexpected(copied.error());
  }
  std::vector<SnapshotFile> files;
  if (auto listed = list_snapshot_files(snapshot, files); !listed) return std::unexpected(listed.error());
  // Each file is looked at again by the bytes of its names (the manifest's
  // text form of a name that is not UTF-8 names no file), in its folder
  // opened once for the run of its files the walk met together.
  std::vector<SnapshotManifestEntry> entries;
  entries.reserve(files.size());
  std::optional<support::BeneathDir> folder_of_run;
  std::string_view run;
  for (SnapshotFile& file : files) {
    const std::string_view parent = parent_of(file.relative);
    if (!folder_of_run || parent != run) {
      auto opened = snapshot.open_folder(parent);
      if (!opened) return std::unexpected(snapshot_error_like(io_error_from(opened.error()), "snapshot verification failed"));
      folder_of_run = std::move(*opened);
      run = parent;
    }
    const std::string_view name = std::string_view(file.relative).substr(parent.empty() ? 0 : parent.size() + 1);
    auto st = folder_of_run->entry_status(name);
    if (!st) {
      return std::unexpected(snapshot_error_like(
          io_error_from_errno("examine", folder / file.relative, st.error().error_number), "snapshot verification failed"));
    }
    if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != file.entry.size) {
      return std::unexpected(snapshot_error(IoErrorKind::invalid_data, "snapshot verification failed"));
    }
    // What restore would refuse is refused now, so that no snapshot exists
    // that cannot be put back.
    if (auto valid = validate_snapshot_entry_path(file.entry.path); !valid) return std::unexpected(valid.error());
    entries.push_back(std::move(file.entry));
  }
  auto identity = project_identity_of(root, project_identity);
  if (!identity) return std::unexpected(identity.error());
  SnapshotManifestV1 manifest{2, std::string(snapshot_id), std::move(*identity), scopes, entries, true};
  if (auto written = snapshot.write_file("manifest.json", write_snapshot_manifest(manifest)); !written) {
    return std::unexpected(io_error_from(written.error()));
  }
  return StoredSnapshot{std::string(snapshot_id), folder, scopes, std::move(entries)};
}

// What a restore copies back: the snapshot's files that its manifest lists,
// and the project's package manifest, which the listing leaves out by rule
// (every "manifest.json" is); nothing else that may lie in the snapshot
// folder, another "manifest.json" included.
struct RestorePlan {
  SnapshotManifestV1 manifest;
  std::unordered_set<std::string> files;  // by the bytes of their names below the snapshot folder
  std::uint64_t copy_bytes = 0;           // what the copies of those files take on the project's disk
  std::uint64_t new_entries = 0;          // the files and folders the copy creates
};

// The one file left out of a snapshot's listing that a restore copies back,
// at its fixed place below the snapshot folder (and the project).
constexpr std::string_view kPackageManifest = "Packages/manifest.json";

// What the copy of `file` takes: its blocks, or its size where that is more
// (a sparse file's copy is written out in full).
std::uint64_t copy_bytes_of(const SnapshotFile& file) { return std::max(file.entry.size, file.allocated); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The checks of a restore, in order; nothing is changed by them.
std::expected<RestorePlan, IoError> check_snapshot(const support::BeneathDir& project, const SnapshotRef& snapshot) {
  const fs::path& root = project.path();
  const fs::path& directory = snapshot.directory;
  // The snapshot's folder, examined below the project without following a link.
  const auto is_snapshot_folder = [&] {
    const auto relative = support::relative_below(root, directory);
    if (!relative) return false;
    auto st = project.status(*relative);
    return st && st->has_value() && S_ISDIR((*st)->st_mode);
  };
  if (!directory.has_parent_path() || directory.parent_path() != snapshots_folder_of(root) || !is_snapshot_folder()) {
    return std::unexpected(snapshot_error(IoErrorKind::invalid_input, "snapshot is outside this project"));
  }
  if (snapshot.snapshot_id.empty() || snapshot.snapshot_id != directory.filename().string()) {
    return std::unexpected(snapshot_error(IoErrorKind::invalid_input, "snapshot id does not match its directory"));
  }
  auto text = support::read_untrusted_beneath(project, snapshot_folder_relative(snapshot.snapshot_id) + "/manifest.json",
                                              kSnapshotManifestMaxBytes);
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
  auto identity = project_identity_of(project, snapshot.project_identity);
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
    if (auto valid = validate_snapshot_entry_path(entry.path); !valid) return std::unexpected(valid.error());
  }
  // The snapshot's files are read by the bytes of their names, without
  // following links, and matched to the manifest's entries by their text
  // form and size: a name that is not UTF-8 has no file under its text
  // form, and two such names may share one.
  const auto mismatch = [] {
    return std::unexpected(snapshot_error(IoErrorKind::invalid_data, "snapshot does not match its manifest"));
  };
  auto folder = project.open_folder(snapshot_folder_relative(snapshot.snapshot_id));
  if (!folder) return mismatch();
  std::vector<SnapshotFile> files;
  SnapshotWalk walk{files};
  std::vector<SnapshotFile> unlisted;
  walk.unlisted = &unlisted;
  if (!walk_snapshot_files(*folder, "", walk)) return mismatch();
  std::multimap<std::pair<std::string_view, std::uint64_t>, const SnapshotFile*> present;
  for (const SnapshotFile& file : files) present.emplace(std::pair{std::string_view(file.entry.path), file.entry.size}, &file);
  RestorePlan plan;
  for (const SnapshotManifestEntry& entry : manifest->entries) {
    const auto found = present.find({entry.path, entry.size});
    if (found == present.end()) return mismatch();
    plan.files.insert(found->second->relative);
    plan.copy_bytes = saturating_add(plan.copy_bytes, copy_bytes_of(*found->second));
    present.erase(found);
  }
  for (const SnapshotFile& file : unlisted) {
    if (file.relative != kPackageManifest) continue;
    plan.files.insert(file.relative);
    plan.copy_bytes = saturating_add(plan.copy_bytes, copy_bytes_of(file));
  }
  plan.new_entries = saturating_add(plan.files.size(), walk.folders);
  plan.manifest = std::move(*manifest);
  return plan;
}

std::string quarantine_of(std::string_view snapshot_id) { return ".qor/recovery/" + std::string(snapshot_id); }

// How far a restore got with one scope, so that a later failure can undo it.
struct ScopeProgress {
  std::string scope;
  bool moved = false;    // the live copy stands in the quarantine
  bool copying = false;  // the snapshot's copy (whole or part) may stand at the scope
};

// Undoes `done`, last scope first: the snapshot's copy goes and the live copy
// comes back from `quarantine`, which is removed once nothing of the user's
// is left in it. Answers whether the project is back as it was; when not,
// the quarantine is marked so that no prune of recovery copies removes it.
bool put_scopes_back(const support::BeneathDir& root, const std::string& quarantine,
                     const std::vector<ScopeProgress>& done) {
  bool whole = true;
  for (auto step = done.rbegin(); whole && step != done.rend(); ++step) {
    if (step->copying) whole = root.remove_tree(step->scope).has_value();
    if (whole && step->moved) whole = root.rename(quarantine + "/" + step->scope, step->scope).has_value();
  }
  if (whole) {
    // Only the folders this restore made are left in it.
    (void)root.remove_tree(quarantine);
    return true;
  }
  (void)root.write_file(quarantine + "/" + std::string(RECOVERY_FAILED_MARKER), "");
  return false;
}

// The loop of a restore over the manifest's scopes; `done` records each step
// as it is taken.
std::expected<void, IoError> restore_scopes(const support::BeneathDir& root, const support::BeneathDir& source,
                                            const std::string& quarantine, const RestorePlan& plan,
                                            std::vector<ScopeProgress>& done) {
  const TreeCopyFilter listed = [&](std::string_view relative) { return plan.files.contains(std::string(relative)); };
  const std::vector<std::string>& scopes = plan.manifest.scopes;
  for (const std::string& scope : scopes) {
    ScopeProgress& step = done.emplace_back(ScopeProgress{scope});
    auto live = root.status(scope);
    if (!live) return std::unexpected(io_error_from(live.error()));
    if (live->has_value()) {
      const std::string moved = quarantine + "/" + scope;
      auto taken = root.status(moved);
      if (!taken) return std::unexpected(io_error_from(taken.error()));
      if (taken->has_value()) {
        return std::unexpected(snapshot_error(IoErrorKind::already_exists, "recovery quarantine exists"));
      }
      if (auto made = root.make_folders(parent_of(moved)); !made) return std::unexpected(io_error_from(made.error()));
      if (auto renamed = root.rename(scope, moved); !renamed) return std::unexpected(io_error_from(renamed.error()));
      step.moved = true;
    }
    step.copying = true;
    if (auto copied = copy_scope(source, scope, root, listed); !copied) return copied;
  }
  return {};
}

}  // namespace

std::expected<StoredSnapshot, IoError> create_project_snapshot(const support::BeneathDir& project,
                                                               std::string_view snapshot_id,
                                                               const std::vector<std::string>& scopes,
                                                               const std::optional<std::string>& project_identity) {
  if (auto valid = validate_identifier(snapshot_id); !valid) return std::unexpected(valid.error());
  if (scopes.empty()) return std::unexpected(snapshot_error(IoErrorKind::invalid_input, "snapshot needs at least one scope"));
  for (const std::string& scope : scopes) {
    if (auto valid = validate_snapshot_scope(scope); !valid) return std::unexpected(valid.error());
  }
  const support::BeneathDir* root = &project;
  const std::string relative = snapshot_folder_relative(snapshot_id);
  auto existing = root->status(relative);
  if (!existing) return std::unexpected(io_error_from(existing.error()));
  if (existing->has_value()) {
    return std::unexpected(snapshot_error(IoErrorKind::already_exists, "snapshot already exists"));
  }
  if (auto parent = root->make_folders(".qor/snapshots"); !parent) return std::unexpected(io_error_from(parent.error()));
  // Made here exclusively, so everything below it is this copy's own: the
  // files are created under their final names, with no temporary sibling.
  auto folder = root->make_new_folder(relative);
  if (!folder) {
    if (folder.error().error_number == EEXIST) {
      return std::unexpected(snapshot_error(IoErrorKind::already_exists, "snapshot already exists"));
    }
    return std::unexpected(io_error_from(folder.error()));
  }
  auto stored = fill_snapshot(*root, *folder, snapshot_id, scopes, project_identity);
  if (!stored) (void)root->remove_tree(relative);
  return stored;
}

std::uint64_t system_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::expected<std::optional<std::string>, IoError> supersede_recovery_quarantine(const support::BeneathDir& root,
                                                                                 std::string_view snapshot_id,
                                                                                 std::uint64_t ms) {
  const std::string quarantine = quarantine_of(snapshot_id);
  auto existing = root.status(quarantine);
  if (!existing) return std::unexpected(io_error_from(existing.error()));
  if (!existing->has_value()) return std::nullopt;
  // rename(2) would replace a file or an empty folder of that name: take a
  // free one, so no earlier copy is lost.
  for (std::uint64_t at = ms;; ++at) {
    std::string aside = std::string(snapshot_id) + ".superseded-" + std::to_string(at);
    auto taken = root.status(".qor/recovery/" + aside);
    if (!taken) return std::unexpected(io_error_from(taken.error()));
    if (taken->has_value()) continue;
    if (auto renamed = root.rename(quarantine, ".qor/recovery/" + aside); !renamed) {
      return std::unexpected(io_error_from(renamed.error()));
    }
    return aside;
  }
}

std::expected<void, IoError> restore_project_snapshot(const support::BeneathDir& project, const SnapshotRef& snapshot,
                                                      const RestoreSurroundings& surroundings) {
  auto plan = check_snapshot(project, snapshot);
  if (!plan) return std::unexpected(plan.error());
  const support::BeneathDir* root = &project;
  const fs::path& project_root = project.path();
  // A restore that ran out of room half way would leave the project neither
  // as it was nor as the snapshot: refuse it while nothing is touched. The
  // room a file's copy takes is its size or its blocks, whichever is more,
  // and each file and folder takes an inode.
  const auto no_room = [](const std::string& why) {
    return std::unexpected(IoError{IoErrorKind::other, ENOSPC, "not enough disk space to restore the snapshot: " + why});
  };
  if (auto room = platform::check_disk_room(project_root, plan->copy_bytes, surroundings.disk_space); !room) {
    return no_room(room.error());
  }
  const auto inodes = surroundings.free_inodes(project_root);
  if (!inodes) return no_room("the free files of the disk cannot be read");
  if (*inodes < plan->new_entries) {
    return no_room(std::to_string(plan->new_entries) + " files and folders do not fit in the " +
                   std::to_string(*inodes) + " free on the disk");
  }
  auto source = root->open_folder(snapshot_folder_relative(snapshot.snapshot_id));
  if (!source) return std::unexpected(io_error_from(source.error()));
  if (auto aside = supersede_recovery_quarantine(*root, snapshot.snapshot_id, surroundings.now_millis()); !aside) {
    return std::unexpected(aside.error());
  }
  const std::string quarantine = quarantine_of(snapshot.snapshot_id);
  std::vector<ScopeProgress> done;
  auto restored = restore_scopes(*root, *source, quarantine, *plan, done);
  if (!restored) (void)put_scopes_back(*root, quarantine, done);
  return restored;
}

std::vector<std::string> prune_project_snapshots(const support::BeneathDir& project, std::string_view keep,
                                                 const RecursiveRemoval& remove) {
  if (!validate_identifier(keep)) return {"snapshot id " + std::string(keep) + " is invalid; nothing pruned"};
  const auto unreadable = [](const support::BeneathError& error) -> std::vector<std::string> {
    if (error.error_number == ENOENT) return {};
    return {"snapshot directory unreadable: " + os_error_text(error.error_number)};
  };
  auto folder = project.open_folder(".qor/snapshots");
  if (!folder) return unreadable(folder.error());
  auto entries = folder->list();
  if (!entries) return unreadable(entries.error());
  std::vector<std::string> lines;
  for (const support::BeneathEntry& entry : *entries) {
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
    auto status = folder->status(name);
    if (!status || !status->has_value()) {
      lines.push_back("snapshot entry " + name + " could not be inspected; left in place");
      continue;
    }
    if (!S_ISDIR((*status)->st_mode)) {
      lines.push_back("snapshot entry " + name + " is not a plain directory; left in place");
      continue;
    }
    if (auto removed = remove_directory_tree(*folder, name, remove); !removed) {
      lines.push_back("snapshot " + name + " could not be pruned: " + removed.error().message);
    } else {
      lines.push_back("snapshot " + name + " pruned");
    }
  }
  return lines;
}

namespace {

std::expected<void, IoError> walk_snapshot_files(const support::BeneathDir& folder, const std::string& prefix,
                                                 SnapshotWalk& walk) {
  auto listed = folder.list();
  if (!listed) return std::unexpected(io_error_from(listed.error()));
  for (const support::BeneathEntry& entry : *listed) {
    const std::string relative = prefix + entry.name;
    if (entry.type == support::BeneathEntryType::folder) {
      auto below = folder.open_folder(entry.name);
      if (!below) return std::unexpected(io_error_from(below.error()));
      ++walk.folders;
      if (auto walked = walk_snapshot_files(*below, relative + "/", walk); !walked) return walked;
      continue;
    }
    if (entry.type != support::BeneathEntryType::regular) continue;
    const bool unlisted = entry.name == "manifest.json";
    // The snapshot's own manifest, at the top, is no file of the project.
    if (unlisted && (prefix.empty() || walk.unlisted == nullptr)) continue;
    auto st = folder.entry_status(entry.name);
    if (!st) return std::unexpected(io_error_from_errno("examine", folder.path() / entry.name, st.error().error_number));
    if (!S_ISREG(st->st_mode)) continue;
    SnapshotFile file{relative,
                      SnapshotManifestEntry{support::to_utf8_lossy(relative), static_cast<std::uint64_t>(st->st_size)},
                      static_cast<std::uint64_t>(st->st_blocks) * 512};
    (unlisted ? *walk.unlisted : walk.files).push_back(std::move(file));
  }
  return {};
}

}  // namespace

std::expected<void, IoError> list_snapshot_files(const support::BeneathDir& base, std::vector<SnapshotFile>& files) {
  SnapshotWalk walk{files};
  return walk_snapshot_files(base, "", walk);
}

std::expected<void, IoError> validate_snapshot_entry_path(std::string_view path) {
  bool valid = !path.empty() && path.front() != '/';
  for (std::size_t start = 0; valid && start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view name = path.substr(start, slash - start);
    valid = !name.empty() && name != "." && name != "..";
    start = slash + 1;
  }
  if (!valid) return std::unexpected(snapshot_error(IoErrorKind::invalid_input, "invalid snapshot scope"));
  return {};
}

}  // namespace qor::orchestrator
