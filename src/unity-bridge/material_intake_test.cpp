/*
 * Runs the intake of a material folder over real folders and archives written to a temporary
 * directory, and reduces each outcome to short strings or lists that a table of cases can compare.
 * The inspection tests fix which folders, archives, path records and dependency files are
 * accepted, and how the results are ordered and fingerprinted. The plan tests start from a
 * hand-built inspection instead, so no archive is involved, and check the steps and the hash. The
 * last test turns inspections and plans into their document records. Each test has a temporary
 * directory of its own, so no files are shared between them.
 */
#include "unity-bridge/material_intake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/digest.h"
#include "support/json/json.h"
#include "unity-bridge/bridge_test_util.h"
#include "unity-bridge/material_exec/unitypackage_paths.h"

namespace qor::bridge::material_intake_test {
namespace {

namespace fs = std::filesystem;
using orchestrator::ExecutableRiskKind;
using orchestrator::MaterialIntakeStepKind;
using testing::TarEntry;
using testing::TempDir;

// The risk fingerprint of a source without executable risks. RiskTable checks it in both
// directions: a row without kinds must give this value, and a row with kinds must not.
constexpr std::string_view EMPTY_RISKS = "sha256:4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

// A package whose only asset is named by one pathname record.
void package_with_paths(const fs::path& file, const std::vector<std::string>& asset_paths) {
  // Path i becomes the folder g<i> with a pathname record and an asset, so two paths give
  // g0/pathname, g0/asset, g1/pathname and g1/asset. A path passed twice lands in two folders, and
  // the repeat therefore reaches the inspection.
  std::vector<TarEntry> entries;
  for (std::size_t i = 0; i < asset_paths.size(); ++i) {
    const std::string guid = "g" + std::to_string(i);
    entries.push_back({guid + "/pathname", asset_paths[i]});
    entries.push_back({guid + "/asset", "payload " + std::to_string(i)});
  }
  fs::create_directories(file.parent_path());
  testing::write_unitypackage(file, entries);
}

std::string reason_of(const AppErrorV1& error) {
  if (!error.params || !error.params->contains("reason")) return "<none>";
  return std::get<std::string>(error.params->at("reason"));
}

// "ok" or "<code> <key> <reason>".
std::string verdict(const std::expected<SourceFolderInspectionV01, AppErrorV1>& r) {
  if (r) return "ok";
  return r.error().code + " " + r.error().message_key + " " + reason_of(r.error());
}

// Each case is one entry of a single temporary tree, and its expected text pins the code, the
// message key and the reason together. A missing folder and a plain file share the code
// source_invalid and differ only in key and reason.
TEST(MaterialIntakeInspection, SourceRefusals) {
  TempDir dir;
  dir.write("file.txt", "x");
  fs::create_directories(dir / "empty");
  dir.write("readme/readme.txt", "x");
  dir.write("elsewhere/a.unitypackage", "not even read");
  // This folder holds a valid package and an ordinary subfolder besides the link. The refusal is
  // therefore owed to the link inside it and not to a lack of packages.
  fs::create_directories(dir / "linked");
  package_with_paths(dir / "linked/a.unitypackage", {"Assets/a.png"});
  fs::create_directories(dir / "linked/sub-target");
  fs::create_directory_symlink(dir / "empty", dir / "linked/zlink");
  struct Case {
    std::string path;
    std::string expected;
  } cases[] = {
      {"missing", "qor.material.source_invalid errors.material.sourceUnreadable entity not found"},
      {"file.txt", "qor.material.source_invalid errors.material.sourceInvalid <none>"},
      {"empty", "qor.material.source_empty errors.material.sourceEmpty <none>"},
      {"readme", "qor.material.source_empty errors.material.sourceEmpty <none>"},
      {"linked", "qor.material.source_unreadable errors.material.sourceUnreadable invalid input parameter"},
  };
  for (const Case& c : cases) {
    auto r = inspect_material_source(testing::root_named(dir.file(c.path)), "corr-1");
    EXPECT_EQ(verdict(r), c.expected) << c.path;
    // Calling error() on an expected that holds a value is undefined, so a case that wrongly
    // succeeds is reported by the verdict comparison and skips these checks.
    if (!r) {
      EXPECT_EQ(r.error().correlation_id, "corr-1");
      EXPECT_EQ(r.error().category, orchestrator::ErrorCategory::validation);
      EXPECT_FALSE(r.error().recoverable);
      EXPECT_FALSE(r.error().retryable);
    }
  }
}

TEST(MaterialIntakeInspection, PackagesInByteOrderWithTheirDigests) {
  TempDir dir;
  // The names are created out of order, with mixed letter case and at several depths. Byte order
  // puts capitals first, so B and Pack come before a, and a.b.unitypackage comes before
  // a.unitypackage because 'b' is less than 'u'. The extension itself matches in any letter case.
  for (const char* name : {"a.unitypackage", "sub/c.unitypackage", "B.unitypackage", "Pack.UnityPackage",
                           "a.b.unitypackage", "sub/deeper/d.UNITYPACKAGE"}) {
    package_with_paths(dir / "src" / name, {"Assets/x.png"});
  }
  // std::filesystem treats a name that merely starts with a dot as a stem without an extension, so
  // this file is no package although its whole name looks like the extension.
  dir.write("src/.unitypackage", "hidden name, no extension");
  dir.write("src/pack.unitypackage.bak", "wrong extension");
  // Opening a FIFO for reading blocks until a writer appears, so an inspection that opened this
  // one would hang. Its name has the right extension; only the file type rules it out.
  ASSERT_EQ(::mkfifo((dir / "src/fifo.unitypackage").c_str(), 0600), 0);  // never opened
  auto r = inspect_material_source(testing::root_named(dir.file("src")), "c");
  ASSERT_TRUE(r) << verdict(r);
  std::vector<std::string> paths;
  for (const auto& p : r->packages) paths.push_back(p.relative_path);
  EXPECT_EQ(paths, (std::vector<std::string>{"B.unitypackage", "Pack.UnityPackage", "a.b.unitypackage", "a.unitypackage",
                                             "sub/c.unitypackage", "sub/deeper/d.UNITYPACKAGE"}));
  // Index 3 is a.unitypackage in the order checked above. Size and digest are compared with the
  // bytes of the archive file itself, not with its unpacked content.
  const std::string bytes = test_support::read_file(dir / "src/a.unitypackage");
  EXPECT_EQ(r->packages[3].size_bytes, bytes.size());
  EXPECT_EQ(r->packages[3].sha256, support::sha256_prefixed(bytes));
  EXPECT_EQ(r->packages[3].asset_paths, std::vector<std::string>{"Assets/x.png"});
  EXPECT_EQ(r->schema_version, "0.1");
  EXPECT_EQ(r->display_name, "src");
  EXPECT_EQ(r->risk_fingerprint, EMPTY_RISKS);
}

TEST(MaterialIntakeInspection, PathnameRecordRules) {
  struct Case {
    std::vector<TarEntry> entries;
    std::string expected;  // "ok <asset paths joined by |>" or the verdict
  };
  // "Assets/" takes 7 bytes, so the padding brings the record to exactly
  // PATHNAME_RECORD_MAX_BYTES. The first two rows accept that length and refuse one byte more.
  const std::string at_limit = "Assets/" + std::string(PATHNAME_RECORD_MAX_BYTES - 7, 'x');
  const std::string invalid = "qor.material.archive_invalid errors.material.sourceUnreadable invalid data";
  // A record is refused for a ".." part, a leading slash, a drive letter, an empty part, a
  // trailing slash, blank text, a byte that is not UTF-8, or a path below "Packages/". That last
  // rule is exact: "packages/x.cs" and a bare "Packages" pass. Outer whitespace is dropped and
  // backslashes become slashes, while a "." part stays. An entry counts as a record when its last
  // name part is exactly "pathname", also at the top level or after a backslash; asset content is
  // not judged as a path. Repeated paths are merged and the list is sorted.
  const Case cases[] = {
      {{{"g/pathname", at_limit}}, "ok " + at_limit},
      {{{"g/pathname", at_limit + "x"}}, invalid},
      {{{"g/pathname", "Assets/a/../b"}}, invalid},
      {{{"g/pathname", "/Assets/x"}}, invalid},
      {{{"g/pathname", "C:/x"}}, invalid},
      {{{"g/pathname", "Assets//x"}}, invalid},
      {{{"g/pathname", "Assets/x/"}}, invalid},
      {{{"g/pathname", "   "}}, invalid},
      {{{"g/pathname", "Packages/com.example/x.cs"}}, invalid},
      {{{"g/pathname", std::string("Assets/\xff")}}, invalid},
      {{{"g/pathname", "Assets/./x"}}, "ok Assets/./x"},
      {{{"g/pathname", " Assets\\Models\\A.fbx\n"}}, "ok Assets/Models/A.fbx"},
      {{{"g/pathname", "packages/x.cs"}}, "ok packages/x.cs"},
      {{{"g/pathname", "Packages"}}, "ok Packages"},
      {{{"pathname", "Assets/top"}, {"g\\pathname", "Assets/back"}}, "ok Assets/back|Assets/top"},
      {{{"g/pathname2", "not a record"}, {"g/asset", "/etc/passwd"}}, "ok "},
      {{{"b/pathname", "Assets/z"}, {"a/pathname", "Assets/z"}, {"c/pathname", "Assets/a"}}, "ok Assets/a|Assets/z"},
  };
  TempDir dir;
  int n = 0;
  for (const Case& c : cases) {
    const fs::path src = dir / ("s" + std::to_string(n++));
    fs::create_directories(src);
    testing::write_unitypackage(src / "p.unitypackage", c.entries);
    auto r = inspect_material_source(testing::root_named(src.string()), "c");
    std::string got = verdict(r);
    if (r) {
      // An accepted package replaces the plain "ok" with "ok " and its paths, so a package without
      // any record reads as "ok " with the trailing space.
      got = "ok ";
      for (std::size_t i = 0; i < r->packages[0].asset_paths.size(); ++i)
        got += (i ? "|" : "") + r->packages[0].asset_paths[i];
    }
    // Both sides are cut to 200 characters, which keeps a failure message readable when the path
    // is as long as the limit allows.
    EXPECT_EQ(got.substr(0, 200), c.expected.substr(0, 200)) << c.entries[0].content.substr(0, 40);
  }
}

// Text that is not gzip, a file of zero bytes and a gzip stream that ends early must all give the
// same verdict, so a caller sees one kind of broken archive.
TEST(MaterialIntakeInspection, ArchivesThatAreNotPackages) {
  TempDir dir;
  dir.write("plain/p.unitypackage", "plain text, not gzip");
  dir.write("empty/p.unitypackage", "");
  // The truncated case is cut from a package that was written whole. Its beginning is a proper
  // archive, and the error can only show up while the stream is being read.
  package_with_paths(dir / "whole/p.unitypackage", {"Assets/a.png", "Assets/b.png"});
  const std::string whole = test_support::read_file(dir / "whole/p.unitypackage");
  dir.write("truncated/p.unitypackage", whole.substr(0, whole.size() / 2));
  for (const char* source : {"plain", "empty", "truncated"}) {
    EXPECT_EQ(verdict(inspect_material_source(testing::root_named(dir.file(source)), "c")),
              "qor.material.archive_invalid errors.material.sourceUnreadable invalid data")
        << source;
  }
}

TEST(MaterialIntakeInspection, RiskTable) {
  using K = ExecutableRiskKind;
  // Kinds are listed in the order in which they must be reported. Extensions and the Editor folder
  // match in any letter case, but the folder name must match as a whole: "Assets/EDITOR" counts
  // and "Assets/Editors" does not. One .dll yields two kinds. A build-like name adds
  // build_entry_point to the C# sources here, while "Assets/Builds/readme.txt" carries no risk. In
  // "Assets/x.cs/." the final "." does not hide the extension.
  const std::pair<std::string, std::vector<K>> table[] = {
      {"Assets/Editor/Tool.cs", {K::c_sharp_source, K::editor_content}},
      {"Assets/Scripts/BuildHook.cs", {K::c_sharp_source, K::build_entry_point}},
      {"Assets/Plugins/x.DLL", {K::managed_assembly, K::native_plugin}},
      {"Assets/Editor/icon.png", {K::editor_content}},
      {"Assets/Builds/readme.txt", {}},
      {"Assets/Plugins/lib.so", {K::native_plugin}},
      {"Assets/Plugins/x.bundle", {K::native_plugin}},
      {"Assets/Plugins/x.dylib", {K::native_plugin}},
      {"Assets/EDITOR", {K::editor_content}},
      {"Assets/Prebuild/Gen.cs", {K::c_sharp_source, K::build_entry_point}},
      {"Assets/x/PostProcessor.cs", {K::c_sharp_source, K::build_entry_point}},
      {"Assets/x.cs/.", {K::c_sharp_source}},
      {"Assets/Editors/x.png", {}},
  };
  TempDir dir;
  for (const auto& [asset, kinds] : table) {
    // The rows reuse one folder, so it is cleared first and the risks found belong to the current
    // row alone.
    fs::remove_all(dir / "s");
    package_with_paths(dir / "s/p.unitypackage", {asset});
    auto r = inspect_material_source(testing::root_named(dir.file("s")), "c");
    ASSERT_TRUE(r) << asset << verdict(r);
    std::vector<K> got;
    for (const auto& risk : r->executable_risks) {
      EXPECT_EQ(risk.package_path, "p.unitypackage");
      EXPECT_EQ(risk.asset_path, asset);
      got.push_back(risk.kind);
    }
    // Comparing whole vectors checks the order and the absence of extra kinds as well as the
    // expected ones.
    EXPECT_EQ(got, kinds) << asset;
    EXPECT_EQ(r->risk_fingerprint == EMPTY_RISKS, kinds.empty()) << asset;
  }
}

// Package b is written before package a, and its paths are unsorted with Z.cs listed twice. The
// output must still be sorted, and the repeated path must count once both in the asset list and
// among the risks.
TEST(MaterialIntakeInspection, RepeatedPathsAndRiskOrderAcrossPackages) {
  TempDir dir;
  package_with_paths(dir / "s/b.unitypackage", {"Assets/Editor/Z.cs", "Assets/Editor/A.cs", "Assets/Editor/Z.cs"});
  package_with_paths(dir / "s/a.unitypackage", {"Assets/lib.dll"});
  auto r = inspect_material_source(testing::root_named(dir.file("s")), "c");
  ASSERT_TRUE(r) << verdict(r);
  EXPECT_EQ(r->packages[1].asset_paths, (std::vector<std::string>{"Assets/Editor/A.cs", "Assets/Editor/Z.cs"}));
  std::vector<std::string> got;
  for (const auto& risk : r->executable_risks)
    got.push_back(risk.package_path + " " + risk.asset_path + " " + std::string(codec::word(risk.kind)));
  // Risks are ordered by package path, then asset path, then kind. The two kinds of each of three
  // assets make six lines. Kinds do not follow the alphabet of their words: RiskTable expects
  // c_sharp_source ahead of build_entry_point.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "a.unitypackage Assets/lib.dll managed_assembly",
                     "a.unitypackage Assets/lib.dll native_plugin",
                     "b.unitypackage Assets/Editor/A.cs c_sharp_source",
                     "b.unitypackage Assets/Editor/A.cs editor_content",
                     "b.unitypackage Assets/Editor/Z.cs c_sharp_source",
                     "b.unitypackage Assets/Editor/Z.cs editor_content",
                 }));
}

