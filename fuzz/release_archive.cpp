// The runtime archive of a release, unpacked by the installer. The files
// list is read from the archive's own directory (so entries are expected
// and the content checks are reached); the first byte may drop an entry
// from the list or make a listed size wrong. Whatever happens, nothing is
// written outside the target folder, the folder holds no symbolic link, and
// every file left in it is a listed file at exactly its listed size.

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

#include "distribution/install.h"
#include "distribution/transfer.h"
#include "support/fs/beneath_root.h"
#include "fuzz_check.h"
#include "scratch_dir.h"
#include "fuzz_entry.h"

namespace qor::fuzz::release_archive_target {

namespace dist = qor::dist;
namespace fs = std::filesystem;

namespace {

// A scratch folder (qor::fuzz::make_scratch: on tmpfs for the fuzzing
// engine, where the installer's sync of every file costs nothing) holding "archive.zip", the target "folder" and an "outside" folder
// that must stay empty. Never destroyed, so the removal at exit can still
// name it.
const fs::path& scratch() {
  static const fs::path* s = [] {
    const fs::path made = qor::fuzz::make_scratch("qor-fuzz-archive");
    std::atexit([] { std::error_code ec; fs::remove_all(scratch(), ec); });
    return new fs::path(made);
  }();
  return *s;
}

std::vector<dist::FileObject> listed_files(std::string_view bytes) {
  std::vector<dist::FileObject> files;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (src == nullptr) return files;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (za == nullptr) {
    zip_source_free(src);
    return files;
  }
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) continue;
    std::string name = st.name;
    if (name.ends_with('/')) continue;
    files.push_back(dist::FileObject{name, (st.valid & ZIP_STAT_SIZE) ? st.size : 0, std::string(64, '0'), 0});
  }
  zip_close(za);
  return files;
}

void check_tree(const fs::path& folder, const std::vector<dist::FileObject>& files) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) qor::fuzz::fail("lstat failed", p.string());
    qor::fuzz::check(!S_ISLNK(st.st_mode), "unpacked a symbolic link", p.string());
    if (S_ISDIR(st.st_mode)) continue;
    qor::fuzz::check(S_ISREG(st.st_mode), "unpacked something that is no file", p.string());
    const std::string rel = p.lexically_relative(folder).generic_string();
    const auto f = std::find_if(files.begin(), files.end(), [&](const dist::FileObject& o) { return o.path == rel; });
    qor::fuzz::check(f != files.end(), "unpacked a file that is not listed", rel);
    qor::fuzz::check(static_cast<std::uint64_t>(st.st_size) == f->bytes, "unpacked file has another size than listed",
                     rel);
  }
}

}  // namespace

QOR_FUZZ_TARGET(release_archive, data, size) {
  qor::fuzz::Input in(data, size);
  const std::uint8_t flags = in.byte();
  const std::string_view bytes = in.rest();

  const fs::path archive = scratch() / "archive.zip";
  const fs::path folder = scratch() / "folder";
  const fs::path outside = scratch() / "outside";
  std::error_code ec;
  fs::remove_all(folder, ec);
  fs::remove_all(outside, ec);
  fs::create_directories(folder / "sub");
  fs::create_directories(outside);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::vector<dist::FileObject> files = listed_files(bytes);
  if ((flags & 1) && !files.empty()) files.pop_back();
  if ((flags & 2) && !files.empty()) files.front().bytes += 1;

  auto ctx = dist::build_transfer_context(std::make_shared<std::atomic<bool>>(false), nullptr);
  auto tree = qor::support::BeneathDir::open_root(qor::support::RootName::named(scratch()));
  qor::fuzz::check(tree.has_value(), "the scratch folder opens");
  (void)dist::extract_runtime_archive(ctx, *tree, archive, folder, files);

  check_tree(folder, files);
  qor::fuzz::check(fs::is_empty(outside), "wrote outside the target folder");
  for (const auto& e : fs::directory_iterator(scratch())) {
    const auto name = e.path().filename();
    qor::fuzz::check(name == "archive.zip" || name == "folder" || name == "outside", "wrote beside the target folder",
                     name.string());
  }
  return 0;
}

}  // namespace qor::fuzz::release_archive_target
