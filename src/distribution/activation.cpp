/*
 * Moves an installation between releases by rewriting small state records, with the payload files
 * checked before a record is switched to them. The active and previous records each name two
 * stored manifests, one for the host and one for the wyk component, and the pending record names a
 * single staged one. Activation changes just the wyk half, rollback exchanges the two whole
 * records, and cleanup works out from all three records which payload folders are still needed.
 * Functions that change a record take the operation lock first and, except for the request, the
 * running lock second; the cleanup, the rollback check and the snapshot take neither.
 */
#include "distribution/activation.h"

#include <vector>

#include "distribution/file_io.h"
#include "distribution/installed.h"
#include "distribution/paths.h"
#include "distribution/stored.h"
#include "distribution/verify.h"

namespace qor::dist {
namespace {

namespace fs = std::filesystem;

// The schema version counts too, so two records naming the same manifests under different versions
// are different installations.
bool same_identity(const Active& a, const Active& b) {
  return a.schema_version == b.schema_version && a.host_manifest == b.host_manifest &&
         a.wyk_manifest == b.wyk_manifest;
}

// Exact text match with no ordering or ranges: "7" does not match "7.0", and an empty list matches
// nothing.
bool contains(const std::vector<std::string>& list, const std::string& text) {
  for (const std::string& s : list) {
    if (s == text) return true;
  }
  return false;
}

// Each manifest describes a whole release, so host.wyk is the wyk part of the host's release and
// not necessarily the one in use. After activating a wyk update the two members come from
// different releases; both ids may also name the same manifest.
struct Pair {
  Manifest host;
  Manifest wyk;
};

Result<Pair> load_pair(const InstallLayout& layout, const Active& active) {
  auto host = load_stored_manifest(layout, active.host_manifest);
  if (!host) return std::unexpected(host.error());
  auto wyk = load_stored_manifest(layout, active.wyk_manifest);
  if (!wyk) return std::unexpected(wyk.error());
  return Pair{std::move(*host), std::move(*wyk)};
}

// Removes `path` with everything below it once it is known to hold no link.
// The removal itself runs below the opened root and never descends through
// a link, so one planted after the check is removed as a name.
Result<void> delete_owned_tree(const InstallLayout& layout, const fs::path& path) {
  // Success on a missing path matters to the cleanup, which meets the manifests of already deleted
  // payloads again on each run.
  if (entry_kind_below(*layout.tree, path) == EntryKind::missing) return {};
  if (auto owned = check_owned_tree(*layout.tree, path); !owned) return owned;
  return remove_tree_below(*layout.tree, path);
}

}  // namespace

// Needs the operation lock alone, so a request can be recorded while the running lock is held
// elsewhere. Repeating it is harmless, since it sets the same flag again.
Result<void> request_activation(const InstallLayout& layout) {
  auto lock = lock_file(layout, kOperationLock);
  if (!lock) return std::unexpected(lock.error());
  auto pending = read_pending(layout);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending || (*pending)->state == "interrupted") return std::unexpected(Error("update_not_staged"));
  Pending next = **pending;
  next.requested = true;
  return write_pending(layout, next);
}

Result<void> activate_pending(const InstallLayout& layout) {
  auto operation = lock_file(layout, kOperationLock);
  if (!operation) return std::unexpected(operation.error());
  auto running = lock_file(layout, kRunningLock);
  if (!running) return std::unexpected(running.error());
  auto active = read_active_installation(layout);
  if (!active) return std::unexpected(active.error());
  auto pending = read_pending(layout);
  if (!pending) return std::unexpected(pending.error());
  if (!*pending) return std::unexpected(Error("update_not_staged"));
  // A request alone is not enough: the state must still be "staged" at this moment, whatever it
  // was when the flag was set.
  if (!(*pending)->requested || (*pending)->state != "staged") {
    return std::unexpected(Error("activation_requires_choice"));
  }
  auto staged = load_stored_manifest(layout, (*pending)->manifest);
  if (!staged) return std::unexpected(staged.error());
  // The staged wyk will run with the host already active, because activation leaves host_manifest
  // alone; so that host is checked, not the one in the staged release.
  if (auto compatible = check_host_compatibility(*staged, active->host); !compatible) return compatible;
  auto folder = wyk_payload_dir(layout, *staged);
  if (!folder) return std::unexpected(folder.error());
  // Last check before the first write, so damaged files leave both the active and the pending
  // record as they were.
  if (auto checked = check_installed_files(*layout.tree, *folder, staged->wyk.files); !checked) return checked;

  // Starts from a copy to carry over the schema version and host. With host r1 and wyk r1 active
  // and r2 pending, the result is host r1 and wyk r2.
  Active next = active->state;
  next.wyk_manifest = (*pending)->manifest;
  // Keeps a repeated activation from losing the rollback target. If an earlier run wrote the
  // active record but could not remove the pending one, next equals the active state here, and
  // writing it would make previous and active the same.
  if (!same_identity(next, active->state)) {
    if (auto w = write_active(layout, kPreviousFile, active->state); !w) return w;
  }
  if (auto w = write_active(layout, kActiveFile, next); !w) return w;
  auto pending_path = join_release_path(*layout.tree, layout.root, kPendingFile);
  if (!pending_path) return std::unexpected(pending_path.error());
  // Removed only after the active record is written, so a failure up to here leaves the request in
  // place for another try.
  if (auto removed = remove_below(*layout.tree, *pending_path); !removed) return removed;
  (void)cleanup_unreferenced_payloads(layout);
  return {};
}

