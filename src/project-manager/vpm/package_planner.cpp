#include "project-manager/vpm/package_planner.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <set>
#include <unordered_map>

#include "project-manager/roots.h"
#include "project-manager/vpm/install_records.h"
#include "project-manager/vpm/package_install.h"
#include "support/semver_range.h"
#include "support/fs/beneath_root.h"

namespace qor::pm::vpm {
namespace {

using support::json::Value;
namespace semver = support::semver;
using DependencyList = std::vector<std::pair<std::string, std::string>>;

// Every version of the collection by package id: repositories in collection
// order, then local packages.
using CandidateIndex = std::unordered_map<std::string_view, std::vector<FoundVersion>>;

CandidateIndex index_candidates(const PackageCollection& collection) {
  CandidateIndex out;
  for (const RepoSource& repo : collection.repos) {
    for (const ListedPackage& package : repo.packages()) {
      for (const PackageVersion& v : package.versions) out[v.package_id].push_back({&v, &repo, nullptr});
    }
  }
  for (const LocalPackage& local : collection.locals) {
    out[local.package.package_id].push_back({&local.package, nullptr, &local});
  }
  return out;
}

const std::vector<FoundVersion>& candidates_of(const CandidateIndex& index, std::string_view id) {
  static const std::vector<FoundVersion> kNone;
  const auto it = index.find(id);
  return it == index.end() ? kNone : it->second;
}

// The newest candidate `pick` admits; the first of equal versions wins.
template <typename Pick>
std::optional<FoundVersion> newest(const std::vector<FoundVersion>& candidates, Pick pick) {
  std::optional<FoundVersion> best;
  for (const FoundVersion& c : candidates) {
    if (!pick(*c.version)) continue;
    if (!best || semver::compare_precedence(c.version->version, best->version->version) > 0) best = c;
  }
  return best;
}

DependencyList vpm_dependencies(const PackageVersion& v) {
  DependencyList out;
  const auto deps = v.manifest.find("vpmDependencies");
  if (deps == v.manifest.end() || !deps->is_object()) return out;
  for (const auto& [id, range] : deps->items()) {
    if (range.is_string()) out.emplace_back(id, range.get<std::string>());
  }
  return out;
}

PackageInstall install_of(const FoundVersion& found) {
  PackageInstall out;
  out.package = *found.version;
  if (found.local != nullptr) {
    out.source = "local";
    out.local_stored = found.local->stored;
    out.local_folder = found.local->users_folder;
    out.local_ours = found.local->ours;
    out.local_tree = found.local->tree;
  } else if (found.repo != nullptr) {
    out.source = found.repo->id ? *found.repo->id : found.repo->url ? *found.repo->url : found.repo->name.value_or("");
  }
  return out;
}

bool same_version(std::string_view a, std::string_view b) {
  const auto va = semver::parse_version(a);
  const auto vb = semver::parse_version(b);
  return va && vb ? semver::compare(*va, *vb) == 0 : a == b;
}

bool installed_at(const VpmProject& project, std::string_view id, std::string_view version) {
  const InstalledPackage* installed = find_installed(project, id);
  return installed != nullptr && same_version(installed->package.version_text, version);
}

// Whether the local package `found` was built anew under the version the
// project has installed since the installer put it there: the folder it is
// registered with is compared with the install record of the project's copy
// (install_records.h), never with the copy, which the user may have
// changed: first its stamp with the one the copy was made from, and when
// that differs its content with the content the copy was made with. Only a
// copy no record speaks for (installed by someone else, put back from a
// snapshot, or recorded by an older build) is compared with the folder,
// editor-written .meta files aside, and installed when they differ; the
// installer then keeps a copy that is not its own rather than deleting it.
// What cannot be compared counts as changed, so the install puts the
// package there again (and reports what stops it).
bool local_build_changed(const VpmProject& project, std::string_view id, const FoundVersion& found) {
  if (found.local == nullptr) return false;
  const InstalledPackage* installed = find_installed(project, id);
  if (installed == nullptr || project.tree == nullptr) return false;
  const auto rel = support::relative_below(project.root, installed->folder);
  if (!rel || rel->empty()) return true;
  auto copy = project.tree->open_folder(*rel);
  if (!copy) return true;
  const LocalPackage& local = *found.local;
  std::optional<support::BeneathDir> opened;
  const support::BeneathDir* from = local.tree.get();
  if (from == nullptr) {
    auto reopened = local.ours ? local.ours->open()
                    : local.users_folder
                        ? support::BeneathDir::open_root(root_named_by_vpm_settings(*local.users_folder))
                        : std::expected<support::BeneathDir, support::BeneathError>(
                              std::unexpected(support::BeneathError{ENOENT, "no folder"}));
    if (!reopened) return true;
    opened = std::move(*reopened);
    from = &*opened;
  }
  if (const auto record = read_install_record(*project.tree, id);
      record && same_version(record->version, installed->package.version_text) && record_is_of(*record, *copy)) {
    const auto stamp = tree_stamp(*from, false);
    if (stamp && *stamp == record->source_stamp) return false;
    // The folder was touched since: installed again only when what it holds
    // is not what was installed, whatever the project's copy holds now (a
    // change there is the user's, never a reason to install).
    if (!record->content_digest.empty()) {
      const auto content = package_content_digest(*from);
      return !content || *content != record->content_digest;
    }
  }
  // No record speaks for the copy (or one of an older build, which knows
  // no content): a build that gives the copy's content again is still no
  // reason to install.
  const auto same = holds_local_copy(*from, *copy);
  return !same || !*same;
}

// The manifest's lock as an editable list with a lookup by id.
class LockTable {
 public:
  explicit LockTable(const std::vector<LockedPackage>& locked) : entries_(locked) {}
  LockedPackage* find(std::string_view id) {
    for (LockedPackage& p : entries_) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }
  void set(LockedPackage package) {
    if (LockedPackage* p = find(package.id)) {
      *p = std::move(package);
    } else {
      entries_.push_back(std::move(package));
    }
  }
  void erase(std::string_view id) {
    std::erase_if(entries_, [&](const LockedPackage& p) { return p.id == id; });
  }
  std::vector<LockedPackage>& entries() { return entries_; }

