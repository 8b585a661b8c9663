/*
 * Pins down how an import copy is planned: which request is refused first and in what exact words,
 * what an accepted plan writes as JSON, and when its digest changes. Most tests build an
 * ImportFixture, change its files or its request, and pass both the request and a FixedFreeSpace
 * to plan_import_copy. The remaining tests call the helpers directly for names, registration and
 * path comparison. Expected texts are compared whole, so a reworded message or a reordered key
 * fails here.
 */
#include "project-manager/import_copy_plan.h"

#include <gtest/gtest.h>

#include <functional>

#include "project-manager/import_copy_test_util.h"
#include "support/json/json.h"

namespace qor::pm::import_copy_plan_test {
namespace {

using testing::FixedFreeSpace;
using testing::ImportFixture;

// Joins guard word, code and detail into one string, so a single comparison covers all three parts
// of a refusal.
std::string text(const ImportRejected& r) {
  return std::string(import_guard_word(r.guard)) + " " + r.code + " | " + r.detail;
}

TEST(ImportCopyPlan, ProjectNameRule) {
  const std::pair<std::string, std::string> refused[] = {
      {" a", "\" a\""},       {"a ", "\"a \""},   {"", "\"\""},           {".", "\".\""},
      {"..", "\"..\""},       {"-a", "\"-a\""},   {"a:b", "\"a:b\""},     {"a\"b", "\"a\\\"b\""},
      {"a\t", "\"a\\t\""},    {"\x01:", "\"\\u{1}:\""}, {"../x", "\"../x\""}, {"a\\b", "\"a\\\\b\""},
      {"a*", "\"a*\""},       {"a<", "\"a<\""},   {"a>", "\"a>\""},       {"a?", "\"a?\""},
      {"a|", "\"a|\""},       {"\xe3\x80\x80x", "\"\xe3\x80\x80x\""},  // ideographic space
  };
  for (const auto& [name, literal] : refused) {
    auto r = check_import_target_name(name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(text(r.error()), "source_invalid qor.project.source_invalid | target project name is not a valid "
                               "project name: " + literal);
  }
  // These sit next to the refused names: a dot, a space or a control character is accepted inside
  // a name, and two leading dots are fine once a letter follows. The literal is split before "b"
  // because a hex escape takes as many digits as it can, and \x01b would become the single
  // character 0x1B.
  for (const char* name : {"a.b", "a b", "日本", "a\x01" "b", "x-", "..a"}) {
    EXPECT_TRUE(check_import_target_name(name)) << name;
    EXPECT_TRUE(is_valid_project_name(name)) << name;
  }
}

TEST(ImportCopyPlan, DigestAndExcludedEntries) {
  // Fixed paths and a size of 0 keep the digest independent of the temp folder, so a change to how
  // it is computed shows up here as a different value.
  EXPECT_EQ(import_plan_digest("C:\\S", "D:\\P\\N", "N", 0), "df869d22c99eda35");
  EXPECT_EQ(excluded_import_entries(), (std::vector<std::string>{".qor", "Builds", "Library", "Logs", "Temp", "obj"}));
}

TEST(ImportCopyPlan, PlanOfTheFixture) {
  ImportFixture f;
  FixedFreeSpace space;
  auto plan = plan_import_copy(f.request(), space);
  ASSERT_TRUE(plan) << plan.error().detail;
  const std::string target = (f.parent / "Copy").string();
  // The digest is worked out again from source, target, name and byte count, since the temp folder
  // gives other paths on each run.
  const std::string digest = import_plan_digest(f.source.string(), target, "Copy", ImportFixture::kCountedBytes);
  // Comparing the compact text also checks key order. "library" is listed although "Library" is
  // excluded, because names are matched by case, and byte order puts the lowercase name last.
  EXPECT_EQ(support::json::write_compact(codec::encode(*plan)),
            "{\"kind\":\"plan\",\"sourcePath\":\"" + f.source.string() + "\",\"targetPath\":\"" + target +
                "\",\"targetProjectName\":\"Copy\",\"estimatedBytes\":" + std::to_string(ImportFixture::kCountedBytes) +
                ",\"excludedEntries\":[\".qor\",\"Builds\",\"Library\",\"Logs\",\"Temp\",\"obj\"],"
                "\"sourceTopLevels\":[\"Assets\",\"Packages\",\"ProjectSettings\",\"library\"],\"planDigest\":\"" +
                digest + "\"}");
  // Planning changed nothing.
  EXPECT_FALSE(std::filesystem::exists(f.parent / "Copy"));
}

// Several cases break two rules at once, and the expected text shows which one is reported. Moving
// a check inside plan_import_copy therefore changes the answer here.
TEST(ImportCopyPlan, GuardOrder) {
  using Fixture = const ImportFixture&;
  // The expected text is a function because it contains paths of a temp folder that exists only
  // once the case is running.
  struct Case {
    std::string what;
    std::function<void(ImportFixture&, ImportCopyRequest&)> arrange;
    std::function<std::string(Fixture)> want;
  };
  const Case cases[] = {
      {"bad name before registration",
       [](ImportFixture& fx, ImportCopyRequest& r) {
         // Emptying the manager's list makes the source unregistered as well, so the answer proves
         // that the name is checked first.
         fx.register_vcc({});
         r.target_project_name = "a:b";
       },
       [](Fixture) {
         return "source_invalid qor.project.source_invalid | target project name is not a valid project name: "
                "\"a:b\"";
       }},
      {"unregistered with both files", [](ImportFixture& fx, ImportCopyRequest&) { fx.register_vcc({"/elsewhere"}); },
       [](Fixture fx) {
         return "source_not_registered qor.project.source_not_registered | " + fx.source.string() +
                ": no manager registers this project — imports start from what the detection face sees";
       }},
      {"registered without the manifest",
       [](ImportFixture& fx, ImportCopyRequest&) { std::filesystem::remove(fx.source / "Packages/vpm-manifest.json"); },
       [](Fixture) {
         return "source_invalid qor.project.source_invalid | source is missing vpm-manifest.json or ProjectVersion.txt "
                "— not a VPM project";
       }},
      {"existing target inside the source",
       [](ImportFixture& fx, ImportCopyRequest& r) {
         // Src/Assets both exists and lies inside the source; the existing target is the one
         // reported.
         r.target_parent = support::RootName::named(fx.source);
         r.target_project_name = "Assets";
       },
       [](Fixture fx) {
         return "target_exists qor.project.target_exists | " + fx.source.string() + "/Assets: target already exists";
       }},
      {"a file at the target", [](ImportFixture& fx, ImportCopyRequest&) { test_support::write_file(fx.parent / "Copy", ""); },
       [](Fixture fx) {
         return "target_exists qor.project.target_exists | " + (fx.parent / "Copy").string() + ": target already exists";
       }},
      {"a dangling link at the target",
       [](ImportFixture& fx, ImportCopyRequest&) { std::filesystem::create_symlink(fx.dir / "nowhere", fx.parent / "Copy"); },
       [](Fixture fx) {
         // std::filesystem::exists follows links and answers false for a dangling one, so this
         // refusal depends on looking at the link itself.
         return "target_exists qor.project.target_exists | " + (fx.parent / "Copy").string() + ": target already exists";
       }},
      {"parent equal to the source",
       [](ImportFixture& fx, ImportCopyRequest& r) { r.target_parent = support::RootName::named(fx.source); },
       [](Fixture fx) {
         return "target_inside_source qor.project.target_inside_source | " + fx.source.string() +
                "/Copy: target is inside the source project " + fx.source.string();
       }},
      {"new target deep inside the source",
       [](ImportFixture& fx, ImportCopyRequest& r) { r.target_parent = support::RootName::named((fx.source / "Assets/deeper")); },
       [](Fixture fx) {
         // Assets/deeper is not on disk, so the containment check has to work for a path whose
         // last parts do not exist yet.
         return "target_inside_source qor.project.target_inside_source | " + fx.source.string() +
                "/Assets/deeper/Copy: target is inside the source project " + fx.source.string();
       }},
  };
  for (const auto& c : cases) {
    ImportFixture fx;
    FixedFreeSpace space;
    // The request carries the paths of the settings files, not their contents, so a case can still
    // rewrite those files after this line.
    auto request = fx.request();
    c.arrange(fx, request);
    auto plan = plan_import_copy(request, space);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(text(plan.error()), c.want(fx)) << c.what;
  }
  // A missing parent folder shows as a failed free-space query.
  ImportFixture fx;
  auto request = fx.request();
  request.target_parent = support::RootName::named(fx.dir / "missing");
  // No probe is passed here: FixedFreeSpace answers a number for any folder, even a missing one,
  // and could not show a failed query.
  auto plan = plan_import_copy(request);
  ASSERT_FALSE(plan);
  EXPECT_EQ(text(plan.error()), "insufficient_disk_space qor.project.insufficient_disk_space | " +
                                    request.target_parent.string() + ": querying free disk space failed");
}

TEST(ImportCopyPlan, FreeSpaceHeadroomBoundary) {
  ImportFixture f;
  FixedFreeSpace space;
  // Free space equal to the counted bytes plus the headroom is still enough; one byte less, tested
  // next, is refused.
  space.bytes = ImportFixture::kCountedBytes + IMPORT_HEADROOM_BYTES;
  EXPECT_TRUE(plan_import_copy(f.request(), space));
  space.bytes = ImportFixture::kCountedBytes + IMPORT_HEADROOM_BYTES - 1;
  auto short_plan = plan_import_copy(f.request(), space);
  ASSERT_FALSE(short_plan);
  EXPECT_EQ(text(short_plan.error()),
            "insufficient_disk_space qor.project.insufficient_disk_space | " + f.parent.string() + ": free space " +
                std::to_string(*space.bytes) + " bytes is below the measured copy size " +
                std::to_string(ImportFixture::kCountedBytes) + " plus the safety headroom");
  // Subtracting the headroom from 5 in unsigned 64-bit arithmetic would wrap to a huge number and
  // let the plan through, so this guards the way the comparison is written.
  space.bytes = 5;  // below the headroom alone
  EXPECT_FALSE(plan_import_copy(f.request(), space));
}

// The digest is fed the byte total and not the list of names, so files of zero bytes and excluded
// files leave it as it was.
TEST(ImportCopyPlan, DigestFollowsTheCountedBytesOnly) {
  ImportFixture f;
  FixedFreeSpace space;
  const auto first = plan_import_copy(f.request(), space)->plan_digest;
  EXPECT_EQ(plan_import_copy(f.request(), space)->plan_digest, first);
  f.write("Assets/empty.txt", "");
  f.write("NewTop", "");
  auto with_empty = plan_import_copy(f.request(), space);
  EXPECT_EQ(with_empty->plan_digest, first);
  // By bytes "NewTop" belongs between "Assets" and "Packages", so the first entry stays the same
  // while the list grows.
  EXPECT_EQ(with_empty->source_top_levels.front(), "Assets");
  EXPECT_NE(std::ranges::find(with_empty->source_top_levels, "NewTop"), with_empty->source_top_levels.end());
  f.write("Library/more.bin", "x");   // excluded: no change
  // An excluded name counts at any depth tried here: "obj" is skipped below Assets just as
  // "Library" is at the top.
  f.write("Assets/obj/more.bin", "x");
  EXPECT_EQ(plan_import_copy(f.request(), space)->plan_digest, first);
  // One counted byte takes the total from 123 to 124, which is enough to change the digest.
  f.write("Assets/deep/one.bin", "x");
  EXPECT_NE(plan_import_copy(f.request(), space)->plan_digest, first);
}

// A link adds the length of its target path, not the size of what it points to. A link to
// /tmp/t/outside would add 14 bytes, while following it would add the 1000 bytes of big.bin.
TEST(ImportCopyPlan, LinksCountAsListedAndAreNotFollowed) {
  ImportFixture f;
  FixedFreeSpace space;
  const auto before = plan_import_copy(f.request(), space)->estimated_bytes;
  test_support::write_file(f.dir / "outside/big.bin", std::string(1000, 'x'));
  std::filesystem::create_directory_symlink(f.dir / "outside", f.source / "Assets/linked");
  const std::string target = (f.dir / "outside").string();
  EXPECT_EQ(plan_import_copy(f.request(), space)->estimated_bytes, before + target.size());
}

TEST(ImportCopyPlan, Registration) {
  ImportFixture f;
  const std::string src = f.source.string();
  using A = ProjectAssociation;
  const auto find = [&](const std::string& path) {
    return find_project_associations(path, {f.vcc.string()}, {f.alcom.string()});
  };
  // The fixture has written only the vcc file so far; the absent alcom file simply adds no
  // association.
  EXPECT_EQ(find(src), std::vector<A>{A::vcc_registered});
  f.register_alcom({"/other", src});
  EXPECT_EQ(find(src), (std::vector<A>{A::vcc_registered, A::alcom_registered}));
  // Another spelling of the same folder resolves to the same comparison form.
  EXPECT_EQ(find(src + "/./Assets/.."), (std::vector<A>{A::vcc_registered, A::alcom_registered}));
  f.register_vcc({});
  EXPECT_EQ(find(src), std::vector<A>{A::alcom_registered});
  // Listed only through a local projects folder.
  test_support::write_file(f.vcc, ImportFixture::list("localProjectFolders", {"/nonexistent", f.dir.path().string()}));
  f.register_alcom({});
  // Src lies directly in the listed folder, which is enough to count as registered with that
  // manager. The folder that does not exist is passed over.
  EXPECT_EQ(find(src), std::vector<A>{A::vcc_registered});
  // Settings that cannot be read contribute nothing.
  EXPECT_TRUE(find_project_associations(src, {(f.dir / "none.json").string()}, {f.vcc.string() + "x"}).empty());
}

TEST(ImportCopyPlan, ComparisonForm) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // The temp folder may itself be reached through a link, so the expected path is resolved too.
  const std::string real = std::filesystem::canonical(dir.path() / "real").string();
  EXPECT_EQ(normalize_project_path((dir / "link").string()), real);
  // A missing tail is appended to its resolved ancestor.
  EXPECT_EQ(normalize_project_path((dir / "link/a/b").string()), real + "/a/b");
  EXPECT_TRUE(path_starts_with(real + "/a/b", real));
  EXPECT_TRUE(path_starts_with(real, real));
  // Whole components are compared: "realx" begins with the letters of "real" but is a different
  // folder. A path also counts as starting with itself.
  EXPECT_FALSE(path_starts_with(real + "x/a", real));
  EXPECT_FALSE(path_starts_with(real, real + "/a"));
  // Component text is compared case-sensitively; on host paths a backslash
  // is part of a name.
  EXPECT_FALSE(path_starts_with("/p/A/x", "/p/a"));
  EXPECT_FALSE(path_starts_with("/p/a/b/x", "/p/a\\b"));
  // A path with a drive letter is split at backslashes, so C:, p, a, x begins with C:, p, a.
  EXPECT_TRUE(path_starts_with("C:\\p\\a\\x", "C:\\p\\a"));
}

}  // namespace
}  // namespace qor::pm