// Changes nothing and takes no lock; rollback_to_previous calls it under both locks, take_snapshot
// without them. The cheap record comparisons come before the manifests are loaded, and the file
// checks come last.
Result<Active> check_rollback(const InstallLayout& layout, std::string_view application, const Manifest& wyk) {
  auto previous = read_state_document(layout, kPreviousFile);
  if (!previous) return std::unexpected(previous.error());
  auto active = read_active(layout);
  if (!active) return std::unexpected(active.error());
  if (same_identity(*previous, *active)) return std::unexpected(Error("no_retained_version"));
  if (previous->schema_version != kSchemaVersion) return std::unexpected(Error("unsupported_installed_layout"));
  auto pair = load_pair(layout, *previous);
  if (!pair) return std::unexpected(pair.error());
  if (auto compatible = check_host_compatibility(pair->wyk, pair->host); !compatible) {
    return std::unexpected(compatible.error());
  }
  // The older wyk must be able to read what the current one has written. If the active wyk writes
  // "7" and the previous one reads only "6", contains returns false and the rollback is refused.
  // The previous host must also carry the same application text.
  if (!contains(pair->wyk.compatibility.bdl_read, wyk.compatibility.bdl_write) ||
      pair->host.compatibility.application != application) {
    return std::unexpected(Error("rollback_requires_data_repair"));
  }
  auto host_dir = host_payload_dir(layout, pair->host);
  if (!host_dir) return std::unexpected(host_dir.error());
  if (auto c = check_installed_files(*layout.tree, *host_dir, pair->host.host.files); !c) return std::unexpected(c.error());
  auto wyk_dir = wyk_payload_dir(layout, pair->wyk);
  if (!wyk_dir) return std::unexpected(wyk_dir.error());
  if (auto c = check_installed_files(*layout.tree, *wyk_dir, pair->wyk.wyk.files); !c) return std::unexpected(c.error());
  return *previous;
}

Result<void> rollback_to_previous(const InstallLayout& layout) {
  auto operation = lock_file(layout, kOperationLock);
  if (!operation) return std::unexpected(operation.error());
  auto running = lock_file(layout, kRunningLock);
  if (!running) return std::unexpected(running.error());
  auto active = read_active_installation(layout);
  if (!active) return std::unexpected(active.error());
  auto previous = check_rollback(layout, active->host.compatibility.application, active->wyk);
  if (!previous) return std::unexpected(previous.error());
  auto previous_host = load_stored_manifest(layout, previous->host_manifest);
  if (!previous_host) return std::unexpected(previous_host.error());
  // Done before the records change, so a failure here leaves the active record still naming the
  // current release.
  if (auto alias = ensure_runtime_alias(layout, *previous_host); !alias) return alias;
  if (auto w = write_active(layout, kActiveFile, *previous); !w) return w;
  // active->state was read before the overwrite and still holds the former record, which makes the
  // exchange reversible.
  return write_active(layout, kPreviousFile, active->state);
}