TEST(MaterialIntakeInspection, DeclaredDependencies) {
  const std::string invalid = "qor.material.deps_invalid errors.material.sourceUnreadable invalid data";
  // Of two equal keys the last one wins, so com.a ends with ^3, and the result is sorted by
  // package id. A range keeps its outer spaces, as " >=1.0 " shows, yet a range or an id of
  // nothing but spaces is refused. Whitespace around the whole document does no harm.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"com.b":" >=1.0 ","com.a":"^2","com.a":"^3"})", "ok com.a=^3|com.b= >=1.0 "},
      {"  {}  ", "ok "},
      {R"(["com.a"])", invalid},
      {R"({"com.a":1})", invalid},
      {R"({" ":"1.0"})", invalid},
      {R"({"com.a":"  "})", invalid},
      {R"({"com.a":)", invalid},
  };
  TempDir dir;
  package_with_paths(dir / "s/p.unitypackage", {"Assets/a.png"});
  // Without a dependency file the inspection succeeds with an empty list; the file is optional.
  auto none = inspect_material_source(testing::root_named(dir.file("s")), "c");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->declared_dependencies.empty());
  // Only the dependency file changes from case to case. The package beside it stays valid, so each
  // refusal comes from the file's content.
  for (const auto& [content, expected] : cases) {
    dir.write("s/qor-dependencies.json", content);
    auto r = inspect_material_source(testing::root_named(dir.file("s")), "c");
    std::string got = verdict(r);
    if (r) {
      got = "ok ";
      for (std::size_t i = 0; i < r->declared_dependencies.size(); ++i)
        got += (i ? "|" : "") + r->declared_dependencies[i].package_id + "=" + r->declared_dependencies[i].version_range;
    }
    EXPECT_EQ(got, expected) << content;
  }
  // The regular file has to go first, because creating a link fails when the name is taken. The 26
  // characters compared reach into the error code only, so the message key and reason are left
  // open here.
  fs::remove(dir / "s/qor-dependencies.json");
  fs::create_directory_symlink(dir / "s", dir / "s/qor-dependencies.json");
  EXPECT_EQ(verdict(inspect_material_source(testing::root_named(dir.file("s")), "c")).substr(0, 26), "qor.material.source_unread");
}

