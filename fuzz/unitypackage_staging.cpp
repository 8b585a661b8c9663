// The staging import of a Unity package. The input is a tar stream that the
// target compresses (so the engine works on the tar structure), or, when
// the first byte is odd, the package file itself. Whatever happens, nothing
// is written outside the destination, no link is made, and a successful
// import leaves its manifest with one line per file and lists only Assets/
// paths.

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "scratch_dir.h"
#include "unity-bridge/material_exec/unitypackage_staging.h"

namespace qor::fuzz::unitypackage_staging_target {

namespace fs = std::filesystem;

namespace {

std::string gzip(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) qor::fuzz::fail("deflateInit2");
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) qor::fuzz::fail("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Every file below `folder`: no links, nothing but folders and regular
// files; the number of regular files.
std::size_t check_tree(const fs::path& folder) {
  std::size_t files = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) qor::fuzz::fail("lstat failed", it->path().string());
    qor::fuzz::check(!S_ISLNK(st.st_mode), "made a link", it->path().string());
    qor::fuzz::check(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode), "made something that is no file", it->path().string());
    if (S_ISREG(st.st_mode)) ++files;
  }
  return files;
}

}  // namespace

QOR_FUZZ_TARGET(unitypackage_staging, data, size) {
  qor::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const fs::path work = qor::fuzz::scratch_dir() / "staging";
  qor::fuzz::fresh_folder(work);
  const fs::path archive = work / "p.unitypackage";
  const fs::path outside = work / "project";
  const fs::path destination = outside / ".qor/imports/cmd";
  qor::fuzz::write_file(archive, (flags & 1) ? std::string(in.rest()) : gzip(in.rest()));
  fs::create_directories(outside);

  auto work_root = qor::support::BeneathDir::open_root(qor::support::RootName::named(work));
  qor::fuzz::check(work_root.has_value(), "the scratch folder opens");
  auto package = qor::bridge::open_package_file(*work_root, archive.filename().string());
  qor::fuzz::check(package.has_value(), "the package file opens");
  auto project_root = qor::support::BeneathDir::open_root(qor::support::RootName::named(outside));
  qor::fuzz::check(project_root.has_value(), "the project folder opens");
  const auto result = qor::bridge::import_unitypackage_to_staging(*package, *project_root,
                                                                  destination.lexically_relative(outside).string());

  for (const auto& e : fs::directory_iterator(work)) {
    const auto name = e.path().filename();
    qor::fuzz::check(name == "p.unitypackage" || name == "project", "wrote beside the destination", name.string());
  }
  for (const auto& e : fs::recursive_directory_iterator(outside)) {
    const fs::path rel = e.path().lexically_relative(outside);
    qor::fuzz::check(rel == ".qor" || rel == ".qor/imports" || rel == ".qor/imports/cmd" ||
                         rel.string().starts_with(".qor/imports/cmd/"),
                     "wrote outside the destination", rel.string());
  }
  const std::size_t files = check_tree(outside);
  if (!result) {
    qor::fuzz::check(!result.error().message.empty(), "a failure without a message");
    return 0;
  }
  for (const auto& path : *result) qor::fuzz::check(path.starts_with("Assets/"), "listed a path outside Assets/", path);
  std::ifstream manifest_file(destination / "manifest.sha256", std::ios::binary);
  const std::string manifest((std::istreambuf_iterator<char>(manifest_file)), std::istreambuf_iterator<char>());
  qor::fuzz::check(!manifest.empty() && manifest.back() == '\n', "manifest without its final line feed");
  qor::fuzz::check(manifest == "\n" || manifest.starts_with("sha256:"), "a manifest of another form", manifest.substr(0, 80));
  // Each extracted file has its line (entries may name one file twice, and
  // a name may hold a line feed); the manifest itself is one of the files.
  const auto line_feeds = static_cast<std::size_t>(std::count(manifest.begin(), manifest.end(), '\n'));
  qor::fuzz::check(files <= line_feeds + 1, "more files than manifest lines");
  return 0;
}

}  // namespace qor::fuzz::unitypackage_staging_target