// Takes no lock itself; activate_pending calls it with both held and after the records have
// changed, so it sees the new state. Everything to keep is collected before the first deletion.
Result<void> cleanup_unreferenced_payloads(const InstallLayout& layout) {
  std::vector<Manifest> retained;
  auto active = read_active_installation(layout);
  if (!active) return std::unexpected(active.error());
  retained.push_back(std::move(active->host));
  retained.push_back(std::move(active->wyk));
  // A fresh install has no previous record, so a failed read adds nothing. A record that reads but
  // whose manifests do not load ends the cleanup before any deletion.
  if (auto previous = read_state_document(layout, kPreviousFile)) {
    auto previous_pair = load_pair(layout, *previous);
    if (!previous_pair) return std::unexpected(previous_pair.error());
    retained.push_back(std::move(previous_pair->host));
    retained.push_back(std::move(previous_pair->wyk));
  }
  auto pending = read_pending(layout);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) {
    auto staged = load_stored_manifest(layout, (*pending)->manifest);
    if (!staged) return std::unexpected(staged.error());
    retained.push_back(std::move(*staged));
  }

  auto manifests = join_release_path(*layout.tree, layout.root, "manifests");
  if (!manifests) return std::unexpected(manifests.error());
  auto manifests_name = below(*layout.tree, *manifests);
  if (!manifests_name) return std::unexpected(manifests_name.error());
  auto folder = layout.tree->open_folder(*manifests_name);
  if (!folder) return std::unexpected(beneath_error_text(folder.error(), *manifests));
  auto entries = folder->list();
  if (!entries) return std::unexpected(beneath_error_text(entries.error(), *manifests));
  for (const support::BeneathEntry& entry : *entries) {
    const std::string& name = entry.name;
    if (name.size() < 5 || !name.ends_with(".json")) continue;
    // The file name without its five-character ending is the manifest id: "abc.json" has 8
    // characters, so the first 3 give "abc".
    auto m = load_stored_manifest(layout, std::string_view(name).substr(0, name.size() - 5));
    if (!m) continue;
    // Compared by digest, not by release, because releases can share a pack: an old release whose
    // host pack equals a retained one keeps that folder while its wyk folder may still go. A
    // retained manifest protects all three of its parts, even those not active.
    bool host_stays = false, wyk_stays = false, runtime_stays = false;
    for (const Manifest& r : retained) {
      host_stays = host_stays || r.host.pack.sha256 == m->host.pack.sha256;
      wyk_stays = wyk_stays || r.wyk.pack.sha256 == m->wyk.pack.sha256;
      runtime_stays = runtime_stays || r.runtime.archive.sha256 == m->runtime.archive.sha256;
    }
    if (!host_stays) {
      auto dir = host_payload_dir(layout, *m);
      if (!dir) return std::unexpected(dir.error());
      if (auto d = delete_owned_tree(layout, *dir); !d) return d;
    }
    if (!wyk_stays) {
      auto dir = wyk_payload_dir(layout, *m);
      if (!dir) return std::unexpected(dir.error());
      if (auto d = delete_owned_tree(layout, *dir); !d) return d;
    }
    if (!runtime_stays) {
      auto dir = runtime_dir(layout, *m);
      if (!dir) return std::unexpected(dir.error());
      if (auto d = delete_owned_tree(layout, *dir); !d) return d;
    }
  }
  return {};
}

Result<void> remove_installation(const InstallLayout& layout) {
  auto operation = lock_file(layout, kOperationLock);
  if (!operation) return std::unexpected(operation.error());
  auto running = lock_file(layout, kRunningLock);
  if (!running) return std::unexpected(running.error());
  // The state files go after these trees, so a refused tree leaves the active record in place.
  // "payloads" comes first, so an error there stops the removal before the manifests are touched.
  for (std::string_view folder : {"payloads", "runtime", "manifests", "cache"}) {
    auto path = join_release_path(*layout.tree, layout.root, folder);
    if (!path) return std::unexpected(path.error());
    if (auto d = delete_owned_tree(layout, *path); !d) return d;
  }
  for (std::string_view file : {kActiveFile, kPendingFile, kPreviousFile}) {
    auto path = join_release_path(*layout.tree, layout.root, file);
    if (!path) return std::unexpected(path.error());
    if (auto removed = remove_below(*layout.tree, *path); !removed) return removed;
  }
  return {};
}

// Reads without locks, so the records may change between the reads. The pending fields keep their
// defaults when nothing is staged.
Result<Snapshot> take_snapshot(const InstallLayout& layout) {
  auto active = read_active_installation(layout);
  if (!active) return std::unexpected(active.error());
  if (auto compatible = check_host_compatibility(active->wyk, active->host); !compatible) {
    return std::unexpected(compatible.error());
  }
  auto pending = read_pending(layout);
  if (!pending) return std::unexpected(pending.error());
  Snapshot s;
  s.host_version = active->host.host.version;
  s.wyk_version = active->wyk.wyk.version;
  s.runtime_version = active->host.runtime.version;
  if (*pending) {
    auto staged = load_stored_manifest(layout, (*pending)->manifest);
    if (!staged) return std::unexpected(staged.error());
    s.pending = (*pending)->state;
    s.target_wyk_version = staged->wyk.version;
    s.pending_manifest_id = (*pending)->manifest;
  }
  // Runs the full check, installed files included, and reduces each refusal to false; the reason
  // is dropped.
  s.rollback_available = check_rollback(layout, active->host.compatibility.application, active->wyk).has_value();
  return s;
}

}  // namespace qor::dist