TEST(MaterialIntakeInspection, Fingerprints) {
  TempDir dir;
  package_with_paths(dir / "one/p.unitypackage", {"Assets/a.png"});
  dir.write("one/qor-dependencies.json", R"({"com.a":"1.0"})");
  auto first = inspect_material_source(testing::root_named(dir.file("one")), "c");
  ASSERT_TRUE(first) << verdict(first);
  // The source fingerprint is taken over the packages and the dependencies
  // under the snake-case key.
  support::json::Value object = support::json::Value::object();
  object["packages"] = codec::encode(first->packages);
  object["declared_dependencies"] = codec::encode(first->declared_dependencies);
  EXPECT_EQ(first->source_fingerprint, support::sha256_prefixed(support::json::write_compact(object)));
  EXPECT_EQ(first->risk_fingerprint, EMPTY_RISKS);

  // A rename changes the folder name and no content. Putting the old display name back into a copy
  // must make it equal to the first inspection, which shows that no other field, fingerprints
  // included, depends on the name.
  fs::rename(dir / "one", dir / "renamed");
  auto renamed = inspect_material_source(testing::root_named(dir.file("renamed")), "c");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->display_name, "renamed");
  SourceFolderInspectionV01 same = *renamed;
  same.display_name = "one";
  EXPECT_EQ(same, *first);

  // The added path "Assets/Editor" is an editor content risk by itself. The rewritten package
  // therefore changes its own digest, the source fingerprint and the risk fingerprint, while the
  // dependency file moved along unchanged with the rename.
  package_with_paths(dir / "renamed/p.unitypackage", {"Assets/a.png", "Assets/Editor"});
  auto with_editor = inspect_material_source(testing::root_named(dir.file("renamed")), "c");
  ASSERT_TRUE(with_editor);
  EXPECT_NE(with_editor->packages[0].sha256, first->packages[0].sha256);
  EXPECT_NE(with_editor->source_fingerprint, first->source_fingerprint);
  EXPECT_NE(with_editor->risk_fingerprint, first->risk_fingerprint);

  // A folder reached through a link is named after the target.
  fs::create_directory_symlink(dir / "renamed", dir / "alias");
  // A link that leads to the source folder is followed, unlike a link found inside it, which
  // SourceRefusals expects to be refused.
  auto through_link = inspect_material_source(testing::root_named(dir.file("alias")), "c");
  ASSERT_TRUE(through_link);
  EXPECT_EQ(through_link->display_name, "renamed");
}

