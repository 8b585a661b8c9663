// Local package registration.

#include "project-manager/vpm/local_packages.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "project-manager/vpm/package_collection.h"
#include "project-manager/vpm/package_origins.h"
#include "project-manager/vpm/vpm_changes.h"
#include "project-manager/vpm/vpm_changes_test_util.h"
#include "project-manager/vpm/vpm_test_util.h"

namespace qor::pm::vpm::local_packages_test {
namespace {

using testing::param;
using testing::read_file;
using testing::Scratch;
using testing::tree_hash;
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
  const auto ids = [&](const std::vector<std::string>* reach, std::optional<VpmSettings> given = std::nullopt) {
    const auto settings = given ? *given : load_vpm_settings(backend.home).value();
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
  // A folder the settings no longer list is not offered, nor reached through.
  VpmSettings unlisted = load_vpm_settings(backend.home).value();
  std::vector<std::string> listed;
  for (const std::string& folder : unlisted.user_package_folders) {
    if (!folder.ends_with("com.example.dep/1.0.0")) listed.push_back(folder);
  }
  unlisted.user_package_folders = listed;
  EXPECT_EQ(ids(&tool, unlisted), tool);
  EXPECT_EQ(ids(nullptr, unlisted), (std::vector<std::string>{"com.example.tool", "com.example.other", "com.example.base"}));

  // A link put at a reached package's manifest is refused as in any load.
  const fs::path manifest = art / "com.example.dep" / "1.0.0" / "package.json";
  fs::rename(manifest, dir_ / "dep-package.json");
  fs::create_symlink(dir_ / "dep-package.json", manifest);
  EXPECT_EQ(ids(&tool), (std::vector<std::string>{"com.example.tool"}));
  EXPECT_EQ(ids(nullptr), (std::vector<std::string>{"com.example.tool", "com.example.other", "com.example.base"}));
}

// A folder of ours is offered only while the root and the folder reached
// are the ones registered: the artifact root made a link to a folder of the
// user's holding a copy of the package (and a file of the user's), or the
// package folder replaced by a copy of itself, is not offered, by a load
// for an operation or of every folder, and an install cannot reopen it; put
// back, it is offered again.
TEST_F(LocalPackagesTest, OursOfferedOnlyWhileTheRegisteredFolder) {
  Scratch data;
  const auto home = home_of_ours(data);
  ASSERT_TRUE(home);
  const fs::path art = dir_ / "art1";
  const fs::path folder = art / "com.example.tool" / "1.2.0";
  write_file(folder / "package.json", kPackage);
  write_file(folder / "Runtime" / "a.txt", "ours");
  {
    const VpmBackend first = vpm_backend_open(*home).value();
    const auto root = support::BeneathDir::open_root(named(art));
    ASSERT_TRUE(root);
    ASSERT_TRUE(vpm_register_local_package_in(first, *root, named(art), "com.example.tool/1.2.0"));
  }
  const std::vector<std::string> tool = {"com.example.tool"};
  // The locals a provider started now offers (for an install of the tool,
  // and for a listing), and whether each can be reopened as registered.
  const auto offered = [&]() {
    const VpmBackend later = vpm_backend_open(*home).value();
    const auto settings = load_vpm_settings(later.home).value();
    std::vector<std::size_t> counts;
    for (const auto* reach : {&tool, static_cast<const std::vector<std::string>*>(nullptr)}) {
      auto collection = load_package_collection_from_cache(settings, later.home, later.held.get(), reach);
      EXPECT_TRUE(collection);
      counts.push_back(collection ? collection->locals.size() : 99);
      if (collection && !collection->locals.empty()) {
        EXPECT_EQ(collection->locals[0].package.package_id, "com.example.tool");
      }
    }
    const auto origins = load_package_origins(later.home, "com.example.tool").value();
    EXPECT_EQ(origins->size(), 1u);
    const bool opens = !origins->empty() && (*origins)[0]->open().has_value();
    return std::pair{counts, opens};
  };
  const std::pair<std::vector<std::size_t>, bool> shown{{1, 1}, true};
  const std::pair<std::vector<std::size_t>, bool> hidden{{0, 0}, false};
  ASSERT_EQ(offered(), shown);

  const fs::path users = dir_ / "users";
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"the root a link to the user's copy",
       [&] {
         fs::copy(art, users, fs::copy_options::recursive);
         write_file(users / "com.example.tool" / "1.2.0" / "secret-notes.txt", "the user's");
         fs::rename(art, dir_ / "art1-aside");
         fs::create_directory_symlink(users, art);
       },
       [&] {
         fs::remove(art);
         fs::rename(dir_ / "art1-aside", art);
         fs::remove_all(users);
       }},
      {"the package folder a copy of itself",
       [&] {
         fs::copy(folder, dir_ / "copy", fs::copy_options::recursive);
         fs::rename(folder, dir_ / "folder-aside");
         fs::rename(dir_ / "copy", folder);
       },
       [&] {
         fs::remove_all(folder);
         fs::rename(dir_ / "folder-aside", folder);
       }},
      {"the root a copy of itself",
       [&] {
         fs::copy(art, dir_ / "art-copy", fs::copy_options::recursive);
         fs::rename(art, dir_ / "art1-aside");
         fs::rename(dir_ / "art-copy", art);
       },
       [&] {
         fs::remove_all(art);
         fs::rename(dir_ / "art1-aside", art);
       }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(offered(), hidden) << c.what;
    c.undo();
    EXPECT_EQ(offered(), shown) << c.what;
  }
}

// When a folder is registered with an id and version another folder was
// registered with, the later registration is the one offered, by the
// backend that registered both and by one started afterwards; other
// versions of the id stay offered.
TEST_F(LocalPackagesTest, LatestRegistrationOfAVersionIsOffered) {
  Scratch data;
  const auto home = home_of_ours(data);
  ASSERT_TRUE(home);
  const VpmBackend backend = vpm_backend_open(*home).value();
  const auto make = [&](const std::string& art, const std::string& version, const std::string& content) {
    const fs::path folder = dir_ / art / "com.example.tool" / version;
    write_file(folder / "package.json", R"({"name":"com.example.tool","version":")" + version + R"("})");
    write_file(folder / "Runtime" / "a.txt", content);
  };
  const auto do_register = [&](const std::string& art, const std::string& version) {
    const auto root = support::BeneathDir::open_root(named(dir_ / art));
    ASSERT_TRUE(root);
    ASSERT_TRUE(vpm_register_local_package_in(backend, *root, named(dir_ / art), "com.example.tool/" + version));
  };
  // The stored folders offered, by this backend and a later one, for an
  // install of the tool and for a listing.
  const auto offered = [&]() {
    std::vector<std::string> out;
    for (const VpmBackend& b : {backend, vpm_backend_open(*home).value()}) {
      const auto settings = load_vpm_settings(b.home).value();
      const std::vector<std::string> tool = {"com.example.tool"};
      for (const auto* reach : {&tool, static_cast<const std::vector<std::string>*>(nullptr)}) {
        auto collection = load_package_collection_from_cache(settings, b.home, b.held.get(), reach);
        EXPECT_TRUE(collection);
        std::string line;
        if (collection) {
          for (const LocalPackage& local : collection->locals)
            line += fs::path(local.stored).parent_path().parent_path().filename().string() + "@" +
                    local.package.version_text + " ";
        }
        out.push_back(line);
      }
    }
    return out;
  };
  const auto all = [](const std::string& line) { return std::vector<std::string>(4, line); };
  make("art1", "0.1.0", "first");
  make("art2", "0.1.0", "second");
  make("art3", "0.2.0", "third");
  do_register("art1", "0.1.0");
  EXPECT_EQ(offered(), all("art1@0.1.0 "));
  do_register("art2", "0.1.0");
  EXPECT_EQ(offered(), all("art2@0.1.0 "));
  do_register("art3", "0.2.0");
  EXPECT_EQ(offered(), all("art2@0.1.0 art3@0.2.0 "));
  do_register("art1", "0.1.0");  // built again into the first folder
  EXPECT_EQ(offered(), all("art1@0.1.0 art3@0.2.0 "));
  EXPECT_EQ(load_vpm_settings(backend.home)->user_package_folders.size(), 3u);  // the settings keep every folder
}

// A load for an operation reads the records of the ids it reaches alone:
// the folder of an id it does not reach is not opened (its manifest is not
// read), and a record of another id that cannot be decoded costs it nothing.
TEST_F(LocalPackagesTest, OursOfIdsNotReachedAreNotRead) {
  Scratch data;
  const auto home = home_of_ours(data);
  ASSERT_TRUE(home);
  const fs::path art = dir_ / "art";
  {
    const VpmBackend first = vpm_backend_open(*home).value();
    for (const std::string id : {"com.example.tool", "com.example.other"}) {
      write_file(art / id / "1.0.0" / "package.json", R"({"name":")" + id + R"(","version":"1.0.0"})");
      const auto root = support::BeneathDir::open_root(named(art));
      ASSERT_TRUE(root);
      ASSERT_TRUE(vpm_register_local_package_in(first, *root, named(art), id + "/1.0.0"));
    }
  }
  const auto status_of = [&](const std::string& id) {
    struct stat st {};
    EXPECT_EQ(::stat((art / id / "1.0.0" / "package.json").c_str(), &st), 0);
    return st;
  };
  const auto stored = [&](const std::string& id) { return fs::canonical(art / id / "1.0.0").string(); };
  // A provider started now, planning an install of the tool.
  const VpmBackend later = vpm_backend_open(*home).value();
  const auto settings = load_vpm_settings(later.home).value();
  const std::vector<std::string> tool = {"com.example.tool"};
  auto collection = load_package_collection_from_cache(settings, later.home, later.held.get(), &tool);
  ASSERT_TRUE(collection);
  ASSERT_EQ(collection->locals.size(), 1u);
  EXPECT_EQ(collection->locals[0].package.package_id, "com.example.tool");
  EXPECT_TRUE(later.held->manifest(stored("com.example.tool"), status_of("com.example.tool")));
  EXPECT_FALSE(later.held->manifest(stored("com.example.other"), status_of("com.example.other")));  // never read

  // The other id's record spoilt: the tool's operations go on as before.
  const fs::path records = data / "vpm-env" / std::string(kPackageOriginsFolder);
  for (const auto& entry : fs::directory_iterator(records)) {
    if (read_file(entry.path()).find("com.example.other") != std::string::npos) write_file(entry.path(), "{]");
  }
  collection = load_package_collection_from_cache(settings, later.home, later.held.get(), &tool);
  ASSERT_TRUE(collection);
  EXPECT_EQ(collection->locals.size(), 1u);
  collection = load_package_collection_from_cache(settings, later.home, later.held.get(), nullptr);
  ASSERT_TRUE(collection);
  EXPECT_EQ(collection->locals.size(), 1u);  // a listing leaves the spoilt record out
}

// The latest build of a package is the one installed: a project that holds
// the id and version of a local package of ours with other content gets the
// content of the folder registered last, by the backend that registered it
// and by one started afterwards; a project that holds that content already
// is left as it is, with .meta files the editor wrote beside it and with a
// file the user added; a build of the same content into another folder is
// no reason to install either.
TEST_F(LocalPackagesTest, InstallGivesTheLatestBuildOfAVersion) {
  Scratch data;
  const auto home = home_of_ours(data);
  ASSERT_TRUE(home);
  const fs::path project = dir_ / "Project";
  fs::create_directories(project / "Packages");
  const std::string id = "com.example.tool";
  const auto build = [&](const std::string& art, const std::string& content) {
    const fs::path folder = dir_ / art / id / "0.1.0";
    write_file(folder / "package.json", R"({"name":"com.example.tool","version":"0.1.0"})");
    write_file(folder / "Runtime" / "body.fbx", content);
    write_file(folder / "Runtime" / "body.fbx.meta", "guid: 1");
    return folder;
  };
  const auto install = [&](const VpmBackend& backend) -> std::string {
    auto preview = vpm_preview_changes(backend, named(project), {{id, {}}});
    if (!preview) return preview.error().code;
    std::string items;
    for (const auto& item : preview->items) items += item.package_id + "@" + item.version.value_or("") + " ";
    if (auto applied = vpm_apply_changes(backend, named(project), {{id, {}}}, preview->digest); !applied)
      return applied.error().code;
    return items;
  };
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "with a restart between the runs" : "in one backend");
    fs::remove_all(project / "Packages");
    fs::create_directories(project / "Packages");
    std::optional<VpmBackend> backend = vpm_backend_open(*home).value();
    const auto do_register = [&](const std::string& art) {
      const auto root = support::BeneathDir::open_root(named(dir_ / art));
      ASSERT_TRUE(root);
      ASSERT_TRUE(vpm_register_local_package_in(*backend, *root, named(dir_ / art), id + "/0.1.0"));
    };
    const fs::path first = build(restart ? "r-art1" : "art1", "first build");
    const fs::path second = build(restart ? "r-art2" : "art2", "second build");
    do_register(restart ? "r-art1" : "art1");
    EXPECT_EQ(install(*backend), id + "@0.1.0 ");
    EXPECT_EQ(tree_hash(project / "Packages" / id), tree_hash(first));
    if (restart) backend = vpm_backend_open(*home).value();
    do_register(restart ? "r-art2" : "art2");
    if (restart) backend = vpm_backend_open(*home).value();
    EXPECT_EQ(install(*backend), id + "@0.1.0 ");
    EXPECT_EQ(tree_hash(project / "Packages" / id), tree_hash(second));
    EXPECT_EQ(install(*backend), "");  // holds that content now
    write_file(project / "Packages" / id / "Runtime.meta", "guid: 2");
    EXPECT_EQ(install(*backend), "");
    write_file(project / "Packages" / id / "Runtime" / "notes.txt", "added");
    EXPECT_EQ(install(*backend), "");
    EXPECT_EQ(read_file(project / "Packages" / id / "Runtime" / "notes.txt"), "added");
    // A build of the first content again: installed over the user's file,
    // which is kept.
    fs::remove(project / "Packages" / id / "Runtime.meta");
    build(restart ? "r-art3" : "art3", "first build");
    do_register(restart ? "r-art3" : "art3");
    EXPECT_EQ(install(*backend), id + "@0.1.0 ");
    EXPECT_EQ(tree_hash(project / "Packages" / id), tree_hash(first));
    // And once more, the same content built anew elsewhere: the copy holds
    // it already, nothing to install.
    build(restart ? "r-art4" : "art4", "first build");
    do_register(restart ? "r-art4" : "art4");
    EXPECT_EQ(install(*backend), "");
  }
}

