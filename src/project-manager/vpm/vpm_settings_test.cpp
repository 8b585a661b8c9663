// The settings file: defaults, members kept on save, type errors.

#include "project-manager/vpm/vpm_settings.h"

#include <gtest/gtest.h>

#include "project-manager/vpm/vpm_test_util.h"

namespace qor::pm::vpm::vpm_settings_test {
namespace {

using testing::read_file;
using testing::Scratch;
using testing::write_file;

TEST(VpmSettings, MissingFileGivesDefaults) {
  Scratch home;
  const auto s = load_vpm_settings(named(home.path()));
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->user_repos.empty());
  EXPECT_TRUE(s->user_package_folders.empty());
  EXPECT_FALSE(s->show_prerelease_packages);
  EXPECT_FALSE(s->show_hidden_repos);
  EXPECT_FALSE(fs::exists(vpm_settings_path(named(home.path()))));
}

TEST(VpmSettings, SaveKeepsMembersItDoesNotManage) {
  Scratch home;
  write_file(vpm_settings_path(named(home.path())),
             R"({"userProjects":["/p/a","/p/b"],"windowSizeData":{"h":1},)"
             R"("userRepos":[{"localPath":"/r/x.json","url":"https://a.test/i.json","name":"X","id":"com.x",)"
             R"("headers":{"Authorization":"t"},"extra":7}],"showPrereleasePackages":true,"zeta":null})");
  auto s = load_vpm_settings(named(home.path()));
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->user_repos.size(), 1u);
  EXPECT_EQ(s->user_repos[0].headers, (HeaderFields{{"Authorization", "t"}}));
  EXPECT_TRUE(s->show_prerelease_packages);
  s->user_package_folders.push_back("/pkg/one");
  ASSERT_TRUE(save_vpm_settings(named(home.path()), *s));
  EXPECT_EQ(read_file(vpm_settings_path(named(home.path()))),
            "{\n"
            "  \"userProjects\": [\n    \"/p/a\",\n    \"/p/b\"\n  ],\n"
            "  \"windowSizeData\": {\n    \"h\": 1\n  },\n"
            "  \"userRepos\": [\n    {\n"
            "      \"localPath\": \"/r/x.json\",\n      \"url\": \"https://a.test/i.json\",\n"
            "      \"name\": \"X\",\n      \"id\": \"com.x\",\n"
            "      \"headers\": {\n        \"Authorization\": \"t\"\n      },\n"
            "      \"extra\": 7\n    }\n  ],\n"
            "  \"showPrereleasePackages\": true,\n"
            "  \"zeta\": null,\n"
            "  \"userPackageFolders\": [\n    \"/pkg/one\"\n  ],\n"
            "  \"showHiddenRepos\": false\n"
            "}\n");
}

TEST(VpmSettings, SaveCreatesTheHomeFolder) {
  Scratch dir;
  const Named home = named(dir / "a" / "b");
  ASSERT_TRUE(save_vpm_settings(home, VpmSettings{}));
  const auto s = load_vpm_settings(home);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->user_repos.empty());
}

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
    Scratch home;
    write_file(vpm_settings_path(named(home.path())), c.text);
    const auto s = load_vpm_settings(named(home.path()));
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.error);
  }
  Scratch home;
  write_file(vpm_settings_path(named(home.path())), "{");
  const auto s = load_vpm_settings(named(home.path()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().starts_with("settings.json: ")) << s.error();
}

}  // namespace
}  // namespace qor::pm::vpm
