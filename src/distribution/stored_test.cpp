#include "distribution/stored.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "distribution/release_test_util.h"
#include "distribution/settings.h"
#include "distribution/test_support.h"
#include "support/digest.h"

namespace qor::dist::stored_test {
namespace {

namespace fs = std::filesystem;
using support::json::Value;
using testing::TempDir;

class StoredManifests : public ::testing::Test {
 protected:
  StoredManifests() : layout_{*layout_of_folder(support::RootName::named(dir_.path()), built_in_trust_key())} {}

  fs::path manifest_path(std::string_view id) const { return dir_.path() / "manifests" / (std::string(id) + ".json"); }

  TempDir dir_;
  InstallLayout layout_;
};

TEST_F(StoredManifests, StoresOnceAndLoadsAgain) {
  const std::string envelope = testing::signed_release(testing::valid_manifest());
  const auto stored = store_manifest(layout_, envelope);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->id, support::sha256_hex(envelope));
  EXPECT_EQ(stored->manifest.release_version, "1.4.0");
  EXPECT_EQ(testing::read_file(manifest_path(stored->id)), envelope);

  const auto again = store_manifest(layout_, envelope);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, stored->id);
  // Only the envelope stays behind: no temporary files.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_ / "manifests")) ++entries;
  EXPECT_EQ(entries, 1u);

  const auto with_newline = store_manifest(layout_, envelope + "\n");
  ASSERT_TRUE(with_newline);
  EXPECT_NE(with_newline->id, stored->id);

  const auto loaded = load_stored_manifest(layout_, stored->id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->wyk.version, "2.1.0");
}

TEST_F(StoredManifests, RefusesBadEnvelopesAndChangedFiles) {
  Value bad = testing::valid_manifest();
  bad["product"] = "qor";
  EXPECT_EQ(store_manifest(layout_, testing::signed_release(bad)).error(), "unsupported_release");
  const std::string foreign =
      testing::signed_release(testing::valid_manifest(), testing::Signer(std::string(64, '1')));
  EXPECT_EQ(store_manifest(layout_, foreign).error(), "invalid_release_signature");
  EXPECT_FALSE(fs::exists(dir_ / "manifests") && !fs::is_empty(dir_ / "manifests"));

  const std::string envelope = testing::signed_release(testing::valid_manifest());
  const std::string id = support::sha256_hex(envelope);
  // Different bytes already under the id.
  testing::write_file(manifest_path(id), envelope + " ");
  EXPECT_EQ(store_manifest(layout_, envelope).error(), "manifest_integrity_failed");
  EXPECT_EQ(load_stored_manifest(layout_, id).error(), "manifest_integrity_failed");
}

TEST_F(StoredManifests, FailedWriteLeavesNothingUnderTheId) {
  const std::string envelope = testing::signed_release(testing::valid_manifest());
  const std::string id = support::sha256_hex(envelope);
  // A child whose file-size limit cuts the write short.
  const pid_t child = ::fork();
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100, 100};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto r = store_manifest(layout_, envelope);
    ::_exit(r ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(manifest_path(id)));
  EXPECT_TRUE(fs::is_empty(dir_ / "manifests"));
  // The release can still be stored whole afterwards.
  ASSERT_TRUE(store_manifest(layout_, envelope));
  EXPECT_TRUE(load_stored_manifest(layout_, id));
}

TEST_F(StoredManifests, IdentityRules) {
  const std::string envelope = testing::signed_release(testing::valid_manifest());
  const auto stored = store_manifest(layout_, envelope);
  ASSERT_TRUE(stored);
  std::string upper = stored->id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(load_stored_manifest(layout_, stored->id.substr(1)).error(), "invalid_manifest_identity");
  EXPECT_EQ(load_stored_manifest(layout_, stored->id.substr(1) + "g").error(), "invalid_manifest_identity");
  // The upper-case form passes the shape test, reads the envelope stored
  // under the lower-case name and never loads.
  ASSERT_FALSE(fs::exists(manifest_path(upper)));
  EXPECT_EQ(load_stored_manifest(layout_, upper).error(), "manifest_integrity_failed");
  // One letter in upper case is enough.
  std::string mixed = stored->id;
  const std::size_t letter = mixed.find_first_of("abcdef");
  ASSERT_NE(letter, std::string::npos);
  mixed[letter] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[letter])));
  EXPECT_EQ(load_stored_manifest(layout_, mixed).error(), "manifest_integrity_failed");
  // A missing file is the read failure's text.
  const auto missing = load_stored_manifest(layout_, std::string(64, '0'));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("os error 2"), std::string::npos) << missing.error();
}

