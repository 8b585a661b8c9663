// Installing from an input folder: the runtime archive's checks, which wyk
// module ends up active, reinstalling, and cancellation while unpacking.

#include "distribution/install.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "distribution/documents.h"
#include "distribution/release_set_test_util.h"
#include "distribution/stored.h"
#include "support/digest.h"
#include "tests/support/zip_craft.h"

namespace qor::dist::install_test {
namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string content;
  std::uint32_t mode = 0100644;
};

void write_zip(const fs::path& path, const std::vector<Entry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const Entry& e : entries) {
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    const zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(i), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Rewrites the uncompressed size that the archive's local and central headers
// declare for every entry: the stream itself stays as it is, so the entry
// inflates to more (or fewer) bytes than it claims.
void declare_size(const fs::path& path, std::uint32_t size) {
  std::string bytes = testing::read_file(path);
  const auto patch = [&](std::string_view signature, std::size_t field) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      std::memcpy(bytes.data() + at + field, &size, 4);  // little-endian, as the format is
    }
  };
  patch(std::string_view("PK\x03\x04", 4), 22);
  patch(std::string_view("PK\x01\x02", 4), 24);
  testing::write_file(path, bytes);
}

FileObject listed(const std::string& path, const std::string& content) {
  return FileObject{path, content.size(), support::sha256_hex(content), 0};
}

class Install : public testing::ReleaseSets {
 protected:
  // The folder the archives unpack below, as the installation root is for
  // the install itself.
  support::BeneathDir tree() const { return *support::BeneathDir::open_root(support::RootName::named(dir_.path())); }
};

TEST_F(Install, RuntimeArchiveRefusals) {
  const std::vector<FileObject> files{listed("electron.exe", "exe"), listed("LICENSE", "lic")};
  struct Case {
    std::vector<Entry> entries;
    std::string error;
  };
  const Case cases[] = {
      {{{"../evil", "x"}}, "unsafe_release_path"},
      {{{"electron.exe", "exe"}, {"extra.txt", "x"}}, "unexpected_runtime_file"},
      {{{"electron.exe", "exe", 0120777}}, "runtime_archive_link"},
      {{{"LICENSE", "licence!"}}, "runtime_integrity_failed"},
  };
  for (const Case& c : cases) {
    write_zip(dir_ / "a.zip", c.entries);
    auto ctx = context();
    EXPECT_EQ(extract_runtime_archive(ctx, tree(), dir_ / "a.zip", dir_ / "out", files).error(), c.error) << c.error;
  }
  // A repeated name is written again in its turn: the last one stays, for
  // the installed-files check to judge.
  testing::write_file(dir_ / "twice.zip", test_support::craft_zip({{.name = "LICENSE", .data = "lic"},
                                                                   {.name = "LICENSE", .data = "LIC"}}));
  {
    auto ctx = context();
    ASSERT_TRUE(extract_runtime_archive(ctx, tree(), dir_ / "twice.zip", dir_ / "twice", files));
    EXPECT_EQ(testing::read_file(dir_ / "twice/LICENSE"), "LIC");
  }
  testing::write_file(dir_ / "b.zip", "not an archive");
  auto ctx = context();
  EXPECT_EQ(extract_runtime_archive(ctx, tree(), dir_ / "b.zip", dir_ / "out", files).error(), "invalid_runtime_archive");

  // Folders are made without a report; files keep their execute bit.
  write_zip(dir_ / "c.zip", {{"sub/", "", 040755}, {"electron.exe", "exe", 0100755}, {"LICENSE", "lic"}});
  phases_.clear();
  ASSERT_TRUE(extract_runtime_archive(ctx, tree(), dir_ / "c.zip", dir_ / "ok", files));
  EXPECT_TRUE(fs::is_directory(dir_ / "ok/sub"));
  EXPECT_NE(fs::status(dir_ / "ok/electron.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(dir_ / "ok/LICENSE").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(phases_, (std::vector<std::string>{"extracting", "extracting"}));

  // The archive is read below the root: one reached through a link on the
  // way is never opened.
  fs::create_directory_symlink(dir_.path(), dir_ / "via");
  const auto through_link = extract_runtime_archive(ctx, tree(), dir_ / "via/c.zip", dir_ / "ok3", files);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), "invalid_runtime_archive");
  EXPECT_FALSE(fs::exists(dir_ / "ok3"));

  ctx.cancel->store(true);
  EXPECT_EQ(extract_runtime_archive(ctx, tree(), dir_ / "c.zip", dir_ / "ok2", files).error(), "cancelled");
}

// An entry whose Deflate stream inflates far past the size it declares (and
// that the runtime list repeats) is cut off one byte past that size and
// leaves nothing behind. The child's file-size limit proves that no more than
// that was ever written: an unbounded copy fails on the limit instead.
TEST_F(Install, OverlongEntryStreamIsCutOffAtItsListedSize) {
  const std::string claimed = "8 bytes!";
  write_zip(dir_ / "bomb.zip", {{"LICENSE", std::string(4 << 20, '\0')}});
  declare_size(dir_ / "bomb.zip", static_cast<std::uint32_t>(claimed.size()));
  const std::vector<FileObject> files{listed("LICENSE", claimed)};
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{claimed.size() + 1, claimed.size() + 1};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto ctx = context();
    const auto r = extract_runtime_archive(ctx, tree(), dir_ / "bomb.zip", dir_ / "out", files);
    ::_exit(!r && r.error() == "runtime_integrity_failed" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(dir_ / "out/LICENSE"));
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));

  // A stream shorter than it declares fails on the archive's own check and
  // also leaves nothing.
  write_zip(dir_ / "short.zip", {{"LICENSE", "lic"}});
  declare_size(dir_ / "short.zip", 100);
  auto ctx = context();
  const auto r = extract_runtime_archive(ctx, tree(), dir_ / "short.zip", dir_ / "out2",
                                         {FileObject{"LICENSE", 100, support::sha256_hex(std::string(100, 'x')), 0}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir_ / "out2/LICENSE")) << r.error();
}

