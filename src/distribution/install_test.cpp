// Installing from an input folder: the runtime archive's checks, which wyk
// module ends up active, reinstalling, and cancellation while unpacking.

#include "distribution/install.h"

#include <zip.h>

#include <gtest/gtest.h>

#include "distribution/documents.h"
#include "distribution/release_set_test_util.h"
#include "distribution/stored.h"
#include "support/digest.h"

namespace qor::dist {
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

FileObject listed(const std::string& path, const std::string& content) {
  return FileObject{path, content.size(), support::sha256_hex(content), 0};
}

class Install : public testing::ReleaseSets {};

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
    EXPECT_EQ(extract_runtime_archive(ctx, dir_ / "a.zip", dir_ / "out", files).error(), c.error) << c.error;
  }
  testing::write_file(dir_ / "b.zip", "not an archive");
  auto ctx = context();
  EXPECT_EQ(extract_runtime_archive(ctx, dir_ / "b.zip", dir_ / "out", files).error(), "invalid_runtime_archive");

  // Folders are made without a report; files keep their execute bit.
  write_zip(dir_ / "c.zip", {{"sub/", "", 040755}, {"electron.exe", "exe", 0100755}, {"LICENSE", "lic"}});
  phases_.clear();
  ASSERT_TRUE(extract_runtime_archive(ctx, dir_ / "c.zip", dir_ / "ok", files));
  EXPECT_TRUE(fs::is_directory(dir_ / "ok/sub"));
  EXPECT_NE(fs::status(dir_ / "ok/electron.exe").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(dir_ / "ok/LICENSE").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(phases_, (std::vector<std::string>{"extracting", "extracting"}));

  ctx.cancel->store(true);
  EXPECT_EQ(extract_runtime_archive(ctx, dir_ / "c.zip", dir_ / "ok2", files).error(), "cancelled");
}

TEST_F(Install, FreshThenSameReleaseAgain) {
  const fs::path set = make_set("r1", "1.0.0", "1.0.0");
  auto ctx = context();
  ASSERT_TRUE(install_from_input(layout_, ctx, set, envelope_of(set)));
  EXPECT_FALSE(fs::exists(root() / "previous.json"));
  EXPECT_EQ(phases_.back(), "ready");
  const std::string active = testing::read_file(root() / "active.json");

  // Again: everything verifies in place, so nothing is read from the input.
  fs::remove(set / "host.bin");
  fs::remove(set / "wyk.bin");
  fs::remove(set / "runtime.zip");
  phases_.clear();
  auto again = context();
  ASSERT_TRUE(install_from_input(layout_, again, set, envelope_of(set)));
  EXPECT_EQ(testing::read_file(root() / "active.json"), active);
  EXPECT_FALSE(fs::exists(root() / "previous.json"));
  EXPECT_EQ(again.transferred_bytes, 0u);
  EXPECT_EQ(std::count(phases_.begin(), phases_.end(), "runtime-reused"), 1);
}

TEST_F(Install, NewerInstalledWykStaysWithTheNewHost) {
  const fs::path newer = make_set("r1", "1.0.0", "2.0.0");
  auto ctx = context();
  ASSERT_TRUE(install_from_input(layout_, ctx, newer, envelope_of(newer)));
  const fs::path older = make_set("r2", "1.1.0", "1.5.0");
  ASSERT_TRUE(install_from_input(layout_, ctx, older, envelope_of(older)));
  const Active active = parse_active(testing::read_file(root() / "active.json")).value();
  EXPECT_EQ(active.host_manifest, id_of(older));
  EXPECT_EQ(active.wyk_manifest, id_of(newer));
  EXPECT_EQ(parse_active(testing::read_file(root() / "previous.json")).value().host_manifest, id_of(newer));
}

TEST_F(Install, DataTheNewReleaseCannotReadIsRefused) {
  const fs::path first = make_set("r1", "1.0.0", "1.0.0");
  auto ctx = context();
  ASSERT_TRUE(install_from_input(layout_, ctx, first, envelope_of(first)));
  const fs::path next = make_set("r2", "1.1.0", "1.1.0");
  auto m = manifest_of(next);
  m["compatibility"]["bdlWrite"] = "2";
  m["compatibility"]["bdlRead"] = support::json::Value::array({"2"});
  resign(next, m);
  const std::string active = testing::read_file(root() / "active.json");
  EXPECT_EQ(install_from_input(layout_, ctx, next, envelope_of(next)).error(), "data_requires_newer_wyk");
  EXPECT_EQ(testing::read_file(root() / "active.json"), active);
  EXPECT_FALSE(fs::exists(root() / "payloads/wyk" / m["wyk"]["pack"]["sha256"].get<std::string>()));
}

TEST_F(Install, SecondInstallWhileOneRunsIsBusy) {
  const fs::path set = make_set("r1", "1.0.0", "1.0.0");
  auto held = lock_file(layout_, kOperationLock);
  ASSERT_TRUE(held);
  auto ctx = context();
  EXPECT_EQ(install_from_input(layout_, ctx, set, envelope_of(set)).error(), "installation_busy");
}

}  // namespace
}  // namespace qor::dist
