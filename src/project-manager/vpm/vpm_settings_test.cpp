// The settings file: defaults, members kept on save, type errors.

#include "project-manager/vpm/vpm_settings.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/package_collection.h"
#include "project-manager/vpm/vpm_test_util.h"
#include "support/fs/beneath_root.h"

namespace qor::pm::vpm::vpm_settings_test {
namespace {

using testing::read_file;
using testing::Scratch;
using testing::write_file;

// A home without a settings file loads as a value with defaults, not as an error.
TEST(VpmSettings, MissingFileGivesDefaults) {
  Scratch home;
  const auto s = load_vpm_settings(named(home.path()));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->user_repos.empty());
  EXPECT_TRUE(s->user_package_folders.empty());
  EXPECT_FALSE(s->show_prerelease_packages);
  EXPECT_FALSE(s->show_hidden_repos);
  // Looks after the load, since a load must not write the defaults it returns to disk.
  EXPECT_FALSE(fs::exists(vpm_settings_path(named(home.path()))));
}

// The input mixes members the settings type manages with ones it does not, both at the top level
// (userProjects, windowSizeData, zeta) and inside a repo entry (extra). A save that built the file
// from the managed fields alone would drop them.
TEST(VpmSettings, SaveKeepsMembersItDoesNotManage) {
  Scratch home;
  write_file(vpm_settings_path(named(home.path())),
             R"({"userProjects":["/p/a","/p/b"],"windowSizeData":{"h":1},)"
             R"("userRepos":[{"localPath":"/r/x.json","url":"https://a.test/i.json","name":"X","id":"com.x",)"
             R"("headers":{"Authorization":"t"},"extra":7}],"userPackageFolders":["/pkg/zero"],)"
             R"("showPrereleasePackages":true,"zeta":null})");
  auto s = load_vpm_settings(named(home.path()));
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->user_repos.size(), 1u);
  EXPECT_EQ(s->user_repos[0].headers, (HeaderFields{{"Authorization", "t"}}));
  EXPECT_TRUE(s->show_prerelease_packages);
  // One managed member changes, so the save has to merge a new value into the kept text:
  // "/pkg/one" must land after "/pkg/zero" while everything around it stays put.
  s->user_package_folders.push_back("/pkg/one");
  ASSERT_TRUE(save_vpm_settings(named(home.path()), *s));
  // The whole text is compared, so member order, indentation, the null and the final line feed all
  // count. Members that were in the input keep their position; showHiddenRepos was absent there
  // and is therefore appended last with its default.
  EXPECT_EQ(read_file(vpm_settings_path(named(home.path()))),
            "{\n"
            "  \"userProjects\": [\n    \"/p/a\",\n    \"/p/b\"\n  ],\n"
            "  \"windowSizeData\": {\n    \"h\": 1\n  },\n"
            "  \"userRepos\": [\n    {\n"
            "      \"localPath\": \"/r/x.json\",\n      \"url\": \"https://a.test/i.json\",\n"
            "      \"name\": \"X\",\n      \"id\": \"com.x\",\n"
            "      \"headers\": {\n        \"Authorization\": \"t\"\n      },\n"
            "      \"extra\": 7\n    }\n  ],\n"
            "  \"userPackageFolders\": [\n    \"/pkg/zero\",\n    \"/pkg/one\"\n  ],\n"
            "  \"showPrereleasePackages\": true,\n"
            "  \"zeta\": null,\n"
            "  \"showHiddenRepos\": false\n"
            "}\n");
}