TEST_F(StoredManifests, StateFiles) {
  const auto stored = store_manifest(layout_, testing::signed_release(testing::valid_manifest()));
  ASSERT_TRUE(stored);
  const std::string id = stored->id;

  EXPECT_FALSE(read_active(layout_));  // missing active.json: the read failure
  testing::write_file(dir_ / "active.json", R"({"schemaVersion":"0.2","hostManifest":"x","wykManifest":"y"})");
  EXPECT_EQ(read_active(layout_).error(), "unsupported_installed_layout");
  testing::write_file(dir_ / "active.json",
                      R"({"wykManifest":")" + id + R"(","hostManifest":")" + id + R"(","schemaVersion":"0.1"})" "\n");
  const auto active = read_active(layout_);
  ASSERT_TRUE(active) << active.error();
  EXPECT_EQ(active->host_manifest, id);
  testing::write_file(dir_ / "previous.json",
                      R"({"schemaVersion":"0.1","hostManifest":"a","wykManifest":"b","runtimeManifest":"c"})");
  EXPECT_FALSE(read_state_document(layout_, "previous.json"));

  // A changed stored envelope fails every read that names it.
  testing::write_file(dir_ / "manifests" / (id + ".json"), testing::read_file(dir_ / "manifests" / (id + ".json")) + " ");
  EXPECT_EQ(read_active(layout_).error(), "manifest_integrity_failed");
}

// The one reader of the active installation hands back each release under
// the role "active.json" gives it, and fails on whichever of them is missing.
TEST_F(StoredManifests, ActiveInstallationLoadsBothNamedReleases) {
  Value first = testing::valid_manifest();
  first["host"]["build"] = std::string(40, 'c');
  Value second = testing::valid_manifest();
  second["host"]["build"] = std::string(40, 'd');
  const auto a = store_manifest(layout_, testing::signed_release(first));
  const auto b = store_manifest(layout_, testing::signed_release(second));
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  const std::string missing(64, 'e');
  struct Case {
    std::string host, wyk;
    char host_build, wyk_build;  // the host build's digit of each; 0: the read fails
  } cases[] = {
      {a->id, b->id, 'c', 'd'},
      {b->id, a->id, 'd', 'c'},
      {missing, a->id, 0, 0},
      {a->id, missing, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.substr(0, 4) + " " + c.wyk.substr(0, 4));
    testing::write_file(dir_ / "active.json",
                        R"({"schemaVersion":"0.1","hostManifest":")" + c.host + R"(","wykManifest":")" + c.wyk + R"("})");
    const auto installation = read_active_installation(layout_);
    if (c.host_build == 0) {
      ASSERT_FALSE(installation);
      EXPECT_NE(installation.error().find(missing), std::string::npos) << installation.error();
      EXPECT_EQ(read_active(layout_).error(), installation.error());
      continue;
    }
    ASSERT_TRUE(installation) << installation.error();
    EXPECT_EQ(installation->state.host_manifest, c.host);
    EXPECT_EQ(installation->state.wyk_manifest, c.wyk);
    EXPECT_EQ(installation->host.host.build, std::string(40, c.host_build));
    EXPECT_EQ(installation->wyk.host.build, std::string(40, c.wyk_build));
  }
}

TEST_F(StoredManifests, PendingUpdate) {
  const auto none = read_pending(layout_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  const auto stored = store_manifest(layout_, testing::signed_release(testing::valid_manifest()));
  ASSERT_TRUE(stored);
  const auto pending = [&](std::string_view schema, std::string_view id, std::string_view state) {
    testing::write_file(dir_ / "pending.json", fmt::format(R"({{"schemaVersion":"{}","manifest":"{}","state":"{}","requested":false}})", schema, id, state));
    return read_pending(layout_);
  };
  const auto staged = pending("0.1", stored->id, "staged");
  ASSERT_TRUE(staged && staged->has_value()) << (staged ? "" : staged.error());
  EXPECT_EQ((*staged)->state, "staged");
  EXPECT_TRUE(pending("0.1", stored->id, "interrupted"));
  EXPECT_EQ(pending("0.1", stored->id, "requested").error(), "invalid_pending_update");
  EXPECT_EQ(pending("0.1", stored->id, "ready").error(), "invalid_pending_update");
  EXPECT_EQ(pending("0.2", stored->id, "staged").error(), "invalid_pending_update");
  const auto deleted = pending("0.1", std::string(64, 'e'), "staged");
  ASSERT_FALSE(deleted);
  EXPECT_NE(deleted.error().find("os error 2"), std::string::npos) << deleted.error();
}

}  // namespace
}  // namespace qor::dist