 private:
  std::vector<LockedPackage> entries_;  // manifest order, new entries appended
};

void set_dependency(DependencyList& deps, const std::string& id, const std::string& version) {
  for (auto& [k, v] : deps) {
    if (k == id) {
      v = version;
      return;
    }
  }
  deps.emplace_back(id, version);
}

// Locked packages that no path from the top-level dependencies reaches.
std::vector<std::string> unreached(const DependencyList& deps, LockTable& lock) {
  std::set<std::string> reached;
  std::deque<std::string> queue;
  for (const auto& [id, v] : deps) {
    if (reached.insert(id).second) queue.push_back(id);
  }
  while (!queue.empty()) {
    const std::string id = queue.front();
    queue.pop_front();
    if (const LockedPackage* p = lock.find(id)) {
      for (const auto& [dep, range] : p->dependencies) {
        if (reached.insert(dep).second) queue.push_back(dep);
      }
    }
  }
  std::vector<std::string> out;
  for (const LockedPackage& p : lock.entries()) {
    if (!reached.contains(p.id)) out.push_back(p.id);
  }
  return out;
}

std::vector<std::string> path_list(const Value& manifest, const char* key) {
  std::vector<std::string> out;
  const auto it = manifest.find(key);
  if (it == manifest.end()) return out;
  if (it->is_array()) {
    for (const Value& v : *it) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  } else if (it->is_object()) {
    for (const auto& [k, v] : it->items()) out.push_back(k);
  }
  return out;
}

// The project-relative form of a legacy path that exists as a folder or a
// file, is relative, stays inside the project and passes through no link.
std::optional<std::string> legacy_path(const support::BeneathDir* project, std::string_view text, bool folder) {
  if (text.empty() || text.front() == '/' || text.front() == '\\') return std::nullopt;
  if (text.size() >= 2 && text[1] == ':') return std::nullopt;
  std::vector<std::string> parts;
  while (!text.empty()) {
    const std::size_t cut = text.find_first_of("/\\");
    const std::string_view part = text.substr(0, cut);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
  if (parts.empty()) return std::nullopt;
  // Below the project no name is followed as a link.
  if (project == nullptr) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out += (i > 0 ? "/" : "") + parts[i];
    const auto st = project->status(out);
    if (!st || !*st || S_ISLNK((*st)->st_mode)) return std::nullopt;
    const bool last = i + 1 == parts.size();
    if (!last && !S_ISDIR((*st)->st_mode)) return std::nullopt;
    if (last && (folder ? !S_ISDIR((*st)->st_mode) : !S_ISREG((*st)->st_mode))) return std::nullopt;
  }
  return out;
}

// Removes ("Unused") the locked packages `deps` no longer reach and stores
// the resulting manifest in `out`.
void finish_plan(PendingChanges& out, const VpmProject& project, DependencyList deps, LockTable& lock) {
  for (const std::string& id : unreached(deps, lock)) {
    out.changes.try_emplace(id, RemovalReason::unused);
    lock.erase(id);
  }
  out.manifest.dependencies = std::move(deps);
  out.manifest.locked = std::move(lock.entries());
  out.manifest.raw = project.manifest.raw;
}

void add_unique(std::vector<std::string>& list, std::string text) {
  if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
}

}  // namespace

bool valid_package_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<FoundVersion> find_requested_package(const PackageCollection& collection, const std::string& id,
                                                   const std::optional<semver::Version>& version) {
  const CandidateIndex index = index_candidates(collection);
  const auto& candidates = candidates_of(index, id);
  if (version) {
    for (const FoundVersion& c : candidates) {
      if (semver::compare(c.version->version, *version) == 0) return c;
    }
    return std::nullopt;
  }
  return newest(candidates, [](const PackageVersion& v) { return !v.yanked && v.version.pre.empty(); });
}

std::expected<PendingChanges, std::string> plan_add_packages(const VpmProject& project,
                                                             const PackageCollection& collection,
                                                             const std::vector<FoundVersion>& found) {
  const CandidateIndex index = index_candidates(collection);
  PendingChanges out;
  DependencyList deps = project.manifest.dependencies;
  LockTable lock(project.manifest.locked);
  std::map<std::string, FoundVersion> chosen;  // packages locked by this plan
  std::set<std::string> requested;
  std::deque<std::string> queue;

  auto lock_version = [&](const FoundVersion& f) {
    const std::string& id = f.version->package_id;
    lock.set({id, f.version->version_text, vpm_dependencies(*f.version)});
    chosen[id] = f;
    queue.push_back(id);
  };
  for (const FoundVersion& f : found) {
    requested.insert(f.version->package_id);
    set_dependency(deps, f.version->package_id, f.version->version_text);
    lock_version(f);
  }
  while (!queue.empty()) {
    const std::string id = queue.front();
    queue.pop_front();
    for (const auto& [dep, range_text] : vpm_dependencies(*chosen.at(id).version)) {
      const auto range = semver::parse_range(range_text);
      if (!range) return std::unexpected(id + " has an invalid range \"" + range_text + "\" for " + dep);
      // A requested version, or one this plan already chose, stays; the
      // conflict check below reports a range it breaks.
      if (requested.contains(dep) || chosen.contains(dep)) continue;
      if (const LockedPackage* current = lock.find(dep)) {
        const auto v = semver::parse_version(current->version);
        if (v && semver::range_satisfies(*v, *range)) continue;
      }
      auto best = newest(candidates_of(index, dep), [&](const PackageVersion& v) {
        return !v.yanked && semver::range_satisfies(v.version, *range);
      });
      if (!best) {
        return std::unexpected("no version of " + dep + " satisfies \"" + range_text + "\" (needed by " + id + ")");
      }
      lock_version(*best);
    }
  }

  for (const LockedPackage& p : lock.entries()) {
    for (const auto& [dep, range_text] : p.dependencies) {
      const LockedPackage* target = lock.find(dep);
      if (target == nullptr) continue;
      if (!semver::range_satisfies(target->version, range_text)) out.conflicts[dep].push_back(p.id);
    }
  }

  for (const auto& [id, f] : chosen) {
    const LockedPackage* before = nullptr;
    for (const LockedPackage& p : project.manifest.locked) {
      if (p.id == id) before = &p;
    }
    const bool lock_unchanged = before != nullptr && same_version(before->version, f.version->version_text);
    if (lock_unchanged && installed_at(project, id, f.version->version_text) && !local_build_changed(project, id, f))
      continue;
    out.changes[id] = install_of(f);
  }

  // Legacy packages, folders and files of the packages being installed.
  for (const auto& [id, change] : std::map<std::string, PackageChange>(out.changes)) {
    const PackageVersion& v = *std::get<PackageInstall>(change).package;
    for (const std::string& legacy : path_list(v.manifest, "legacyPackages")) {
      if (chosen.contains(legacy)) continue;
      if (find_installed(project, legacy) == nullptr && lock.find(legacy) == nullptr) continue;
      out.changes[legacy] = RemovalReason::legacy;
      lock.erase(legacy);
      std::erase_if(deps, [&](const auto& d) { return d.first == legacy; });
    }
    for (const std::string& p : path_list(v.manifest, "legacyFolders")) {
      if (auto rel = legacy_path(project.tree.get(), p, true)) add_unique(out.legacy_folders, std::move(*rel));
    }
    for (const std::string& p : path_list(v.manifest, "legacyFiles")) {
      if (auto rel = legacy_path(project.tree.get(), p, false)) add_unique(out.legacy_files, std::move(*rel));
    }
  }

  finish_plan(out, project, std::move(deps), lock);
  return out;
}

std::expected<PendingChanges, RemovalFailure> plan_removal(const VpmProject& project,
                                                           const std::vector<std::string>& ids) {
  LockTable lock(project.manifest.locked);
  std::vector<std::string> missing;
  for (const std::string& id : ids) {
    if (lock.find(id) == nullptr && find_installed(project, id) == nullptr) add_unique(missing, id);
  }
  auto joined = [](const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& s : list) out += (out.empty() ? "" : ", ") + s;
    return out;
  };
  if (!missing.empty()) {
    return std::unexpected(RemovalFailure{RemovalFailure::Kind::not_installed, missing,
                                          "the following packages are not installed: " + joined(missing)});
  }
  const std::set<std::string> removed(ids.begin(), ids.end());
  std::vector<std::string> dependents;
  for (const LockedPackage& p : project.manifest.locked) {
    if (removed.contains(p.id)) continue;
    for (const auto& [dep, range] : p.dependencies) {
      if (removed.contains(dep)) add_unique(dependents, p.id);
    }
  }
  for (const InstalledPackage& p : project.installed) {
    if (removed.contains(p.package.package_id)) continue;
    for (const std::string& dep : p.vpm_dependencies) {
      if (removed.contains(dep)) add_unique(dependents, p.package.package_id);
    }
  }
  if (!dependents.empty()) {
    return std::unexpected(RemovalFailure{RemovalFailure::Kind::conflicts, dependents,
                                          "removing packages conflicts with the following packages: " +
                                              joined(dependents)});
  }
  PendingChanges out;
  DependencyList deps = project.manifest.dependencies;
  for (const std::string& id : ids) {
    out.changes[id] = RemovalReason::requested;
    lock.erase(id);
    std::erase_if(deps, [&](const auto& d) { return d.first == id; });
  }
  finish_plan(out, project, std::move(deps), lock);
  return out;
}

bool needs_resolving(const VpmProject& project) {
  for (const LockedPackage& p : project.manifest.locked) {
    if (!installed_at(project, p.id, p.version)) return true;
  }
  return false;
}

Resolution plan_resolution(const VpmProject& project, const PackageCollection& collection) {
  const CandidateIndex index = index_candidates(collection);
  Resolution out;
  out.pending.manifest = project.manifest;
  for (const LockedPackage& p : project.manifest.locked) {
    if (installed_at(project, p.id, p.version)) continue;
    const auto wanted = semver::parse_version(p.version);
    std::optional<FoundVersion> hit;
    if (wanted) {
      for (const FoundVersion& c : candidates_of(index, p.id)) {
        if (semver::compare(c.version->version, *wanted) == 0) {
          hit = c;
          break;
        }
      }
    }
    if (hit) {
      out.pending.changes[p.id] = install_of(*hit);
    } else {
      out.unresolved.push_back(p.id);
    }
  }
  return out;
}

}  // namespace qor::pm::vpm