// Every regular file below `folder` with its bytes, by relative name.
std::map<std::string, std::string> files_below(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).generic_string()] = read_file(entry.path());
  return out;
}

// The user's own package, installed, then changed in the project: that is
// no reason to install it again. When its folder then changes under the
// same version, the new content replaces the project's copy, and a copy
// the user changed is kept whole below the project's .qor/kept-packages/,
// named in the answer; one where only the editor wrote .meta files is
// replaced and gone.
TEST_F(LocalPackagesTest, ACopyTheUserChangedIsKeptWhenANewBuildReplacesIt) {
  const std::string id = "com.user.widget";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;  // of the project's copy
    bool kept;
  };
  const std::vector<Case> cases = {
      {"untouched", [](const fs::path&) {}, false},
      {"the editor's .meta files",
       [](const fs::path& copy) {
         write_file(copy / "Runtime.meta", "guid: 9");
         write_file(copy / "Runtime" / "w.cs.meta", "guid: 8");
       },
       false},
      {"an edited file", [](const fs::path& copy) { write_file(copy / "Runtime" / "w.cs", "// mine\n"); }, true},
      {"an added file", [](const fs::path& copy) { write_file(copy / "Runtime" / "my-extra.txt", "extra"); }, true},
      {"a removed file", [](const fs::path& copy) { fs::remove(copy / "Runtime" / "w.cs"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch work;
    write_file(vpm_settings_path(work / "home"), R"({"hideOfficialRepo":true,"hideCuratedRepo":true})");
    const VpmBackend backend = vpm_backend_open(named(work / "home")).value();
    const fs::path folder = work / "widget";
    write_file(folder / "package.json", R"({"name":"com.user.widget","version":"1.0.0"})");
    write_file(folder / "Runtime" / "w.cs", "// 1\n");
    write_file(folder / "Runtime" / "w.cs.meta", "guid: 1");
    const fs::path project = work / "Project";
    fs::create_directories(project / "Packages");
    ASSERT_TRUE(vpm_register_local_package(backend, folder.string()));
    support::json::Value answer;
    const auto install = [&]() -> std::string {
      auto preview = vpm_preview_changes(backend, named(project), {{id, std::string("1.0.0")}});
      if (!preview) return preview.error().code;
      std::string items;
      for (const auto& item : preview->items) items += item.package_id + "@" + item.version.value_or("") + " ";
      auto applied = vpm_apply_changes(backend, named(project), {{id, std::string("1.0.0")}}, preview->digest);
      if (!applied) return applied.error().code + " " + param(applied.error(), "reason");
      answer = *applied;
      return items;
    };
    ASSERT_EQ(install(), id + "@1.0.0 ");
    const fs::path copy = project / "Packages" / id;
    c.change(copy);
    const auto users = files_below(copy);
    EXPECT_EQ(install(), "");
    EXPECT_EQ(files_below(copy), users);

    write_file(folder / "Runtime" / "w.cs", "// 2\n");
    EXPECT_EQ(install(), id + "@1.0.0 ");
    EXPECT_EQ(tree_hash(copy), tree_hash(folder));
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(project / "Packages")) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{id, "vpm-manifest.json"}));
    const auto kept = answer.find("keptCopies");
    if (!c.kept) {
      EXPECT_FALSE(answer.contains("keptCopies")) << support::json::write_compact(answer);
      EXPECT_TRUE(!fs::exists(project / ".qor" / "kept-packages") || fs::is_empty(project / ".qor" / "kept-packages"));
      continue;
    }
    ASSERT_TRUE(kept != answer.end());
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ((*kept)[0]["packageId"], id);
    const fs::path where = (*kept)[0]["folder"].get<std::string>();
    EXPECT_EQ(where.parent_path().parent_path(), project / ".qor" / "kept-packages");
    EXPECT_EQ(files_below(where), users);
    // The kept copy is the user's now: a later build replaces the new copy
    // and keeps nothing more.
    write_file(folder / "Runtime" / "w.cs", "// 3\n");
    EXPECT_EQ(install(), id + "@1.0.0 ");
    EXPECT_FALSE(answer.contains("keptCopies"));
    EXPECT_EQ(files_below(where), users);
  }
}

