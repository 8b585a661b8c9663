#include "project-manager/vpm/package_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cerrno>
#include <cstring>
#include <memory>

#include "project-manager/vpm/install_records.h"
#include "project-manager/vpm/kept_copies.h"
#include "project-manager/vpm/package_planner.h"
#include "support/fs/atomic_file.h"
#include "project-manager/roots.h"
#include "support/fs/beneath_root.h"
#include "support/digest.h"
#include "support/fs/file_copy.h"
#include "support/test_hold.h"
#include "support/text.h"
#include "support/zip_reader.h"
#include "support/fs/foreign_files.h"
#include "support/fs/rename_flags.h"

namespace qor::pm::vpm {
namespace {

using support::json::Value;
namespace transfer = support::transfer;
namespace zip = support::zip;

const std::atomic<bool> kNeverCancelled{false};

std::string system_text(int error_number) { return std::strerror(error_number); }

enum class Kind { missing, folder, link, other };

Kind kind_of(const support::BeneathDir& dir, std::string_view relative) {
  auto st = dir.status(relative);
  if (!st) return st.error().is_link() ? Kind::link : Kind::other;
  if (!*st) return Kind::missing;
  if (S_ISLNK((*st)->st_mode)) return Kind::link;
  return S_ISDIR((*st)->st_mode) ? Kind::folder : Kind::other;
}

// Removes a folder of Packages when it goes out of scope unless released.
class FolderGuard {
 public:
  FolderGuard(const support::BeneathDir& packages, std::string name) : packages_(packages), name_(std::move(name)) {}
  ~FolderGuard() {
    if (!name_.empty()) (void)packages_.remove_tree(name_);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  const std::string& name() const { return name_; }
  // Leaves the folder where it is.
  void release() { name_.clear(); }

 private:
  const support::BeneathDir& packages_;  // outlives the guard
  std::string name_;                     // a folder of Packages; empty: nothing to remove
};

// One install, ready to be written.
struct Prepared {
  std::string id;
  std::string version;  // the version installed, for its record
  std::optional<zip::ZipReader> archive;  // a repository package
  std::optional<support::SettingsText> local_folder;  // a local package of the user's, as the settings name it
  // A local package of ours: its folder, held open by the operation that
  // registered it or reopened now as it was first opened.
  std::shared_ptr<const support::BeneathDir> local_tree;
};

std::optional<std::string> install_text_member(const Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// GETs `url` into the new file `name` of `folder`, checking `sha256` when given.
std::expected<void, std::string> fetch_archive(const VpmHttp& http, const std::string& url,
                                               const support::BeneathDir& folder, const std::string& name,
                                               const std::optional<std::string>& sha256) {
  auto fail = [&](const std::string& text) { return std::unexpected("fetching " + url + ": " + text); };
  const fs::path file = folder.path() / name;
  const auto deadline = transfer::Clock::now() + http.limits.whole;
  auto response = http.client->get(url, {}, kNeverCancelled, deadline);
  if (!response) return fail(response.error());
  transfer::Response& r = **response;
  if (r.status() < 200 || r.status() > 299) {
    return fail(r.status() >= 400 && r.status() <= 599 ? http_status_text(r.status(), r.url())
                                                        : "HTTP status " + std::to_string(r.status()));
  }
  auto out = folder.create_new(name, 0600);
  if (!out) return fail(out.error().message);
  support::Hasher hasher;
  std::string error;
  for (;;) {
    auto chunk = r.next_chunk(kNeverCancelled);
    if (!chunk) {
      error = chunk.error();
      break;
    }
    if (!*chunk) break;
    hasher.update(**chunk);
    if (const int e = support::write_all(out->get(), **chunk); e != 0) {
      error = "writing " + file.string() + ": " + system_text(e);
      break;
    }
  }
  if (const int e = out->close(); e != 0 && error.empty()) error = "writing " + file.string() + ": " + system_text(e);
  if (!error.empty()) return fail(error);
  const std::string digest = hasher.finish_hex();
  if (sha256 && !support::equals_ignore_ascii_case(*sha256, digest)) {
    return fail("SHA-256 " + digest + " does not match zipSHA256 " + *sha256);
  }
  return {};
}

// Copies a package tree into an empty folder through the walk every stamp
// is taken by (install_records.h): folders and regular files, links and
// special files left out. It stamps the tree copied (`source`), the copy
// without its .meta files (`copy`, each entry as made, so a later stamp of
// the copy gives the same), and digests the bytes copied (`content`).
// Sources are read through the descriptor the walk checked to be a regular
// file.
class CopyHooks final : public TreeWalkHooks {
 public:
  explicit CopyHooks(const support::BeneathDir& to) : buffer_(std::make_unique<char[]>(kChunk)) { targets_.push_back(&to); }
  bool opens_files() const override { return true; }
  std::expected<void, std::string> folder(const TreeEntry& entry) override {
    auto made = targets_.back()->make_folders(entry.name);
    if (!made) return std::unexpected("copying " + std::string(entry.relative) + ": " + made.error().message);
    struct stat status {};
    if (::fstat(made->fd(), &status) != 0) return std::unexpected("copying " + std::string(entry.relative) + ": " + system_text(errno));
    copy.entry(entry.relative, status);
    content.folder(entry.relative);
    made_.push_back(std::make_unique<support::BeneathDir>(std::move(*made)));
    targets_.push_back(made_.back().get());
    return {};
  }
  void leave() override {
    targets_.pop_back();
    made_.pop_back();
  }
  std::expected<void, std::string> file(const TreeEntry& entry) override {
    const auto fail = [&](const std::string& text) { return std::unexpected("copying " + std::string(entry.relative) + ": " + text); };
    auto out = targets_.back()->create_new(entry.name, 0644);
    if (!out) return fail(out.error().message);
    content.file(entry.relative, static_cast<std::uint64_t>(entry.status->st_size));
    for (;;) {
      const ssize_t got = ::read(entry.file, buffer_.get(), kChunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return fail(system_text(errno));
      if (got == 0) break;
      content.bytes(buffer_.get(), static_cast<std::size_t>(got));
      if (const int e = support::write_all(out->get(), std::string_view(buffer_.get(), static_cast<std::size_t>(got))); e != 0)
        return fail(system_text(e));
    }
    struct stat out_status {};
    if (::fstat(out->get(), &out_status) != 0) return fail(system_text(errno));
    if (!entry.name.ends_with(".meta")) copy.entry(entry.relative, out_status);
    if (const int e = out->close(); e != 0) return fail(system_text(e));
    return {};
  }

  TreeStamper source;
  TreeStamper copy;
  ContentHasher content;

 private:
  static constexpr std::size_t kChunk = 64 * 1024;
  std::vector<const support::BeneathDir*> targets_;  // the folder being filled last; the first the caller's
  std::vector<std::unique_ptr<support::BeneathDir>> made_;  // the folders below it, open while filled
  std::unique_ptr<char[]> buffer_;
};

// Whether the open files `a` and `b` hold the same bytes.
std::expected<bool, std::string> same_bytes(int a, int b, const fs::path& name) {
  struct stat sa {};
  struct stat sb {};
  if (::fstat(a, &sa) != 0 || ::fstat(b, &sb) != 0) return std::unexpected("reading " + name.string() + ": " + system_text(errno));
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  constexpr std::size_t kChunk = 64 * 1024;
  const auto buffers = std::make_unique<char[]>(2 * kChunk);
  char* const ba = buffers.get();
  char* const bb = ba + kChunk;
  for (;;) {
    const ssize_t na = ::read(a, ba, kChunk);
    if (na < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("reading " + name.string() + ": " + system_text(errno));
    }
    // `b` is read to the same length (a file shorter than its size ends early).
    ssize_t nb = 0;
    while (nb < na) {
      const ssize_t n = ::read(b, bb + nb, static_cast<std::size_t>(na - nb));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected("reading " + name.string() + ": " + system_text(errno));
      if (n == 0) return false;
      nb += n;
    }
    if (na == 0) {
      char extra = 0;
      const ssize_t n = ::read(b, &extra, 1);
      if (n < 0) return std::unexpected("reading " + name.string() + ": " + system_text(errno));
      return n == 0;
    }
    if (std::memcmp(ba, bb, static_cast<std::size_t>(na)) != 0) return false;
  }
}

}  // namespace

std::expected<bool, std::string> holds_local_copy(const support::BeneathDir& from, const support::BeneathDir& copy) {
  auto theirs = from.list();
  if (!theirs) return std::unexpected("reading " + from.path().string() + ": " + theirs.error().message);
  auto ours = copy.list();
  if (!ours) return std::unexpected("reading " + copy.path().string() + ": " + ours.error().message);
  // What a copy takes: folders and regular files.
  std::map<std::string, support::BeneathEntryType> taken;
  for (const support::BeneathEntry& entry : *theirs) {
    if (entry.type == support::BeneathEntryType::folder || entry.type == support::BeneathEntryType::regular)
      taken.emplace(entry.name, entry.type);
  }
  for (const support::BeneathEntry& entry : *ours) {
    const auto it = taken.find(entry.name);
    if (it == taken.end()) {
      // The editor writes a .meta file beside each file of a package that
      // lacks one: that is no change of the package.
      if (entry.type == support::BeneathEntryType::regular && entry.name.ends_with(".meta")) continue;
      return false;
    }
    if (it->second != entry.type) return false;
  }
  for (const auto& [name, type] : taken) {
    if (std::none_of(ours->begin(), ours->end(), [&](const support::BeneathEntry& e) { return e.name == name; }))
      return false;
    if (type == support::BeneathEntryType::folder) {
      auto inner_from = from.open_folder(name);
      if (!inner_from) return std::unexpected("reading " + (from.path() / name).string() + ": " + inner_from.error().message);
      auto inner_copy = copy.open_folder(name);
      if (!inner_copy) return false;
      auto same = holds_local_copy(*inner_from, *inner_copy);
      if (!same || !*same) return same;
      continue;
    }
    auto in = from.open_for_reading(name);
    if (!in) {
      if (in.error().error_number == EINVAL) continue;  // a FIFO or a device swapped in: a copy leaves it out
      return std::unexpected("reading " + (from.path() / name).string() + ": " + system_text(in.error().error_number));
    }
    auto there = copy.open_for_reading(name);
    if (!there) return false;
    auto same = same_bytes(in->get(), there->get(), from.path() / name);
    if (!same || !*same) return same;
  }
  return true;
}

namespace {

// Takes the folder `target` of the project (not a link) out of its place
// for a removal of package `id`: into a kept slot (kept_copies.h), deleted
// there only when `record` shows it is what the installer put there.
std::expected<void, std::string> remove_folder(const support::BeneathDir& root, const std::string& target,
                                               const std::string& id, const std::optional<InstallRecord>& record,
                                               std::vector<KeptCopy>& kept) {
  const Kind kind = kind_of(root, target);
  if (kind == Kind::missing) return {};
  if (kind == Kind::link) return std::unexpected((root.path() / target).string() + " is a link");
  return move_aside(root, target, id, id, "", record, kept, "vpm-removal-moved");
}

// Puts the filled staging folder `staging` of `from` at `id` of Packages:
// swapped with what is there in one rename (the displaced entry then at
// `staging` of `from`), or renamed into place. Right before the rename the
// staging name must still be the real folder that was filled (`filled`, the
// descriptor it was filled through), never a link or another folder put at
// its name meanwhile.
std::expected<void, std::string> swap_into_place(const support::BeneathDir& from, const std::string& staging,
                                                 const support::BeneathDir& filled, const support::BeneathDir& packages,
                                                 const std::string& id) {
  const Kind kind = kind_of(packages, id);
  if (kind == Kind::link) return std::unexpected((packages.path() / id).string() + " is a link");
  struct stat opened {};
  const auto looked = from.status(staging);
  if (!looked) return std::unexpected("installing " + (packages.path() / id).string() + ": " + looked.error().message);
  if (!*looked) return std::unexpected("installing " + (packages.path() / id).string() + ": " + system_text(ENOENT));
  if (::fstat(filled.fd(), &opened) != 0) {
    return std::unexpected("installing " + (packages.path() / id).string() + ": " + system_text(errno));
  }
  const struct stat& named = **looked;
  if (!S_ISDIR(named.st_mode) || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return std::unexpected("installing " + (packages.path() / id).string() + ": " + (from.path() / staging).string() +
                           " is no longer the folder that was filled");
  }
  const int error = kind == Kind::missing ? support::rename_no_replace(from, staging, packages, id)
                                           : support::exchange_names(from, staging, packages, id);
  if (error != 0) return std::unexpected("installing " + (packages.path() / id).string() + ": " + system_text(error));
  return {};
}

// The copy of `id` at `target` of the project (not Packages/<id>, which the
// install itself replaced) goes the same way as a removed one.
std::expected<void, std::string> replace_folder(const support::BeneathDir& root, const std::string& target,
                                                const std::string& id, const std::optional<InstallRecord>& record,
                                                std::vector<KeptCopy>& kept) {
  const Kind kind = kind_of(root, target);
  if (kind == Kind::missing) return {};
  if (kind == Kind::link) return std::unexpected((root.path() / target).string() + " is a link");
  return move_aside(root, target, id, id, "", record, kept);
}

// The last name of a project-relative path.
std::string last_name(const std::string& relative) {
  const std::size_t cut = relative.rfind('/');
  return cut == std::string::npos ? relative : relative.substr(cut + 1);
}

// `folder` as a path relative to the project root, when it lies below it.
std::optional<std::string> below_root(const VpmProject& project, const fs::path& folder) {
  auto rel = support::relative_below(project.root, folder);
  if (!rel || rel->empty()) return std::nullopt;
  return rel;
}

Value dependency_object(const std::vector<std::pair<std::string, std::string>>& list, bool as_version) {
  Value out = Value::object();
  for (const auto& [k, v] : list) {
    if (as_version) {
      out[k] = Value::object();
      out[k]["version"] = v;
    } else {
      out[k] = v;
    }
  }
  return out;
}

}  // namespace

Value manifest_document(const VpmManifest& manifest) {
  Value out = manifest.raw.is_object() ? manifest.raw : Value::object();
  out["dependencies"] = dependency_object(manifest.dependencies, true);
  Value locked = Value::object();
  for (const LockedPackage& p : manifest.locked) {
    Value entry = Value::object();
    entry["version"] = p.version;
    if (!p.dependencies.empty()) entry["dependencies"] = dependency_object(p.dependencies, false);
    locked[p.id] = std::move(entry);
  }
  out["locked"] = std::move(locked);
  return out;
}

namespace {

// apply_pending_changes, naming in `kept` each copy it keeps as it goes.
std::expected<void, std::string> apply_keeping(const VpmProject& project, const PendingChanges& pending,
                                               const VpmHttp& http, std::vector<KeptCopy>& kept) {
  // Every change below is made through the project folder opened once, each
  // name resolved without following links, so a link planted anywhere in
  // Packages (or on the way to a legacy folder) is refused, never followed.
  if (!project.tree) return std::unexpected((project.root / "Packages").string() + " is not a folder");
  const support::BeneathDir* root = project.tree.get();
  if (kind_of(*root, "Packages") != Kind::folder) return std::unexpected((project.root / "Packages").string() + " is not a folder");
  auto packages_dir = root->open_folder("Packages");
  if (!packages_dir) return std::unexpected(packages_dir.error().message);
  const support::BeneathDir& packages = *packages_dir;
  const std::string manifest_name = "vpm-manifest.json";
  if (kind_of(packages, manifest_name) == Kind::link)
    return std::unexpected((packages.path() / manifest_name).string() + " is a link");

  // Every folder a change touches, checked before anything is written.
  for (const auto& [id, change] : pending.changes) {
    if (!valid_package_id(id)) return std::unexpected("\"" + id + "\" is not a valid package id");
    if (kind_of(packages, id) == Kind::link) return std::unexpected((packages.path() / id).string() + " is a link");
    if (const InstalledPackage* installed = find_installed(project, id)) {
      const auto rel = below_root(project, installed->folder);
      if (!rel) return std::unexpected(installed->folder.string() + " is not below " + project.root.string());
      if (kind_of(*root, *rel) == Kind::link) return std::unexpected(installed->folder.string() + " is a link");
    }
  }

  // Copies an earlier change kept and a kill kept it from naming are
  // settled and named first.
  settle_unnamed(*root, kept);

  // Archives wait inside the project, so the sweep of a killed change
  // (change_hold.h) finds them with the rest of its leftovers.
  auto downloads_made = packages.make_unique_folder(".qor-archives-");
  if (!downloads_made) return std::unexpected(downloads_made.error().message);
  FolderGuard downloads_guard(packages, downloads_made->name);
  const support::BeneathDir* downloads = &downloads_made->folder;
  std::vector<Prepared> prepared;
  for (const auto& [id, change] : pending.changes) {
    const auto* install = std::get_if<PackageInstall>(&change);
    if (install == nullptr) continue;
    Prepared p;
    p.id = id;
    if (install->package) p.version = install->package->version_text;
    if (install->local_tree) {
      p.local_tree = install->local_tree;
    } else if (install->local_ours) {
      // Below its root no name is followed as a link: a folder swapped for
      // one since it was registered is refused, never read through.
      auto opened = install->local_ours->open();
      if (!opened) {
        return std::unexpected("local package " + id + ": " + install->local_stored + ": " +
                               system_text(opened.error().error_number));
      }
      p.local_tree = std::make_shared<const support::BeneathDir>(std::move(*opened));
    } else if (install->local_folder) {
      const auto there = support::foreign_link_status(fs::path(install->local_folder->text()));
      if (!there || !*there || !S_ISDIR((*there)->st_mode)) {
        return std::unexpected("local package " + id + ": " + install->local_folder->text() + " is not a folder");
      }
      p.local_folder = install->local_folder;
    } else {
      if (!install->package) return std::unexpected(id + ": no package version to install");
      const Value& manifest = install->package->manifest;
      const auto url = install_text_member(manifest, "url");
      if (!url || url->empty()) return std::unexpected(id + " " + install->package->version_text + " has no archive address");
      const std::string file = std::to_string(prepared.size()) + ".zip";
      if (auto fetched = fetch_archive(http, *url, *downloads, file, install_text_member(manifest, "zipSHA256")); !fetched) {
        return std::unexpected(fetched.error());
      }
      auto reader = zip::ZipReader::open_beneath(*downloads, file);
      if (!reader) return std::unexpected(id + ": " + reader.error().message);
      if (auto checked = zip::check_zip_entries(*reader); !checked) {
        return std::unexpected(id + ": archive refused: " + checked.error().message);
      }
      if (auto bounded = zip::check_zip_limits(*reader, {}); !bounded) {
        return std::unexpected(id + ": archive refused: " + bounded.error().message);
      }
      p.archive.emplace(std::move(*reader));
    }
    prepared.push_back(std::move(p));
  }

  for (const Prepared& p : prepared) {
    auto staging_made = packages.make_unique_folder(".qor-staging-");
    if (!staging_made) return std::unexpected(staging_made.error().message);
    FolderGuard guard(packages, staging_made->name);
    const support::BeneathDir* staging = &staging_made->folder;
    std::string source_stamp;  // a local package's folder as it was copied
    std::expected<std::string, std::string> copy_stamp;  // what is put there
    std::string content_digest;  // a local package's content as copied
    support::test_hold("vpm-staging-opened");
    if (p.archive) {
      // A fresh 0700 folder of our own, filled through its open descriptor:
      // the archive's checked names expand below it, each file created
      // exclusively, whatever its name in Packages leads to meanwhile.
      if (auto expanded = zip::expand_zip(*p.archive, *staging); !expanded) {
        return std::unexpected(p.id + ": " + expanded.error().message);
      }
    } else {
      // The user's folder is opened as the settings name it; below it, and
      // below a folder of ours, nothing is followed.
      std::optional<support::BeneathDir> opened;
      if (!p.local_tree) {
        auto from = support::BeneathDir::open_root(root_named_by_vpm_settings(*p.local_folder));
        if (!from)
          return std::unexpected(p.id + ": reading " + p.local_folder->text() + ": " + system_text(from.error().error_number));
        opened = std::move(*from);
      }
      const support::BeneathDir& from = p.local_tree ? *p.local_tree : *opened;
      // Each file is stamped as it is opened for the copy: a change while
      // it is copied makes the next plan look at it again.
      ::fchmod(staging->fd(), 0755);
      CopyHooks hooks(*staging);
      struct stat top {};
      if (::fstat(staging->fd(), &top) != 0) return std::unexpected(p.id + ": " + system_text(errno));
      hooks.copy.entry("", top);
      if (auto copied = walk_package_tree(from, &hooks.source, false, hooks); !copied)
        return std::unexpected(p.id + ": " + copied.error());
      source_stamp = hooks.source.finish();
      copy_stamp = hooks.copy.finish();
      content_digest = hooks.content.finish();
    }
    ::fchmod(staging->fd(), 0755);
    // What an archive put there, for its record; and the record of the copy
    // there now, which judges that copy once it is replaced.
    if (p.archive) copy_stamp = tree_stamp(*staging, true);
    const auto record = read_install_record(*root, p.id);
    if (kind_of(packages, p.id) == Kind::missing) {
      if (auto placed = swap_into_place(packages, staging_made->name, *staging, packages, p.id); !placed)
        return std::unexpected(placed.error());
      guard.release();
    } else {
      // The copy there leaves in the one rename that puts the new one in
      // place, into a slot of its own below .qor/kept-packages: never into
      // a folder that a sweep of leftovers deletes. There it is deleted
      // only when it is ours.
      auto slot = make_kept_slot(*root, p.id, p.id, "");
      if (!slot) return std::unexpected(slot.error());
      if (const int moved = support::rename_no_replace(packages, staging_made->name, slot->slot.folder, p.id); moved != 0) {
        drop_kept_slot(*slot);
        return std::unexpected("installing " + (packages.path() / p.id).string() + ": " + system_text(moved));
      }
      guard.release();
      if (auto swapped = swap_into_place(slot->slot.folder, p.id, *staging, packages, p.id); !swapped) {
        // The new build waits in the slot, not yet in place: it goes, if
        // what the slot holds is still that build.
        drop_slot_of_own_build(*slot, *staging);
        return std::unexpected(swapped.error());
      }
      // From here the old copy is in the slot and its marker names it for
      // any later answer, should this one never come.
      support::test_hold("vpm-package-replaced");
      settle_kept_slot(*slot, record, kept);
    }
    if (copy_stamp) {
      struct stat placed {};
      if (::fstat(staging->fd(), &placed) == 0) {
        // Without its record a copy is only not known to be ours: a later
        // install keeps it rather than deleting it, so a failure here
        // costs no package.
        (void)write_install_record(*root, InstallRecord{1, p.id, p.version, static_cast<std::uint64_t>(placed.st_dev),
                                                        static_cast<std::uint64_t>(placed.st_ino), source_stamp,
                                                        *copy_stamp, content_digest});
      }
    }
    if (const InstalledPackage* installed = find_installed(project, p.id);
        installed != nullptr && installed->folder != project.root / "Packages" / p.id) {
      const auto rel = below_root(project, installed->folder);
      if (!rel) return std::unexpected(installed->folder.string() + " is not below " + project.root.string());
      if (auto replaced = replace_folder(*root, *rel, p.id, record, kept); !replaced) return std::unexpected(replaced.error());
    }
  }

  // A removed package's folder, whatever the reason, and legacy folders
  // and files leave their places the same way: into a kept slot, deleted
  // there only when the install record shows the folder is what the
  // installer put there (never for legacy entries, which no record
  // describes).
  for (const auto& [id, change] : pending.changes) {
    if (!std::holds_alternative<RemovalReason>(change)) continue;
    const auto record = read_install_record(*root, id);
    if (auto removed = remove_folder(*root, "Packages/" + id, id, record, kept); !removed)
      return std::unexpected(removed.error());
    if (const InstalledPackage* installed = find_installed(project, id)) {
      const auto rel = below_root(project, installed->folder);
      if (!rel) return std::unexpected(installed->folder.string() + " is not below " + project.root.string());
      if (auto removed = remove_folder(*root, *rel, id, record, kept); !removed) return std::unexpected(removed.error());
    }
    if (record) remove_install_record(*root, id);
  }

  for (const std::string& rel : pending.legacy_folders) {
    if (kind_of(*root, rel) != Kind::folder) continue;
    if (auto moved = move_aside(*root, rel, last_name(rel), "", rel, std::nullopt, kept); !moved)
      return std::unexpected(moved.error());
  }
  for (const std::string& rel : pending.legacy_files) {
    if (kind_of(*root, rel) != Kind::other) continue;
    if (auto moved = move_aside(*root, rel, last_name(rel), "", rel, std::nullopt, kept); !moved)
      return std::unexpected(moved.error());
  }

  const Value doc = manifest_document(pending.manifest);
  if (kind_of(packages, manifest_name) != Kind::missing && doc == project.manifest.raw) return {};
  if (auto written = packages.write_file(manifest_name, support::json::write_pretty(doc) + "\n"); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

}  // namespace

std::expected<std::vector<KeptCopy>, std::string> apply_pending_changes(const VpmProject& project,
                                                                       const PendingChanges& pending,
                                                                       const VpmHttp& http, bool name_now) {
  std::vector<KeptCopy> kept;
  if (auto applied = apply_keeping(project, pending, http, kept); !applied) {
    // A failure after a copy was kept still says where the copy went.
    std::string text = std::move(applied.error());
    for (const KeptCopy& k : kept) {
      text += (k.package_id.empty() ? "; " + k.legacy_path : "; the copy of " + k.package_id) + " is kept in " +
              (project.root / k.folder).string();
    }
    if (project.tree && name_now) forget_named(*project.tree, kept);
    return std::unexpected(std::move(text));
  }
  // The caller's answer names them from here on.
  if (project.tree && name_now) forget_named(*project.tree, kept);
  return kept;
}

}  // namespace qor::pm::vpm