// Builds an inspection by hand with one package and the given number of risks: the first is editor
// content, the others C# source. The digests are filler, and the risk fingerprint stays
// EMPTY_RISKS even with risks present, so whatever a test sees change between 0 and 1 risks comes
// from the risk list.
SourceFolderInspectionV01 source_with_risks(std::size_t risks) {
  SourceFolderInspectionV01 s;
  s.schema_version = "0.1";
  s.display_name = "Avatar";
  s.source_fingerprint = "sha256:" + std::string(64, '1');
  s.risk_fingerprint = std::string(EMPTY_RISKS);
  s.packages.push_back({"Chars/Avatar.unitypackage", 12, "sha256:" + std::string(64, '2'), {"Assets/Editor/Tool.cs"}});
  for (std::size_t i = 0; i < risks; ++i)
    s.executable_risks.push_back({"Chars/Avatar.unitypackage", "Assets/Editor/Tool.cs",
                                  i == 0 ? ExecutableRiskKind::editor_content : ExecutableRiskKind::c_sharp_source});
  return s;
}

// Writes a step as its word, then " *" if it changes the target project and " unsafe" if no safe
// boundary follows it. An expected list without "unsafe" thus also asserts that every step ends at
// a boundary.
std::vector<std::string> step_texts(const MaterialIntakePlanV01& plan) {
  std::vector<std::string> out;
  for (const auto& s : plan.steps)
    out.push_back(std::string(codec::word(s.kind)) + (s.mutates_target_project ? " *" : "") +
                  (s.safe_boundary_after ? "" : " unsafe"));
  return out;
}

