#include "project-manager/vpm/package_origins.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "project-manager/roots.h"
#include "project-manager/vpm/held_package_folders.h"
#include "support/fs/atomic_file.h"
#include "support/json/json.h"

namespace qor::pm::vpm {

namespace {

std::filesystem::path origins_path(const VpmHome& home) { return home.path() / kPackageOriginsFile; }

std::expected<PackageOriginsDocument, std::string> read_origins(const VpmHome& home) {
  const auto path = origins_path(home);
  auto text = home.read_file(path);
  if (!text) {
    if (text.error().value() == ENOENT) return PackageOriginsDocument{};
    return std::unexpected("reading " + path.string() + ": " + text.error().message());
  }
  auto doc = codec::decode_text<PackageOriginsDocument>(*text);
  if (!doc) return std::unexpected("parsing " + path.string() + ": " + doc.error().message);
  return std::move(*doc);
}

}  // namespace

std::expected<support::BeneathDir, support::BeneathError> OurPackageFolder::open_root() const {
  return support::BeneathDir::open_root(root);
}

std::expected<support::BeneathDir, support::BeneathError> OurPackageFolder::open() const {
  auto top = open_root();
  if (!top) return top;
  return top->open_folder(below);
}

namespace {

// The origins last decoded for a home, with the status of their file. The
// file is only ever replaced by a rename, so a new state is a new inode.
struct KeptOrigins {
  struct stat status;
  std::shared_ptr<const PackageOrigins> origins;
};
std::mutex kept_origins_mutex;
std::map<std::string, KeptOrigins, std::less<>> kept_origins;  // by the home's path

}  // namespace

std::expected<std::shared_ptr<const PackageOrigins>, std::string> load_package_origins(const VpmHome& home) {
  const auto path = origins_path(home);
  auto file = home.open_file(path);
  if (!file) {
    if (file.error().kind == support::UntrustedReadError::Kind::not_found) return std::make_shared<const PackageOrigins>();
    return std::unexpected("reading " + path.string() + ": " + file.error().message);
  }
  struct stat status {};
  if (::fstat(file->fd(), &status) != 0) return std::unexpected("reading " + path.string() + ": " + std::strerror(errno));
  const std::string key = home.path().string();
  {
    const std::lock_guard lock(kept_origins_mutex);
    const auto it = kept_origins.find(key);
    if (it != kept_origins.end() && same_file_state(it->second.status, status)) return it->second.origins;
  }
  auto text = file->read_all(kVpmFileLimit);
  if (!text) return std::unexpected("reading " + path.string() + ": " + text.error().message);
  auto doc = codec::decode_text<PackageOriginsDocument>(*text);
  if (!doc) return std::unexpected("parsing " + path.string() + ": " + doc.error().message);
  auto out = std::make_shared<PackageOrigins>();
  for (PackageOrigin& origin : doc->origins) {
    // The root is reopened as the registration's request named it.
    auto folder = std::make_shared<const OurPackageFolder>(OurPackageFolder{
        root_named_by_vpm_registration(support::RecordReading::field(std::move(origin.root))), std::move(origin.below)});
    out->insert_or_assign(std::move(origin.folder), std::move(folder));
  }
  const std::lock_guard lock(kept_origins_mutex);
  kept_origins.insert_or_assign(key, KeptOrigins{status, out});
  return out;
}

std::expected<void, std::string> save_package_origin(const VpmHome& home, const PackageOrigin& origin) {
  // Registering a folder again the way it was registered changes nothing.
  if (auto known = load_package_origins(home)) {
    const auto it = (*known)->find(origin.folder);
    if (it != (*known)->end() && it->second->root.path().native() == origin.root && it->second->below == origin.below)
      return {};
  }
  auto doc = read_origins(home);
  if (!doc) return std::unexpected(doc.error());
  std::erase_if(doc->origins, [&](const PackageOrigin& o) { return o.folder == origin.folder; });
  doc->origins.push_back(origin);
  const auto path = origins_path(home);
  auto folder = home.folder_of(path);
  if (!folder) return std::unexpected("creating " + home.path().string() + ": " + std::strerror(folder.error().error_number));
  auto written = support::write_file_atomic(*folder, path.filename().string(),
                                            support::json::write_pretty(codec::encode(*doc)) + "\n");
  if (!written) return std::unexpected(written.error().message);
  return {};
}

}  // namespace qor::pm::vpm
