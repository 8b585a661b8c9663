// Local package registration.

#include "project-manager/vpm/local_packages.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/package_collection.h"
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
  // A home of ours, "vpm-env" below `data`, with no repository listings.
  static std::optional<VpmHome> home_of_ours(const Scratch& data) {
    const auto data_dir = support::BeneathDir::open_root(named(data.path()));
    if (!data_dir) return std::nullopt;
    auto home = VpmHome::open_tree(*data_dir, "vpm-env");
    if (!home) return std::nullopt;
    write_file(data / "vpm-env" / "settings.json", R"({"hideOfficialRepo":true,"hideCuratedRepo":true})");
    return std::move(*home);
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

// A folder of ours registered below the root the caller opened: the folder
// and its package.json are opened below the root, a link at either refused,
// and the settings store the open folder's real path, as for a folder named
// by its path.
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
      {"link", "qor.vpm.local_package_invalid Too many levels of symbolic links"},
      {"linked", "qor.vpm.local_package_invalid package.json is missing"},
      {"folder", "qor.vpm.local_package_invalid package.json is missing"},
      {"empty", "qor.vpm.local_package_invalid package.json is not a valid local VPM package"},
  };
  const auto root = support::BeneathDir::open_root(named(dir_.path()));
  ASSERT_TRUE(root);
  for (const Case& c : cases) {
    fs::remove(vpm_settings_path(named(home_.path())));
    const auto held = vpm_register_local_package_in(backend_, *root, named(dir_.path()), c.folder);
    EXPECT_EQ(held ? std::string() : held.error().code + " " + param(held.error(), "reason"), c.reason) << c.folder;
    const auto settings = load_vpm_settings(named(home_.path())).value();
    EXPECT_EQ(settings.user_package_folders,
              c.reason.empty() ? std::vector<std::string>{fs::canonical(dir_ / "good").string()} : std::vector<std::string>{})
        << c.folder;
  }
}

// In a home of ours a registered folder is reopened as it was first opened:
// the root as named and the names below it, no link followed. The operation
// that registered it holds it only while its hold lives; a later backend
// (the provider started again) reopens it from the record beside the
// settings, never from the stored path; a link put below the root, or a
// path the record does not know, is not offered; the stored text stays.
TEST_F(LocalPackagesTest, OursReopenedAsRegistered) {
  Scratch data;
  const auto home = home_of_ours(data);
  ASSERT_TRUE(home);
  const fs::path art = dir_ / "art1";
  write_file(art / "com.example.tool" / "1.2.0" / "package.json", kPackage);
  write_file(art / "com.example.tool" / "1.2.0" / "Runtime" / "a.txt", "ours");
  const VpmBackend first = vpm_backend_open(*home).value();
  const auto root = support::BeneathDir::open_root(named(art));
  ASSERT_TRUE(root);
  {
    const auto hold = vpm_register_local_package_in(first, *root, named(art), "com.example.tool/1.2.0");
    ASSERT_TRUE(hold) << hold.error().code;
    EXPECT_EQ(first.held->held_count(), 1u);
  }
  EXPECT_EQ(first.held->held_count(), 0u);  // nothing kept past the registering operation
  const std::string stored = fs::canonical(art / "com.example.tool" / "1.2.0").string();
  const std::string settings_text = read_file(data / "vpm-env" / "settings.json");

  const auto locals = [&](const VpmBackend& backend) {
    const auto settings = load_vpm_settings(backend.home).value();
    auto collection = load_package_collection_from_cache(settings, backend.home, backend.held.get());
    EXPECT_TRUE(collection) << (collection ? "" : collection.error());
    return collection ? collection->locals : std::vector<LocalPackage>{};
  };
  const VpmBackend later = vpm_backend_open(*home).value();
  auto found = locals(later);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].stored, stored);
  EXPECT_FALSE(found[0].users_folder);  // never read by the stored path
  ASSERT_TRUE(found[0].ours);
  EXPECT_EQ(found[0].ours->root.path(), art);
  EXPECT_EQ(found[0].ours->below, "com.example.tool/1.2.0");
  EXPECT_EQ(found[0].package.package_id, "com.example.tool");
  EXPECT_EQ(locals(later).size(), 1u);  // the kept manifest of the unchanged file

  // A path of ours the record does not know is not offered either.
  write_file(dir_ / "unknown" / "package.json", R"({"name":"com.example.other","version":"1.0.0"})");
  VpmSettings settings = load_vpm_settings(later.home).value();
  settings.user_package_folders.push_back(fs::canonical(dir_ / "unknown").string());
  ASSERT_TRUE(save_vpm_settings(later.home, settings));
  EXPECT_EQ(locals(later).size(), 1u);

  // The package's folder below the root swapped for a link to a look-alike
  // of the user's, and then only its package.json: neither is read through.
  const fs::path users = dir_ / "users-copy";
  fs::copy(art / "com.example.tool", users, fs::copy_options::recursive);
  write_file(users / "1.2.0" / "secret-notes.txt", "the user's");
  fs::rename(art / "com.example.tool", dir_ / "aside");
  fs::create_directory_symlink(users, art / "com.example.tool");
  EXPECT_TRUE(locals(vpm_backend_open(*home).value()).empty());
  fs::remove(art / "com.example.tool");
  fs::rename(dir_ / "aside", art / "com.example.tool");
  fs::remove(art / "com.example.tool" / "1.2.0" / "package.json");
  fs::create_symlink(users / "1.2.0" / "package.json", art / "com.example.tool" / "1.2.0" / "package.json");
  EXPECT_TRUE(locals(later).empty());
  EXPECT_EQ(load_vpm_settings(later.home)->user_package_folders[0], stored);
  EXPECT_NE(settings_text.find(stored), std::string::npos);
}