// The roots differ in what lies at ProjectSettings/ProjectVersion.txt: a regular file, a
// directory, a link to a regular file, or nothing. In local_reusable_vpm mode a missing file and a
// directory both call for the provisioning step.
TEST(MaterialIntakePlan, StepsByModeAndProvisioning) {
  TempDir dir;
  dir.write("provisioned/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  fs::create_directories(dir / "folder-named/ProjectSettings/ProjectVersion.txt");
  dir.write("target/ProjectSettings/real.txt", "x");
  fs::create_directories(dir / "linked/ProjectSettings");
  fs::create_symlink(dir / "target/ProjectSettings/real.txt", dir / "linked/ProjectSettings/ProjectVersion.txt");

  auto direct = build_material_intake_plan(MaterialEntryMode::direct_unity_package, "p", "f", source_with_risks(0),
                                           testing::root_named(dir / "provisioned"), "c");
  ASSERT_TRUE(direct);
  EXPECT_EQ(step_texts(*direct), (std::vector<std::string>{"verify_source", "create_snapshot", "import_unity_packages *",
                                                          "validate_minimum_structure", "write_build_record"}));
  // In this mode importing the packages does not touch the target project, so that step has no
  // star; provisioning and the VPM install do. In direct mode the import is the one step that has
  // it.
  const std::vector<std::string> nine{"verify_source",         "create_snapshot",          "provision_project *",
                                      "import_unity_packages", "create_local_vpm_package", "preview_vpm_install",
                                      "apply_vpm_install *",   "validate_minimum_structure", "write_build_record"};
  for (const char* root : {"missing", "folder-named"}) {
    auto vpm = build_material_intake_plan(MaterialEntryMode::local_reusable_vpm, "p", "f", source_with_risks(0),
                                          testing::root_named(dir / root), "c");
    ASSERT_TRUE(vpm);
    EXPECT_EQ(step_texts(*vpm), nine) << root;
  }
  auto linked = build_material_intake_plan(MaterialEntryMode::local_reusable_vpm, "p", "f", source_with_risks(0),
                                           testing::root_named(dir / "linked"), "c");
  ASSERT_TRUE(linked);
  // Eight steps instead of nine: a version file reached through a link counts as present, so the
  // project is not provisioned again.
  EXPECT_EQ(linked->steps.size(), 8u);
}

TEST(MaterialIntakePlan, HashAndIdentity) {
  TempDir dir;
  auto plan = build_material_intake_plan(MaterialEntryMode::direct_unity_package, "project-1", "sha256:ff",
                                         source_with_risks(0), testing::root_named(dir / "p"), "c");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->schema_version, "0.2");
  EXPECT_FALSE(plan->risk_decision_required);
  // The id is "material-", 9 characters, followed by 16 hex digits, which makes 25. The digits are
  // taken from the hash at offset 7, just past "sha256:".
  ASSERT_EQ(plan->plan_id.size(), 25u);
  EXPECT_EQ(plan->plan_id, "material-" + plan->plan_hash.substr(7, 16));
  EXPECT_EQ(plan->plan_id.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  // The hash is taken over the compact text with id and hash blanked.
  MaterialIntakePlanV01 blank = *plan;
  blank.plan_id.clear();
  blank.plan_hash.clear();
  EXPECT_EQ(plan->plan_hash, support::sha256_prefixed(support::json::write_compact(codec::encode(blank))));
  // The same hash must come out of the finished plan with its id and hash filled in, so a caller
  // can verify a plan without blanking those fields first.
  EXPECT_EQ(compute_plan_hash(*plan, "c"), plan->plan_hash);

  // Equal inputs must give an equal plan in every field, so nothing that varies between calls,
  // such as a clock reading, may enter it.
  auto again = build_material_intake_plan(MaterialEntryMode::direct_unity_package, "project-1", "sha256:ff",
                                          source_with_risks(0), testing::root_named(dir / "p"), "c");
  EXPECT_EQ(again, plan);
  // Each copy changes one field, from the top level down to a flag of a single step, and each
  // change must alter the hash.
  std::vector<MaterialIntakePlanV01> changed(4, *plan);
  changed[0].mode = MaterialEntryMode::local_reusable_vpm;
  changed[1].project_fingerprint = "sha256:fe";
  changed[2].source.display_name = "Avatar2";
  changed[3].steps[0].safe_boundary_after = false;
  for (const auto& c : changed) EXPECT_NE(compute_plan_hash(c, "c"), plan->plan_hash);

  auto risky = build_material_intake_plan(MaterialEntryMode::direct_unity_package, "project-1", "sha256:ff",
                                          source_with_risks(1), testing::root_named(dir / "p"), "c");
  ASSERT_TRUE(risky);
  EXPECT_TRUE(risky->risk_decision_required);
}

TEST(MaterialIntakeDocuments, InspectionAndPlanDocuments) {
  using orchestrator::Plannability;
  auto none = source_with_risks(0);
  auto doc = inspection_document_from_source("insp-1", "", none);
  EXPECT_EQ(doc.plannability, Plannability::plannable);
  EXPECT_TRUE(doc.findings.empty());
  ASSERT_EQ(doc.packages.size(), 1u);
  EXPECT_EQ(doc.packages[0], (orchestrator::SourcePackageView{"Chars/Avatar.unitypackage", 12, none.packages[0].sha256}));
  EXPECT_EQ(doc.inspection_id, "insp-1");

  auto one = inspection_document_from_source("i", "2026-01-01T00:00:00Z", source_with_risks(1));
  EXPECT_EQ(one.plannability, Plannability::needs_attention);
  ASSERT_EQ(one.findings.size(), 1u);
  EXPECT_EQ(one.findings[0], (InspectionFinding{orchestrator::FindingStatus::compat,
                                                "executable content in Chars/Avatar.unitypackage (editor content): "
                                                "Assets/Editor/Tool.cs",
                                                true, true}));
  // With no packages the source is not plannable even though two risks are present, so the check
  // for packages takes precedence over the one for risks.
  auto empty = source_with_risks(2);
  empty.packages.clear();
  EXPECT_EQ(inspection_document_from_source("i", "", empty).plannability, Plannability::not_plannable);

  const std::pair<ExecutableRiskKind, std::string> labels[] = {
      {ExecutableRiskKind::c_sharp_source, "csharp source"},
      {ExecutableRiskKind::managed_assembly, "managed assembly"},
      {ExecutableRiskKind::native_plugin, "native plugin"},
      {ExecutableRiskKind::editor_content, "editor content"},
      {ExecutableRiskKind::build_entry_point, "build entry point"},
  };
  // The labels are wording for people and differ from the codec words: c_sharp_source reads
  // "csharp source". The summary is built as "executable content in <package> (<label>): <asset>".
  for (const auto& [kind, label] : labels) {
    auto findings = findings_from_risks({{"p", "a", kind}});
    EXPECT_EQ(findings.at(0).summary, "executable content in p (" + label + "): a");
  }

  TempDir dir;
  // Both modes must show the same five stages, although their plans have different steps. The
  // document's risks are the findings made from the risks of the plan's own source.
  for (auto mode : {MaterialEntryMode::direct_unity_package, MaterialEntryMode::local_reusable_vpm}) {
    auto plan = build_material_intake_plan(mode, "proj", "fp", source_with_risks(2), testing::root_named(dir / "x"), "c");
    ASSERT_TRUE(plan);
    auto pd = plan_document_from_plan("insp", 7, *plan);
    EXPECT_EQ(pd.stages, (std::vector<std::string>{"inspect", "snapshot", "execute", "validate", "completed"}));
    EXPECT_TRUE(pd.diffs.empty());
    EXPECT_FALSE(pd.estimated_duration_ms);
    EXPECT_EQ(pd.risks, findings_from_risks(plan->source.executable_risks));
    EXPECT_EQ(pd.plan_id, plan->plan_id);
    EXPECT_EQ(pd.revision, 7u);
    EXPECT_EQ(pd.mode, mode);
    EXPECT_TRUE(pd.risk_decision_required);
    // An empty list of diffs is written as [] and a missing estimate as null rather than being
    // left out. The closing brace in the searched text makes these two the last members.
    const std::string text = codec::encode_text(pd);
    EXPECT_NE(text.find(R"("diffs":[],"estimatedDurationMs":null})"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace qor::bridge::material_intake_test
