/*
 * Builds small installations in temporary folders and runs the path, file-check, disk-space and
 * alias functions over them. File records are computed from the content written, so disk and
 * manifest start out in agreement; the tests then alter one side and expect a certain error text.
 * Free space comes from lambdas, which lets the limits be tested to the byte. Steps build on each
 * other: a file is often put back so that the next failure has a single cause.
 */
#include "distribution/installed.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "distribution/release_test_util.h"
#include "distribution/settings.h"
#include "distribution/test_support.h"
#include "support/digest.h"

namespace qor::dist::installed_test {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The file is written first because path is moved into the record afterwards.
FileObject real_file(const fs::path& folder, std::string path, std::string_view content) {
  testing::write_file(folder / path, content);
  return FileObject{std::move(path), content.size(), support::sha256_hex(content), 0};
}

TEST(VerifyFile, RegularFileOfSizeAndDigest) {
  TempDir dir;
  const auto tree = *support::BeneathDir::open_root(support::RootName::named(dir.path()));
  const FileObject f = real_file(dir.path(), "a.bin", "hello world");
  EXPECT_TRUE(verify_file(tree, dir / "a.bin", f.bytes, f.sha256));
  std::string upper = f.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same digest in capitals is refused, since digests are compared as text.
  EXPECT_FALSE(verify_file(tree, dir / "a.bin", f.bytes, upper));
  EXPECT_FALSE(verify_file(tree, dir / "a.bin", f.bytes + 1, f.sha256));
  EXPECT_FALSE(verify_file(tree, dir / "missing", f.bytes, f.sha256));
  fs::create_symlink(dir / "a.bin", dir / "link.bin");
  EXPECT_FALSE(verify_file(tree, dir / "link.bin", f.bytes, f.sha256));
  // A link on the way (planted after the path was joined) is never followed,
  // whatever the file beyond it holds.
  fs::create_directory_symlink(dir.path(), dir / "via");
  EXPECT_FALSE(verify_file(tree, dir / "via/a.bin", f.bytes, f.sha256));
  fs::create_directory(dir / "folder");
  EXPECT_FALSE(verify_file(tree, dir / "folder", 0, support::sha256_hex("")));
}

TEST(CheckInstalledFiles, FindsEveryKindOfFault) {
  TempDir dir;
  const auto tree = *support::BeneathDir::open_root(support::RootName::named(dir.path()));
  const std::vector<FileObject> files = {real_file(dir.path(), "ui/wyk-entry.js", "console.log(1)"),
                                         real_file(dir.path(), "ui/style.css", "body{}")};
  EXPECT_TRUE(check_installed_files(tree, dir.path(), files));
  EXPECT_TRUE(check_installed_files(tree, dir.path(), {}));

  // One byte changed, same size.
  testing::write_file(dir / "ui/style.css", "body[]");
  EXPECT_EQ(check_installed_files(tree, dir.path(), files).error(), "installed_files_need_repair");
  testing::write_file(dir / "ui/style.css", "body{}");
  // Asserted because the link case below proves something only when it starts from an intact tree.
  ASSERT_TRUE(check_installed_files(tree, dir.path(), files));

  // Replaced by a link to an identical file.
  testing::write_file(dir / "copy.css", "body{}");
  fs::remove(dir / "ui/style.css");
  fs::create_symlink(dir / "copy.css", dir / "ui/style.css");
  // The join meets the link before verify_file runs, so its own error is returned instead of the
  // repair code.
  EXPECT_EQ(check_installed_files(tree, dir.path(), files).error(), "release_path_is_link");

  fs::remove(dir / "ui/style.css");
  // A missing name passes the join and fails in verify_file, which gives the repair code.
  EXPECT_EQ(check_installed_files(tree, dir.path(), files).error(), "installed_files_need_repair");

  std::vector<FileObject> unsafe = files;
  // Refused although it would resolve to x inside the folder. The entry is first in the list, so
  // its join error is returned before the still missing style.css is reached.
  unsafe[0].path = "ui/../x";
  EXPECT_EQ(check_installed_files(tree, dir.path(), unsafe).error(), "unsafe_release_path");
}

// The pack sizes are bare numbers with no packs behind them, while the runtime entries carry real
// digests, so files written later can complete the folder. The unpacked files add up to 100 + 7 =
// 107 bytes.
Manifest sized_manifest(std::uint64_t wyk, std::uint64_t host, std::uint64_t archive) {
  Manifest m;
  m.wyk.pack.bytes = wyk;
  m.host.pack.bytes = host;
  m.runtime.archive.bytes = archive;
  m.runtime.archive.sha256 = std::string(64, 'c');
  m.runtime.files = {FileObject{"electron.exe", 100, support::sha256_hex(std::string(100, 'e')), 0},
                     FileObject{"LICENSE", 7, support::sha256_hex("license"), 0}};
  return m;
}

TEST(CheckDiskSpace, Requirements) {
  TempDir dir;
  // layout_of_folder does not look for the install marker, so a bare temporary folder can serve as
  // root.
  const InstallLayout layout = *layout_of_folder(support::RootName::named(dir.path()), built_in_trust_key());
  const Manifest m = sized_manifest(1000, 5000, 300);
  const auto with_free = [](std::uint64_t n) {
    return [n](const fs::path&) -> Result<std::uint64_t> { return n; };
  };
  // 2000 + 33554432 = 33556432; the host pack's 5000 bytes do not count without the runtime.
  const std::uint64_t staging = 2 * 1000 + kDiskSpaceReserve;
  EXPECT_TRUE(check_disk_space(layout, m, false, with_free(staging)));
  EXPECT_EQ(check_disk_space(layout, m, false, with_free(staging - 1)).error(), "insufficient_disk_space");

  // Runtime folder missing: archive + unpacked files + one more electron.exe.
  const std::uint64_t base = 2 * (1000 + 5000) + kDiskSpaceReserve;
  // The base is 12000 + 33554432 = 33566432, and 300 + 107 + 100 = 507 more gives 33566939.
  const std::uint64_t full = base + 300 + 107 + 100;
  EXPECT_TRUE(check_disk_space(layout, m, true, with_free(full)));
  EXPECT_EQ(check_disk_space(layout, m, true, with_free(full - 1)).error(), "insufficient_disk_space");

  // Runtime folder complete: only the component part.
  const fs::path rt = dir / "runtime" / std::string(64, 'c');
  testing::write_file(rt / "electron.exe", std::string(100, 'e'));
  testing::write_file(rt / "LICENSE", "license");
  EXPECT_TRUE(check_disk_space(layout, m, true, with_free(base)));
  EXPECT_EQ(check_disk_space(layout, m, true, with_free(base - 1)).error(), "insufficient_disk_space");

  const auto failing = [](const fs::path&) -> Result<std::uint64_t> { return std::unexpected(Error("no")); };
  // The query's own text is replaced by the disk-space code.
  EXPECT_EQ(check_disk_space(layout, m, false, failing).error(), "cannot_check_disk_space");
  EXPECT_TRUE(free_space_statvfs(dir.path()));
  EXPECT_FALSE(free_space_statvfs(dir / "missing"));
}

TEST(RuntimeAlias, CopiesWhatIsNeeded) {
  TempDir dir;
  const InstallLayout layout = *layout_of_folder(support::RootName::named(dir.path()), built_in_trust_key());
  Manifest m;
  m.host.pack.sha256 = std::string(64, 'a');
  m.runtime.archive.sha256 = std::string(64, 'c');
  const fs::path host = dir / "payloads/host" / m.host.pack.sha256;
  const fs::path rt = dir / "runtime" / m.runtime.archive.sha256;

  // Both file lists are still empty here, and the missing bootstrap is the fault reported.
  EXPECT_EQ(ensure_runtime_alias(layout, m).error(), "missing_bootstrap");
  m.host.files = {real_file(host, "bootstrap/app.asar", "asar-v1")};
  m.runtime.files = {real_file(rt, "electron.exe", "MZ-exe")};
  fs::create_directories(rt / "resources");

  ASSERT_TRUE(ensure_runtime_alias(layout, m));
  EXPECT_EQ(testing::read_file(rt / "resources/app.asar"), "asar-v1");
  EXPECT_EQ(testing::read_file(rt / "QOR.Runtime.exe"), "MZ-exe");

  // An intact alias is left alone; the application archive is always copied.
  const auto alias_time = fs::last_write_time(rt / "QOR.Runtime.exe");
  testing::write_file(rt / "resources/app.asar", "stale");
  ASSERT_TRUE(ensure_runtime_alias(layout, m));
  EXPECT_EQ(testing::read_file(rt / "resources/app.asar"), "asar-v1");
  // An unchanged write time shows that the alias was not rewritten; its content would look the
  // same after a fresh copy.
  EXPECT_EQ(fs::last_write_time(rt / "QOR.Runtime.exe"), alias_time);

  // Six bytes, as long as MZ-exe, so the size cannot give it away and the digest has to.
  testing::write_file(rt / "QOR.Runtime.exe", "MZ-bad");
  ASSERT_TRUE(ensure_runtime_alias(layout, m));
  EXPECT_EQ(testing::read_file(rt / "QOR.Runtime.exe"), "MZ-exe");

  testing::write_file(host / "bootstrap/app.asar", "asar-v2");
  EXPECT_EQ(ensure_runtime_alias(layout, m).error(), "bootstrap_integrity_failed");
  testing::write_file(host / "bootstrap/app.asar", "asar-v1");
  // The bootstrap is intact again, so the error now comes from the list having no electron.exe
  // entry.
  m.runtime.files.clear();
  EXPECT_EQ(ensure_runtime_alias(layout, m).error(), "incomplete_runtime");
}

TEST(PayloadFolders, NamedByDigest) {
  TempDir dir;
  const InstallLayout layout = *layout_of_folder(support::RootName::named(dir.path()), built_in_trust_key());
  Manifest m;
  m.host.pack.sha256 = std::string(64, 'a');
  m.wyk.pack.sha256 = std::string(64, 'b');
  // Capitals on purpose: the folder name keeps the manifest's spelling and is not lowered.
  m.runtime.archive.sha256 = std::string(64, 'C');
  EXPECT_EQ(*host_payload_dir(layout, m), dir / "payloads/host" / std::string(64, 'a'));
  EXPECT_EQ(*wyk_payload_dir(layout, m), dir / "payloads/wyk" / std::string(64, 'b'));
  EXPECT_EQ(*runtime_dir(layout, m), dir / "runtime" / std::string(64, 'C'));
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "runtime");
  fs::create_directory_symlink(dir / "elsewhere", dir / "runtime" / std::string(64, 'C'));
  // The link is refused even though its target is a real folder inside the same root.
  EXPECT_EQ(runtime_dir(layout, m).error(), "release_path_is_link");
}

}  // namespace
}  // namespace qor::dist
