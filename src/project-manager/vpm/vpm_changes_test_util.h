#pragma once
// Test-only: a home with one repository of small fixture packages whose
// archives are built here and served by the loopback HTTPS server, a local
// package, and a project whose installed packages and manifest the tests
// set up; plus a hash of a folder tree that sees every file, folder and
// link without following links.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "project-manager/vpm/package_records.h"
#include "project-manager/vpm/vpm_project.h"
#include "project-manager/vpm/vpm_test_util.h"
#include "tests/support/zip_craft.h"

namespace qor::pm::vpm::testing {

// Forks with `start` (which answers the child's pid), waits for the child
// and answers how long it ran in microseconds; -1 when it did not start or
// did not exit 0.
long timed_child_run_us(const std::function<pid_t()>& start);

// SHA-256 over the sorted entries below `root`: relative path, kind, and the
// file's bytes or the link's target. Links are not followed.
std::string tree_hash(const fs::path& root);

class ChangesFixture : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // One version of the repository: vpmDependencies and extra manifest members as JSON text.
  struct Row {
    std::string id;
    std::string version;
    std::string deps = "{}";
    std::string extra;
  };

  Named project() const { return named(dir_ / "proj"); }
  // Empties the project: Packages/ with a manifest {"keep":"me"} and nothing installed.
  void reset_project();
  // Installs `id` at `version` (its vpmDependencies from the repository
  // rows), locks it, and lists it in "dependencies" when `top_level`.
  void installed(const std::string& id, const std::string& version, bool top_level);
  // com.a 1.0.0 (top level) -> com.b 1.2.0 -> com.c 1.0.5, all installed.
  void install_a_chain();
  // com.old installed at top level; Assets/OldSdk, Assets/old.txt,
  // Assets/keep.txt, a link Assets/linked to dir_/outside, and a file dir_/x.
  void legacy_project();
  // Serves `entries` as the archive of `id` `version` (with a zipSHA256 that
  // does not match when `wrong_digest`).
  void serve_archive(const std::string& id, const std::string& version,
                     const std::vector<test_support::TestEntry>& entries, bool wrong_digest = false);
  // Rewrites settings.json; `folders_member` replaces the default local package folders.
  void write_settings(const std::string& folders_member = "");
  // Subscribes the repository by address (https://www.qor.test/files/remote.json)
  // in place of the local repo.json, its cache in Repos/remote.json.
  void use_remote_repo();
  static void take_server_down();

  // The preview as "+id@version -id(Reason) !conflict files[..] folders[..]
  // destructive", or "<code> <version|package|reason>" of an error.
  static std::string summary(const std::expected<ChangePreviewV1, VpmError>& r);

  Scratch dir_;
  Scratch home_;
  VpmBackend backend_;
  std::vector<Row> rows_;
  static std::unique_ptr<test_support::LoopbackServer> server_;

 private:
  void write_listing();
  void write_manifest();
  const Row* row(const std::string& id, const std::string& version) const;
  std::vector<std::pair<std::string, std::string>> deps_;
  std::vector<LockedPackage> locked_;
  std::map<std::string, std::string> archive_digest_;  // "<id>@<version>" -> zipSHA256 listed
  bool remote_ = false;
};

}  // namespace qor::pm::vpm::testing