// A copy put back in place of the installed one (a snapshot restored, say),
// holding an older build: the record of the folder the installer made does
// not speak for it, so the current build is installed again, and the copy
// put back is kept, not deleted.
TEST_F(LocalPackagesTest, ACopyPutBackIsNotTakenForTheOneInstalled) {
  const std::string id = "com.user.widget";
  write_file(vpm_settings_path(home_.path()), R"({"hideOfficialRepo":true,"hideCuratedRepo":true})");
  const fs::path folder = dir_ / "widget";
  write_file(folder / "package.json", R"({"name":"com.user.widget","version":"1.0.0"})");
  write_file(folder / "Runtime" / "w.cs", "// 1\n");
  const fs::path project = dir_ / "Project";
  fs::create_directories(project / "Packages");
  ASSERT_TRUE(vpm_register_local_package(backend_, folder.string()));
  support::json::Value answer;
  const auto install = [&]() -> std::string {
    auto preview = vpm_preview_changes(backend_, named(project), {{id, {}}});
    if (!preview) return preview.error().code;
    std::string items;
    for (const auto& item : preview->items) items += item.package_id + "@" + item.version.value_or("") + " ";
    auto applied = vpm_apply_changes(backend_, named(project), {{id, {}}}, preview->digest);
    if (!applied) return applied.error().code + " " + param(applied.error(), "reason");
    answer = *applied;
    return items;
  };
  ASSERT_EQ(install(), id + "@1.0.0 ");
  const fs::path copy = project / "Packages" / id;
  fs::copy(copy, dir_ / "snapshot", fs::copy_options::recursive);
  write_file(folder / "Runtime" / "w.cs", "// 2\n");
  ASSERT_EQ(install(), id + "@1.0.0 ");
  ASSERT_FALSE(answer.contains("keptCopies"));
  // Put back as a restore does: what is there moved aside, the copy made anew.
  fs::rename(copy, dir_ / "moved-aside");
  fs::copy(dir_ / "snapshot", copy, fs::copy_options::recursive);

  EXPECT_EQ(install(), id + "@1.0.0 ");
  EXPECT_EQ(read_file(copy / "Runtime" / "w.cs"), "// 2\n");
  const auto kept = answer.find("keptCopies");
  ASSERT_TRUE(kept != answer.end());
  EXPECT_EQ(read_file(fs::path((*kept)[0]["folder"].get<std::string>()) / "Runtime" / "w.cs"), "// 1\n");
  EXPECT_EQ(install(), "");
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