// A home of ours keeps what it read and saved: a change to a loaded copy
// changes no other copy, a load after a save gives what was saved, and a
// file written since the save, or saved as text a load cannot read, is read
// again.
TEST(VpmSettings, HomeOfOursKeepsWhatItReadAndSaved) {
  Scratch data;
  const auto data_dir = support::BeneathDir::open_root(named(data.path()));
  ASSERT_TRUE(data_dir);
  const auto home = VpmHome::open_tree(*data_dir, "vpm-env");
  ASSERT_TRUE(home);
  const fs::path file = data / "vpm-env" / "settings.json";
  // Loads anew on each call, so a check sees what the home gives at that moment and not the edited
  // copy in `changed`. A failed load throws from value() and ends the test.
  const auto folders = [&] { return load_vpm_settings(*home).value().user_package_folders; };
  write_file(file, R"({"userPackageFolders":["/pkg/a"],"hideCuratedRepo":true})");
  auto changed = load_vpm_settings(*home).value();
  changed.user_package_folders.push_back("/pkg/b");
  // `changed` already has two folders here while a fresh load must still give one: had the edit
  // reached the state the home keeps, "/pkg/b" would show up unsaved.
  EXPECT_EQ(folders(), std::vector<std::string>{"/pkg/a"});

  changed.user_repos.push_back(UserRepo{"/r/x.json", std::nullopt, "X", std::nullopt, {}});
  ASSERT_TRUE(save_vpm_settings(*home, changed));
  const std::string saved = read_file(file);
  for (int i = 0; i < 2; ++i) {  // as saved, then as read again with the file's status
    const auto loaded = load_vpm_settings(*home).value();
    EXPECT_EQ(loaded.user_package_folders, (std::vector<std::string>{"/pkg/a", "/pkg/b"}));
    ASSERT_EQ(loaded.user_repos.size(), 1u);
    EXPECT_EQ(loaded.user_repos[0].name, "X");
    // hideCuratedRepo stands only in the text written at the start and is never set again, so a
    // true here means it came through load, save and load. The official repo has no such member in
    // the file and counts as shown.
    EXPECT_TRUE(official_repo_hidden(loaded) == false && curated_repo_hidden(loaded));
    // Rendering the loaded settings must give the bytes on disk, so a load followed by a save
    // would leave the file's text as it is.
    EXPECT_EQ(vpm_settings_text(loaded), saved);
  }

  // Saves once more so that the home has just kept two folders when the file is overwritten behind
  // its back. The next load must then give "/pkg/c" alone, which it can only get by reading the
  // file again.
  ASSERT_TRUE(save_vpm_settings(*home, changed));
  write_file(file, R"({"userPackageFolders":["/pkg/c"]})");
  EXPECT_EQ(folders(), std::vector<std::string>{"/pkg/c"});

  // Saved text a load cannot read is read as any.
  changed.user_repos[0].name = "X\xff";
  // The byte 0xff occurs in no valid UTF-8, yet the save itself reports success. The failure has
  // to appear in the load that follows, which must not hand back the settings kept from the save.
  ASSERT_TRUE(save_vpm_settings(*home, changed));
  const auto unreadable = load_vpm_settings(*home);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("settings.json: ")) << unreadable.error();
}

TEST(VpmSettings, SaveCreatesTheHomeFolder) {
  Scratch dir;
  // Neither "a" nor "a/b" exists yet, so the save has to create both levels before it can write
  // the file.
  const Named home = named(dir / "a" / "b");
  ASSERT_TRUE(save_vpm_settings(home, VpmSettings{}));
  const auto s = load_vpm_settings(home);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->user_repos.empty());
}

// One member of the wrong type fails the whole load instead of being skipped or replaced by its
// default. The message gives the place of the value, with an index for a repo and dots for
// members, as in userRepos[0].headers.a; an entry of userPackageFolders is reported without its
// index.
TEST(VpmSettings, BadDocumentsAreErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"[]", "settings.json: the document is not an object"},
      {R"({"userRepos":{}})", "settings.json: userRepos is not an array"},
      {R"({"userRepos":[{"url":"https://a.test"}]})", "settings.json: userRepos[0] has no localPath"},
      {R"({"userRepos":[{"localPath":"/x","id":5}]})", "settings.json: userRepos[0].id is not a string"},
      {R"({"userRepos":[{"localPath":"/x","headers":{"a":1}}]})", "settings.json: userRepos[0].headers.a is not a string"},
      {R"({"userPackageFolders":[1]})", "settings.json: userPackageFolders entry is not a string"},
      {R"({"showPrereleasePackages":"yes"})", "settings.json: showPrereleasePackages is not a boolean"},
  };
  for (const Case& c : cases) {
    // A new home for each case, so none can see a file an earlier case wrote.
    Scratch home;
    write_file(vpm_settings_path(named(home.path())), c.text);
    const auto s = load_vpm_settings(named(home.path()));
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.error);
  }
  // A lone brace is no complete JSON document. Only the file name prefix of the message is fixed
  // here, not the wording after it.
  Scratch home;
  write_file(vpm_settings_path(named(home.path())), "{");
  const auto s = load_vpm_settings(named(home.path()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("settings.json: ")) << s.error();
}

}  // namespace
}  // namespace qor::pm::vpm
