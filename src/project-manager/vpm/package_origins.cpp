#include "project-manager/vpm/package_origins.h"

#include <cerrno>
#include <cstring>

#include "project-manager/roots.h"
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

std::expected<std::map<std::string, OurPackageFolder, std::less<>>, std::string> load_package_origins(
    const VpmHome& home) {
  auto doc = read_origins(home);
  if (!doc) return std::unexpected(doc.error());
  std::map<std::string, OurPackageFolder, std::less<>> out;
  for (PackageOrigin& origin : doc->origins) {
    // The root is reopened as the registration's request named it.
    OurPackageFolder folder{root_named_by_vpm_registration(support::RecordReading::field(std::move(origin.root))),
                            std::move(origin.below)};
    out.insert_or_assign(std::move(origin.folder), std::move(folder));
  }
  return out;
}

std::expected<void, std::string> save_package_origin(const VpmHome& home, const PackageOrigin& origin) {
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