// A runtime archive made by a common archiver lists its folders as entries:
// they count in the total, but only files report progress.
TEST_F(Install, ReleaseWhoseArchiveHasFolderEntries) {
  const fs::path set = make_set("r1", "1.0.0", "1.0.0");
  write_zip(set / "runtime.zip", {{"resources/", "", 040755},
                                  {"LICENSE", "licence"},
                                  {"LICENSES.chromium.html", "<html/>"},
                                  {"electron.exe", "#!/bin/sh\nexit 0\n", 0100755},
                                  {"resources/default_app.asar", "app"}});
  auto m = manifest_of(set);
  const std::string archive = testing::read_file(set / "runtime.zip");
  m["runtime"]["archive"]["bytes"] = archive.size();
  m["runtime"]["archive"]["sha256"] = support::sha256_hex(archive);
  resign(set, m);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> extracting;
  auto ctx = build_transfer_context(nullptr, [&](const Progress& p) {
    if (p.phase == "extracting") extracting.emplace_back(p.completed, p.total);
  });
  const auto installed = install_from_input(layout_, ctx, input(set), envelope_of(set));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(extracting, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 5}, {3, 5}, {4, 5}, {5, 5}}));
  const fs::path runtime = root() / "runtime" / support::sha256_hex(archive);
  EXPECT_EQ(testing::read_file(runtime / "resources/default_app.asar"), "app");
}

TEST_F(Install, FreshThenSameReleaseAgain) {
  const fs::path set = make_set("r1", "1.0.0", "1.0.0");
  auto ctx = context();
  ASSERT_TRUE(install_from_input(layout_, ctx, input(set), envelope_of(set)));
  EXPECT_FALSE(fs::exists(root() / "previous.json"));
  EXPECT_EQ(phases_.back(), "ready");
  const std::string active = testing::read_file(root() / "active.json");

  // Again: everything verifies in place, so nothing is read from the input.
  fs::remove(set / "host.bin");
  fs::remove(set / "wyk.bin");
  fs::remove(set / "runtime.zip");
  phases_.clear();
  auto again = context();
  ASSERT_TRUE(install_from_input(layout_, again, input(set), envelope_of(set)));
  EXPECT_EQ(testing::read_file(root() / "active.json"), active);
  EXPECT_FALSE(fs::exists(root() / "previous.json"));
  EXPECT_EQ(again.transferred_bytes, 0u);
  EXPECT_EQ(std::count(phases_.begin(), phases_.end(), "runtime-reused"), 1);
}

TEST_F(Install, NewerInstalledWykStaysWithTheNewHost) {
  const fs::path newer = make_set("r1", "1.0.0", "2.0.0");
  auto ctx = context();
  ASSERT_TRUE(install_from_input(layout_, ctx, input(newer), envelope_of(newer)));
  const fs::path older = make_set("r2", "1.1.0", "1.5.0");
  ASSERT_TRUE(install_from_input(layout_, ctx, input(older), envelope_of(older)));
  const Active active = parse_active(testing::read_file(root() / "active.json")).value();
  EXPECT_EQ(active.host_manifest, id_of(older));
  EXPECT_EQ(active.wyk_manifest, id_of(newer));
  EXPECT_EQ(parse_active(testing::read_file(root() / "previous.json")).value().host_manifest, id_of(newer));
}

TEST_F(Install, DataTheNewReleaseCannotReadIsRefused) {
  const fs::path first = make_set("r1", "1.0.0", "1.0.0");
  auto ctx = context();
  ASSERT_TRUE(install_from_input(layout_, ctx, input(first), envelope_of(first)));
  const fs::path next = make_set("r2", "1.1.0", "1.1.0");
  auto m = manifest_of(next);
  m["compatibility"]["bdlWrite"] = "2";
  m["compatibility"]["bdlRead"] = support::json::Value::array({"2"});
  resign(next, m);
  const std::string active = testing::read_file(root() / "active.json");
  EXPECT_EQ(install_from_input(layout_, ctx, input(next), envelope_of(next)).error(), "data_requires_newer_wyk");
  EXPECT_EQ(testing::read_file(root() / "active.json"), active);
  EXPECT_FALSE(fs::exists(root() / "payloads/wyk" / m["wyk"]["pack"]["sha256"].get<std::string>()));
}

TEST_F(Install, SecondInstallWhileOneRunsIsBusy) {
  const fs::path set = make_set("r1", "1.0.0", "1.0.0");
  auto held = lock_file(layout_, kOperationLock);
  ASSERT_TRUE(held);
  auto ctx = context();
  EXPECT_EQ(install_from_input(layout_, ctx, input(set), envelope_of(set)).error(), "installation_busy");
}

}  // namespace
}  // namespace qor::dist
