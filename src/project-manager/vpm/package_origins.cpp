#include "project-manager/vpm/package_origins.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "project-manager/roots.h"
#include "project-manager/vpm/held_package_folders.h"
#include "support/digest.h"
#include "support/fs/atomic_file.h"
#include "support/fs/rename_flags.h"
#include "support/json/json.h"

namespace qor::pm::vpm {

FolderIdentity identity_of(const struct stat& status) {
  return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

namespace {

// The record of one package id: named by the id's digest, so any id makes
// one plain file name.
std::string record_name(std::string_view package_id) { return support::sha256_hex(package_id) + ".json"; }

std::filesystem::path record_path(const VpmHome& home, std::string_view package_id) {
  return home.path() / kPackageOriginsFolder / record_name(package_id);
}

// ESTALE when `opened` is not the folder `expected` identifies.
std::expected<void, support::BeneathError> check_identity(const support::BeneathDir& opened,
                                                          const FolderIdentity& expected) {
  struct stat status {};
  if (::fstat(opened.fd(), &status) != 0)
    return std::unexpected(support::BeneathError{errno, "examine " + opened.path().string() + ": " + std::strerror(errno)});
  if (identity_of(status) != expected)
    return std::unexpected(support::BeneathError{
        ESTALE, "open folder " + opened.path().string() + ": not the folder that was registered"});
  return {};
}

// The artifact root a decoded origin names, reopened as the registration's
// request named it: the door check holds RecordReading::field to it.
[[gnu::noinline]] support::RootName recorded_root(PackageOrigin& origin) {
  return root_named_by_vpm_registration(support::RecordReading::field(std::move(origin.root)));
}

}  // namespace

std::expected<support::BeneathDir, support::BeneathError> OurPackageFolder::open_root() const {
  auto top = support::BeneathDir::open_root(root);
  if (!top) return top;
  if (auto same = check_identity(*top, root_identity); !same) return std::unexpected(std::move(same.error()));
  return top;
}

std::expected<support::BeneathDir, support::BeneathError> OurPackageFolder::open_in(const support::BeneathDir& top) const {
  auto folder = top.open_folder(below);
  if (!folder) return folder;
  if (auto same = check_identity(*folder, identity); !same) return std::unexpected(std::move(same.error()));
  return folder;
}

std::expected<support::BeneathDir, support::BeneathError> OurPackageFolder::open() const {
  auto top = open_root();
  if (!top) return top;
  return open_in(*top);
}

namespace {

// The origins last decoded from a record, with the status of its file. The
// file is only ever replaced by a rename, so a new state is a new inode.
struct KeptOrigins {
  struct stat status;
  std::shared_ptr<const PackageOrigins> origins;
};
std::mutex kept_origins_mutex;
// By the record's path.
std::map<std::string, KeptOrigins, std::less<>> kept_origins;

// A record as it stands: the origins kept from its file in the same state,
// else the document the file holds now.
struct RecordRead {
  struct stat status;
  std::shared_ptr<const PackageOrigins> kept;  // null when the file is read
  std::optional<PackageOriginsDocument> doc;   // when it was read
};

// The record at `path`; none when it is missing.
std::expected<std::optional<RecordRead>, std::string> read_record(const VpmHome& home, const std::filesystem::path& path) {
  auto file = home.open_file(path);
  if (!file) {
    if (file.error().kind == support::UntrustedReadError::Kind::not_found) return std::nullopt;
    return std::unexpected("reading " + path.string() + ": " + file.error().message);
  }
  RecordRead out{};
  if (::fstat(file->fd(), &out.status) != 0) return std::unexpected("reading " + path.string() + ": " + std::strerror(errno));
  {
    const std::lock_guard lock(kept_origins_mutex);
    const auto it = kept_origins.find(path.native());
    if (it != kept_origins.end() && same_file_state(it->second.status, out.status)) {
      out.kept = it->second.origins;
      return out;
    }
  }
  auto text = file->read_all(kVpmFileLimit);
  if (!text) return std::unexpected("reading " + path.string() + ": " + text.error().message);
  auto doc = codec::decode_text<PackageOriginsDocument>(*text);
  if (!doc) return std::unexpected("parsing " + path.string() + ": " + doc.error().message);
  out.doc = std::move(*doc);
  return out;
}

}  // namespace

std::expected<std::shared_ptr<const PackageOrigins>, std::string> load_package_origins(const VpmHome& home,
                                                                                       std::string_view package_id) {
  const auto path = record_path(home, package_id);
  auto read = read_record(home, path);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::make_shared<const PackageOrigins>();
  if ((*read)->kept) return (*read)->kept;
  auto out = std::make_shared<PackageOrigins>();
  // A record holds the folders of the id it is named by, or none.
  if ((*read)->doc->package_id == package_id) {
    out->reserve((*read)->doc->origins.size());
    for (PackageOrigin& origin : (*read)->doc->origins) {
      out->push_back(std::make_shared<const OurPackageFolder>(OurPackageFolder{
          std::move(origin.folder), std::string(package_id), std::move(origin.version), recorded_root(origin),
          std::move(origin.below), FolderIdentity{origin.root_device, origin.root_inode},
          FolderIdentity{origin.device, origin.inode}}));
    }
  }
  const std::lock_guard lock(kept_origins_mutex);
  kept_origins.insert_or_assign(path.native(), KeptOrigins{(*read)->status, out});
  return out;
}

PackageOrigins load_every_package_origin(const VpmHome& home) {
  PackageOrigins out;
  auto folder = home.open_folder(kPackageOriginsFolder);
  if (!folder) return out;
  auto entries = folder->list();
  if (!entries) return out;
  for (const support::BeneathEntry& entry : *entries) {
    if (entry.type != support::BeneathEntryType::regular || !entry.name.ends_with(".json")) continue;
    auto read = read_record(home, home.path() / kPackageOriginsFolder / entry.name);
    if (!read || !*read) continue;
    std::shared_ptr<const PackageOrigins> origins = (*read)->kept;
    if (!origins) {
      // A record found unread is taken by its id, whose name it must have.
      const std::string& id = (*read)->doc->package_id;
      if (record_name(id) != entry.name) continue;
      auto loaded = load_package_origins(home, id);
      if (!loaded) continue;
      origins = std::move(*loaded);
    }
    out.insert(out.end(), origins->begin(), origins->end());
  }
  return out;
}

namespace {

// Moves the record `name` of `folder` that could not be read (`why`) aside
// to "<name>.unreadable-<ms>" (the first free of ms, ms+1, …), which no
// reader takes for a record, and says so on standard error: it is kept for
// whoever wants to look, and the registration that found it writes a new
// record in its place. The error names the file.
std::expected<void, std::string> set_unreadable_record_aside(const support::BeneathDir& folder, const std::string& name,
                                                             const std::filesystem::path& path, const std::string& why) {
  const std::uint64_t ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (std::uint64_t at = ms;; ++at) {
    const std::string aside = name + ".unreadable-" + std::to_string(at);
    const int moved = support::rename_no_replace(folder, name, folder, aside);
    if (moved == EEXIST) continue;
    // Gone meanwhile: nothing stands in the new record's way.
    if (moved == ENOENT) return {};
    if (moved != 0) {
      return std::unexpected("setting aside " + path.string() + ", which cannot be read (" + why +
                             "): " + std::strerror(moved));
    }
    std::fprintf(stderr, "QOR provider: the package record %s cannot be read (%s); kept as %s\n", path.c_str(),
                 why.c_str(), aside.c_str());
    return {};
  }
}

}  // namespace

std::expected<void, std::string> save_package_origin(const VpmHome& home, std::string_view package_id,
                                                     const PackageOrigin& origin) {
  const auto path = record_path(home, package_id);
  auto known = load_package_origins(home, package_id);
  if (!known) {
    // A record of ours that cannot be read must not fail every later
    // registration of its package: it is kept aside and a new one written.
    auto folder = home.folder_of(path);
    if (!folder) return std::unexpected(known.error());
    if (auto aside = set_unreadable_record_aside(*folder, path.filename().string(), path, known.error()); !aside)
      return std::unexpected(aside.error());
    known = std::make_shared<const PackageOrigins>();
  }
  // Registering a folder again the way it was registered changes nothing.
  std::vector<PackageOrigin> origins;
  origins.reserve((*known)->size() + 1);
  for (const auto& folder : **known) {
    origins.push_back(PackageOrigin{folder->stored, folder->root.path().native(), folder->below, folder->version,
                                    folder->root_identity.device, folder->root_identity.inode,
                                    folder->identity.device, folder->identity.inode});
  }
  if (std::find(origins.begin(), origins.end(), origin) != origins.end()) return {};
  // One folder per version: the latest registration of a version is the
  // one its record keeps.
  std::erase_if(origins, [&](const PackageOrigin& o) { return o.folder == origin.folder || o.version == origin.version; });
  origins.push_back(origin);
  PackageOriginsDocument doc{1, std::string(package_id), std::move(origins)};
  auto folder = home.folder_of(path);
  if (!folder) return std::unexpected("creating " + path.parent_path().string() + ": " + std::strerror(folder.error().error_number));
  auto written = support::write_file_atomic(*folder, path.filename().string(),
                                            support::json::write_pretty(codec::encode(doc)) + "\n");
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace qor::pm::vpm