// A load for an operation that starts from some package ids looks at the
// folders of ours read before only when those ids reach them: through the
// dependencies of what it offers, and each one reached is checked as any.
TEST_F(LocalPackagesTest, OursLookedAtOnlyWhenReached) {
  Scratch data;
  const auto home = home_of_ours(data);
  ASSERT_TRUE(home);
  const fs::path art = dir_ / "art";
  const std::vector<std::pair<std::string, std::string>> packages = {
      {"com.example.tool", R"("vpmDependencies":{"com.example.dep":"^1.0.0"})"},
      {"com.example.other", ""},
      {"com.example.dep", R"("vpmDependencies":{"com.example.base":"^1.0.0"})"},
      {"com.example.base", ""}};
  const VpmBackend backend = vpm_backend_open(*home).value();
  for (const auto& [id, deps] : packages) {
    write_file(art / id / "1.0.0" / "package.json",
               R"({"name":")" + id + R"(","version":"1.0.0")" + (deps.empty() ? "" : "," + deps) + "}");
    const auto art_root = support::BeneathDir::open_root(named(art));
    ASSERT_TRUE(art_root);
    ASSERT_TRUE(vpm_register_local_package_in(backend, *art_root, named(art), id + "/1.0.0"));
  }
  const auto ids = [&](const std::vector<std::string>* reach) {
    const auto settings = load_vpm_settings(backend.home).value();
    auto collection = load_package_collection_from_cache(settings, backend.home, backend.held.get(), reach);
    EXPECT_TRUE(collection) << (collection ? "" : collection.error());
    std::vector<std::string> out;
    if (collection) {
      for (const LocalPackage& local : collection->locals) out.push_back(local.package.package_id);
    }
    return out;
  };
  const std::vector<std::string> all = {"com.example.tool", "com.example.other", "com.example.dep", "com.example.base"};
  EXPECT_EQ(ids(nullptr), all);
  const std::vector<std::string> tool = {"com.example.tool"};
  EXPECT_EQ(ids(&tool), (std::vector<std::string>{"com.example.tool", "com.example.dep", "com.example.base"}));
  const std::vector<std::string> other = {"com.example.other"};
  EXPECT_EQ(ids(&other), other);

  // A link put at a reached package's manifest is refused as in any load.
  const fs::path manifest = art / "com.example.dep" / "1.0.0" / "package.json";
  fs::rename(manifest, dir_ / "dep-package.json");
  fs::create_symlink(dir_ / "dep-package.json", manifest);
  EXPECT_EQ(ids(&tool), (std::vector<std::string>{"com.example.tool"}));
  EXPECT_EQ(ids(nullptr), (std::vector<std::string>{"com.example.tool", "com.example.other", "com.example.base"}));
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

// "Already present" compares the stored paths component by component, as
// the paths themselves compare.
TEST_F(LocalPackagesTest, AlreadyPresentComparesComponents) {
  write_file(dir_ / "good" / "package.json", kPackage);
  const std::string good = (dir_ / "good").string();
  for (const std::string& listed : {good, good + "/", dir_.path().string() + "//good", good + "x", good + "/.",
                                    dir_.path().string() + "/./good", "/" + good}) {
    VpmSettings s;
    s.user_package_folders.push_back(listed);
    const bool equal = fs::path(listed) == fs::path(good);
    EXPECT_EQ(add_local_package(s, dir_ / "good"), equal ? AddLocalPackage::already_present : AddLocalPackage::added)
        << listed;
  }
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
