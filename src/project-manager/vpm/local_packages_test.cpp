// Local package registration.

#include "project-manager/vpm/local_packages.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/vpm_test_util.h"

namespace qor::pm::vpm::local_packages_test {
namespace {

using testing::param;
using testing::read_file;
using testing::Scratch;
using testing::write_file;

constexpr const char* kPackage = R"({"name":"com.example.tool","version":"1.2.0"})";

class LocalPackagesTest : public ::testing::Test {
 protected:
  std::string reason(const std::expected<void, VpmError>& r) const {
    return r ? std::string() : r.error().code + " " + param(r.error(), "reason");
  }
  Scratch home_;
  Scratch dir_;
  VpmBackend backend_ = vpm_backend_open(named(home_.path())).value();
};

TEST_F(LocalPackagesTest, RegistrationOutcomes) {
  write_file(dir_ / "good" / "package.json", kPackage);
  fs::create_directories(dir_ / "folder" / "package.json");
  write_file(dir_ / "empty" / "package.json", "");
  write_file(dir_ / "blank" / "package.json", std::string(" \0 \0", 4));
  write_file(dir_ / "noversion" / "package.json", R"({"name":"com.x"})");
  write_file(dir_ / "badversion" / "package.json", R"({"name":"com.x","version":"1.2"})");
  write_file(dir_ / "noname" / "package.json", R"({"version":"1.0.0"})");
  write_file(dir_ / "array" / "package.json", "[]");
  fs::create_directory_symlink(dir_ / "good", dir_ / "link");
  const std::string invalid = "qor.vpm.local_package_invalid package.json is not a valid local VPM package";
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {(dir_ / "good").string(), ""},
      {(dir_ / "good").string(), ""},  // again: still saved, listed once
      {(dir_ / "link").string(), ""},
      {(dir_ / "good").string() + "/", ""},
      {(dir_ / "nowhere").string(), "qor.vpm.local_package_invalid No such file or directory"},
      {(dir_ / "folder").string(), "qor.vpm.local_package_invalid package.json is missing"},
      {(dir_ / "empty").string(), invalid},
      {(dir_ / "blank").string(), invalid},
      {(dir_ / "noversion").string(), invalid},
      {(dir_ / "badversion").string(), invalid},
      {(dir_ / "noname").string(), invalid},
      {(dir_ / "array").string(), invalid},
  };
  for (const Case& c : cases) {
    fs::remove(vpm_settings_path(named(home_.path())));
    if (c.path.ends_with("good") || c.path.ends_with("good/") || c.path.ends_with("link")) {
      ASSERT_TRUE(vpm_register_local_package(backend_, (dir_ / "good").string()));
    }
    const std::string before = read_file(vpm_settings_path(named(home_.path())));
    EXPECT_EQ(reason(vpm_register_local_package(backend_, c.path)), c.reason) << c.path;
    const auto settings = load_vpm_settings(named(home_.path())).value();
    if (c.reason.empty()) {
      EXPECT_EQ(settings.user_package_folders, std::vector<std::string>{fs::canonical(dir_ / "good").string()});
    } else {
      EXPECT_EQ(read_file(vpm_settings_path(named(home_.path()))), before) << c.path;  // not saved
    }
  }
}

// A folder of ours registered as the caller opened it: its package.json is
// read below it, never through a link, and the settings store the open
// folder's real path, as for a folder named by its path.
TEST_F(LocalPackagesTest, OpenFolderOutcomes) {
  write_file(dir_ / "good" / "package.json", kPackage);
  fs::create_directory_symlink(dir_ / "good", dir_ / "link");
  fs::create_directories(dir_ / "linked");
  fs::create_symlink(dir_ / "good" / "package.json", dir_ / "linked" / "package.json");
  fs::create_directories(dir_ / "folder" / "package.json");
  write_file(dir_ / "empty" / "package.json", "");
  struct Case {
    std::string folder;
    std::string reason;
  };
  const Case cases[] = {
      {"good", ""},
      {"link", ""},
      {"linked", "qor.vpm.local_package_invalid package.json is missing"},
      {"folder", "qor.vpm.local_package_invalid package.json is missing"},
      {"empty", "qor.vpm.local_package_invalid package.json is not a valid local VPM package"},
  };
  for (const Case& c : cases) {
    fs::remove(vpm_settings_path(named(home_.path())));
    const auto folder = support::BeneathDir::open_root(named(dir_ / c.folder));
    ASSERT_TRUE(folder) << c.folder;
    EXPECT_EQ(reason(vpm_register_local_package_in(backend_, *folder)), c.reason) << c.folder;
    const auto settings = load_vpm_settings(named(home_.path())).value();
    EXPECT_EQ(settings.user_package_folders,
              c.reason.empty() ? std::vector<std::string>{fs::canonical(dir_ / "good").string()} : std::vector<std::string>{})
        << c.folder;
  }
}

TEST_F(LocalPackagesTest, AlreadyPresentStillSaves) {
  write_file(dir_ / "good" / "package.json", kPackage);
  ASSERT_TRUE(vpm_register_local_package(backend_, (dir_ / "good").string()));
  const fs::path settings = vpm_settings_path(named(home_.path()));
  fs::remove(settings);
  VpmSettings s;
  s.user_package_folders.push_back(fs::canonical(dir_ / "good").string());
  s.raw = support::json::Value{{"userProjects", support::json::Value::array()}};
  ASSERT_TRUE(save_vpm_settings(named(home_.path()), s));
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(settings, old_time);
  ASSERT_TRUE(vpm_register_local_package(backend_, (dir_ / "good").string()));
  EXPECT_NE(fs::last_write_time(settings), old_time);
  EXPECT_EQ(load_vpm_settings(named(home_.path()))->user_package_folders.size(), 1u);
}

TEST_F(LocalPackagesTest, ClientAnswers) {
  write_file(dir_ / "good" / "package.json", kPackage);
  VpmSettings s;
  EXPECT_EQ(add_local_package(s, "relative/path"), AddLocalPackage::not_absolute);
  EXPECT_EQ(add_local_package(s, dir_ / "missing"), AddLocalPackage::not_a_package);
  EXPECT_EQ(add_local_package(s, dir_ / "good"), AddLocalPackage::added);
  EXPECT_EQ(add_local_package(s, dir_ / "good"), AddLocalPackage::already_present);
  EXPECT_EQ(s.user_package_folders.size(), 1u);
}

TEST_F(LocalPackagesTest, UnreadableSettingsAreRegisterFailures) {
  write_file(dir_ / "good" / "package.json", kPackage);
  write_file(vpm_settings_path(named(home_.path())), "{]");
  const auto r = vpm_register_local_package(backend_, (dir_ / "good").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "qor.vpm.local_package_register_failed");
  EXPECT_TRUE(param(r.error(), "reason").starts_with("loading isolated VPM settings: settings.json: "));
}

}  // namespace
}  // namespace qor::pm::vpm
