/*
 * Runs the three staging steps and checks their message texts, their results and what they leave
 * on disk. Two local wrappers take plain paths, open them as roots and call the bridge function of
 * the same name; message_of then turns any outcome into one string, so a table row can state what
 * it expects as text. Tests that touch the disk work in temporary folders of their own and share
 * no state, so they can run in any order. The command tests need no disk, since
 * prepare_production_job works on its arguments alone. The last test forks, because it has to give
 * up root's rights without changing the test process itself.
 */
#include "unity-bridge/production_job_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>

#include "support/digest.h"
#include "tests/support/tree_contents.h"
#include "unity-bridge/bridge_test_util.h"

namespace qor::bridge::production_job_staging_test {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::TarEntry;

// Just enough to be accepted: write_production_plan looks at schemaVersion and never at planId.
constexpr std::string_view PLAN = R"({"schemaVersion":"0.3","planId":"p1"})";

// The two stagings with their trees opened as the tests name them (the
// project made when missing, as the job's caller makes it).
std::expected<PlanStaging, std::string> write_production_plan(const fs::path& project, std::string_view command_id,
                                                              std::string_view plan) {
  // The qualifier is needed: inside this namespace the plain name finds the wrapper itself, which
  // hides the bridge function.
  return bridge::write_production_plan(testing::open_test_root(project), command_id, plan);
}
std::expected<ImportStaging, std::string> stage_production_imports(const fs::path& package, const fs::path& project,
                                                                   std::string_view command_id,
                                                                   std::string_view expected_sha256) {
  // The package path is split because the bridge function takes an open folder and a name within
  // it. `root / "missing"` thus opens `root` and fails only at the name "missing".
  return bridge::stage_production_imports(testing::open_test_root(package.parent_path()), package.filename().string(),
                                          testing::open_test_root(project), command_id, expected_sha256);
}

// "ok" stands for success and equals none of the refusal texts, so one string comparison covers
// both outcomes.
std::string message_of(const std::expected<PlanStaging, std::string>& r) { return r ? "ok" : r.error(); }
std::string message_of(const std::expected<ImportStaging, std::string>& r) { return r ? "ok" : r.error(); }
std::string message_of(const std::expected<BridgeCommand, std::string>& r) { return r ? "ok" : r.error(); }

// Each row breaks one rule. The version must be a string and is compared as text, so the number
// 0.3 counts as missing and "0.30" is another version although the numbers are equal. An array has
// no members, so it ends at the same message as `{}`.
TEST(ProductionPlan, Refusals) {
  const struct {
    const char* what;
    std::string command_id;
    std::string plan;
    std::string expected;
  } rows[] = {
      {"empty command id", "", std::string(PLAN), "command_id is required"},
      {"identifier with a space", "a b", std::string(PLAN), "invalid identifier"},
      {"identifier with a slash", "../x", std::string(PLAN), "invalid identifier"},
      {"not JSON", "job-1", "x", "计划文档不是合法 JSON：expected value at line 1 column 1"},
      {"no schemaVersion", "job-1", "{}", "计划文档缺少 schemaVersion"},
      {"schemaVersion as a number", "job-1", R"({"schemaVersion":0.3})", "计划文档缺少 schemaVersion"},
      {"not an object", "job-1", R"(["0.3"])", "计划文档缺少 schemaVersion"},
      {"another version", "job-1", R"({"schemaVersion":"0.30"})", "计划 schemaVersion 0.30 不在支持集合内"},
  };
  for (const auto& row : rows) {
    // A fresh folder per row, so that a `.qor` made by one row could not be blamed on the next.
    test_support::TempDir root;
    EXPECT_EQ(message_of(write_production_plan(root.path(), row.command_id, row.plan)), row.expected) << row.what;
    // Holds because the identifier, the JSON and the version are checked before make_folders runs.
    EXPECT_FALSE(fs::exists(root / ".qor")) << row.what << ": nothing is written";
  }
}

// Blocks the three disk steps in turn: making the folder, writing the temporary file, moving it
// into place. Only the start of each message is compared, since the rest is the reason reported by
// the failing file operation.
TEST(ProductionPlan, FileSystemFailures) {
  test_support::TempDir root;
  root.write(".qor", "a file where the folder belongs");
  auto r = write_production_plan(root.path(), "job-1", PLAN);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("job 目录创建失败：")) << r.error();

  test_support::TempDir second;
  // create_directories makes the last name a folder too, so a folder stands where the temporary
  // file has to go.
  fs::create_directories(second / ".qor/bridge/plan-job-1.json.tmp");
  r = write_production_plan(second.path(), "job-1", PLAN);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("临时文件写入失败：")) << r.error();

  test_support::TempDir third;
  // A file cannot be renamed over a folder, so here the temporary file is written in full and only
  // the move fails.
  fs::create_directories(third / ".qor/bridge/plan-job-1.json/occupied");
  r = write_production_plan(third.path(), "job-1", PLAN);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("计划文件落位失败：")) << r.error();
  EXPECT_EQ(read_file(third / ".qor/bridge/plan-job-1.json.tmp"), PLAN) << "the temporary file is left behind";
}

TEST(ProductionPlan, StoredAndHashedAsGiven) {
  test_support::TempDir root;
  // Both names are occupied beforehand: the rename must replace the old plan and, by the same
  // step, leave nothing at the temporary name.
  fs::create_directories(root / ".qor/bridge");
  root.write(".qor/bridge/plan-job-1.json", "old plan");
  root.write(".qor/bridge/plan-job-1.json.tmp", "a stale temporary file that is longer than the plan");
  // Leading CRLF, uneven spacing, non-ASCII text and 1.50 would not all survive parsing and
  // printing again, so equal bytes and an equal hash show that the input itself was stored and
  // hashed.
  const std::string plan = "\r\n { \"planId\" : \"衣装-1\",\n\t\"schemaVersion\":\"0.3\" , \"x\":[1.50] }  \n";
  auto r = write_production_plan(root.path(), "job-1", plan);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->plan_ref, ".qor/bridge/plan-job-1.json");
  EXPECT_EQ(r->plan_hash, "sha256:" + support::sha256_hex(plan));
  EXPECT_EQ(read_file(root / ".qor/bridge/plan-job-1.json"), plan);
  EXPECT_FALSE(fs::exists(root / ".qor/bridge/plan-job-1.json.tmp"));
}

// What another program can leave below the project root: a link at the
// bridge folder or at `.qor`, and a hard link at the temporary file's name.
// The folder or file outside stays as it was; the plan is refused, or
// written in the project only.
TEST(ProductionPlan, LinksBelowTheRootLeaveTheirTargetsAlone) {
  // `what` is also the path below the project at which the link is planted.
  const struct {
    const char* what;
    std::string expected;  // the refusal's start, or "ok"
  } rows[] = {
      {".qor/bridge", "job 目录创建失败："},
      {".qor", "job 目录创建失败："},
      {".qor/bridge/plan-job-1.json.tmp", "ok"},
  };
  for (const auto& row : rows) {
    test_support::TempDir dir;
    const fs::path project = dir / "project";
    const fs::path outside = dir / "outside";
    dir.write("outside/keep.txt", "the user's own file");
    const fs::path at = project / row.what;
    fs::create_directories(at.parent_path());
    if (std::string_view(row.what).ends_with(".tmp")) {
      // Both names now share one file, so writing into the temporary name in place would change
      // keep.txt as well.
      fs::create_hard_link(outside / "keep.txt", at);
    } else {
      fs::create_directory_symlink(outside, at);
    }
    // Taken after the link is planted, so that any difference comes from the call. It would also
    // reveal a plan file created outside through a linked folder.
    const auto before = test_support::tree_contents(outside);
    const std::string got = message_of(write_production_plan(project, "job-1", PLAN));
    EXPECT_TRUE(got.starts_with(row.expected)) << row.what << ": " << got;
    EXPECT_EQ(test_support::tree_contents(outside), before) << row.what;
    if (row.expected == "ok") {
      EXPECT_EQ(read_file(project / ".qor/bridge/plan-job-1.json"), PLAN) << row.what;
    }
  }
}

TEST(ProductionJob, Refusals) {
  // The short hash does no harm here: staging is read only after the checks have passed.
  const PlanStaging staging{".qor/bridge/plan-job-1.json", "sha256:00"};
  const std::optional<std::string> none;
  EXPECT_EQ(message_of(prepare_production_job("", "run-1", true, none, staging, "0.3")), "command_id/project_id 必填");
  EXPECT_EQ(message_of(prepare_production_job("job-1", "", true, none, staging, "0.3")), "command_id/project_id 必填");
  EXPECT_EQ(message_of(prepare_production_job("job-1", "run-1", true, none, staging, "0.4")),
            "计划 schemaVersion 0.4 不在支持集合内");
  // Differs from an accepted dry run only in dry_run being false, which is what makes the
  // fingerprint compulsory.
  EXPECT_EQ(message_of(prepare_production_job("job-1", "run-1", false, none, staging, "0.3")),
            "实跑必须提供 expectedProjectFingerprint（乐观锁）");
}

TEST(ProductionJob, CommandText) {
  const PlanStaging staging{".qor/bridge/plan-job-1.json", "sha256:" + std::string(64, 'a')};
  auto dry = prepare_production_job("job-1", "run-1", true, std::nullopt, staging, "0.3");
  ASSERT_TRUE(dry) << dry.error();
  // Pins the whole text, key order and indentation included. Payload texts that were never set
  // appear as empty strings, while the fingerprint that was not given has no key at all.
  EXPECT_EQ(encode_bridge_command(*dry),
            "{\n"
            "  \"schemaVersion\": 3,\n"
            "  \"commandId\": \"job-1\",\n"
            "  \"operation\": \"execute_production_job\",\n"
            "  \"projectId\": \"run-1\",\n"
            "  \"dryRun\": true,\n"
            "  \"payload\": {\n"
            "    \"avatarGlobalObjectId\": \"\",\n"
            "    \"avatarArmatureGlobalObjectId\": \"\",\n"
            "    \"outfitGlobalObjectId\": \"\",\n"
            "    \"outfitArmatureGlobalObjectId\": \"\",\n"
            "    \"toggleName\": \"\",\n"
            "    \"planHash\": \"sha256:" +
                std::string(64, 'a') +
                "\",\n"
                "    \"planSchemaVersion\": \"0.3\",\n"
                "    \"planRef\": \".qor/bridge/plan-job-1.json\"\n"
                "  }\n"
                "}");

  // The row with false and "" shows that presence counts, not content: an empty fingerprint
  // satisfies a real run and is still written out.
  const struct {
    bool dry_run;
    std::optional<std::string> fingerprint;
    const char* line;  // the fingerprint line, or nullptr when the key is absent
  } cases[] = {
      {true, std::nullopt, nullptr},
      {true, "v1:ff", "  \"dryRun\": true,\n  \"expectedProjectFingerprint\": \"v1:ff\",\n"},
      {false, "", "  \"dryRun\": false,\n  \"expectedProjectFingerprint\": \"\",\n"},
      {false, "v1:00", "  \"dryRun\": false,\n  \"expectedProjectFingerprint\": \"v1:00\",\n"},
  };
  for (const auto& c : cases) {
    auto cmd = prepare_production_job("job-1", "run-1", c.dry_run, c.fingerprint, staging, "0.3");
    ASSERT_TRUE(cmd) << cmd.error();
    const std::string text = encode_bridge_command(*cmd);
    if (c.line == nullptr) {
      EXPECT_EQ(text.find("expectedProjectFingerprint"), std::string::npos);
    } else {
      // The searched text spans two lines, so it also fixes the fingerprint's place directly after
      // dryRun.
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
  }
}

// A package with one asset: folder entry, pathname record, payload, metadata.
std::vector<TarEntry> one_asset() {
  // The payload "abc" and the empty metadata are what the two digest lines expected further down
  // are computed from.
  return {{"g1/", "", true}, {"g1/pathname", "Assets/A.txt\n"}, {"g1/asset", "abc"}, {"g1/asset.meta", ""}};
}

TEST(ProductionImports, Refusals) {
  test_support::TempDir root;
  const fs::path package = root / "pkg.unitypackage";
  testing::write_unitypackage(package, one_asset());
  const std::string digest = *support::sha256_file_hex(package);
  std::string upper = digest;
  // Turns a to f into capitals and leaves the digits alone. The cast matters because toupper is
  // undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const fs::path blocked = root / "blocked.unitypackage";
  // This package is refused for its pathname alone: its digest is passed correctly, so the call
  // gets past the hash check and stops at the unpacking.
  testing::write_unitypackage(blocked, {{"g9/pathname", "Packages/com.example.tool/Runtime/A.cs"}});
  const std::string blocked_digest = *support::sha256_file_hex(blocked);

  const struct {
    const char* what;
    fs::path package;
    std::string command_id;
    std::string expected_digest;
    std::string expected;  // exact message, or its start when it ends in "："
  } rows[] = {
      {"empty command id", package, "", digest, "command_id 必填"},
      {"identifier with a dot, checked before reading", root / "missing", "a.b", digest, "invalid identifier"},
      {"identifier with a non-ASCII letter", package, "é", digest, "invalid identifier"},
      {"package cannot be read", root / "missing", "job-1", digest, "来源物读取失败："},
      {"digest in capitals", package, "job-1", upper, "来源物哈希漂移（期望 " + upper + "，实际 " + digest + "）"},
      {"digest with its prefix", package, "job-1", "sha256:" + digest,
       "来源物哈希漂移（期望 sha256:" + digest + "，实际 " + digest + "）"},
      {"package under Packages/", blocked, "job-1", blocked_digest,
       "来源物解包失败：archive entry targets Packages/ (VPM channel boundary): Packages/com.example.tool/Runtime/A.cs"},
  };
  for (const auto& row : rows) {
    const std::string got = message_of(stage_production_imports(row.package, root.path(), row.command_id, row.expected_digest));
    if (row.expected.ends_with("：")) {
      EXPECT_TRUE(got.starts_with(row.expected)) << row.what << ": " << got;
    } else {
      EXPECT_EQ(got, row.expected) << row.what;
    }
    // Covers the blocked package too, so the unpacking must refuse a `Packages/` target before it
    // creates the import folder.
    EXPECT_FALSE(fs::exists(root / ".qor")) << row.what << ": .qor/imports is left untouched";
  }
}

TEST(ProductionImports, StagesPackageWithManifestDigest) {
  test_support::TempDir root;
  const fs::path package = root / "pkg.unitypackage";
  testing::write_unitypackage(package, one_asset());
  auto r = stage_production_imports(package, root.path(), "job-1", *support::sha256_file_hex(package));
  ASSERT_TRUE(r) << r.error();
  const fs::path folder = root / ".qor/imports/prodjob-job-1";
  EXPECT_EQ(r->staged_path, folder.string());
  const std::string manifest = read_file(folder / "manifest.sha256");
  // The result is bare hex, unlike plan_hash, which keeps its "sha256:" prefix.
  EXPECT_EQ(r->manifest_sha256, support::sha256_hex(manifest));
  // Skips the manifest's first line and compares the rest. Only the asset and its metadata are
  // listed; the folder entry and the pathname record get no line.
  EXPECT_EQ(manifest.substr(manifest.find('\n') + 1),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad  g1/asset\n"
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  g1/asset.meta\n");
  EXPECT_EQ(read_file(folder / "g1/asset"), "abc");

  // A second staging of the same command unpacks into the same folder again.
  auto again = stage_production_imports(package, root.path(), "job-1", *support::sha256_file_hex(package));
  ASSERT_TRUE(again) << again.error();
  // Compares folder and manifest digest, so the manifest must come out byte for byte the same on a
  // second run.
  EXPECT_EQ(*again, *r);
}

TEST(ProductionImports, LeftoverFolderOfAnEarlierImportIsRemovedFirst) {
  test_support::TempDir root;
  const fs::path package = root / "pkg.unitypackage";
  testing::write_unitypackage(package, one_asset());
  const fs::path folder = root / ".qor/imports/prodjob-job-1";
  // What a failed import of another package left under the same id.
  root.write(".qor/imports/prodjob-job-1/g9/asset", "stale");
  root.write(".qor/imports/prodjob-job-1/g9/pathname", "Assets/Old.png");
  // A link to the package inside the leftover folder: the removal has to take the link and not
  // what it points at, which the check on `package` below confirms.
  fs::create_symlink(root / "pkg.unitypackage", folder / "link");
  auto r = stage_production_imports(package, root.path(), "job-1", *support::sha256_file_hex(package));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(folder / "g9"));
  // is_symlink looks at the name itself; exists would follow the link and also report false for
  // one left dangling.
  EXPECT_FALSE(fs::is_symlink(folder / "link"));
  EXPECT_TRUE(fs::exists(package));
  EXPECT_EQ(read_file(folder / "g1/asset"), "abc");
}

// A write-only manifest left by an earlier import no longer reaches the
// digest: the folder goes first, so the new manifest is readable and its
// digest taken. Run in a child without root's right to read any file.
TEST(ProductionImports, LeftoverWriteOnlyManifestIsReplaced) {
  test_support::TempDir root;
  const fs::path package = root / "pkg.unitypackage";
  testing::write_unitypackage(package, one_asset());
  const std::string digest = *support::sha256_file_hex(package);
  // The child may continue as another user, who needs the right to create `.qor` here.
  fs::permissions(root.path(), fs::perms::all);
  // The child gets a copy of any text still waiting in the stdio buffers, so they are emptied
  // before the fork.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so neither the TempDir destructor nor the remaining tests run
  // a second time in it.
  if (child == 0) {
    // Root could read the file whatever its mode, which would make the test pass for nothing. The
    // group goes first, because after setuid the process may no longer change it.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const fs::path folder = root / ".qor/imports/prodjob-job-1";
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path manifest = folder / "manifest.sha256";
    { std::ofstream(manifest.string()) << ""; }
    // Replaces the whole mode, leaving the owner write permission and no read permission. If an
    // earlier setup step failed, there is no file here and the child exits with 3.
    fs::permissions(manifest, fs::perms::owner_write, ec);
    if (ec) ::_exit(3);
    const std::string got = message_of(stage_production_imports(package, root.path(), "job-1", digest));
    // Success alone is not enough: the manifest is opened again to show that the file now there
    // can be read.
    if (got != "ok" || !support::sha256_file_hex(manifest)) {
      std::fprintf(stderr, "got: %s\n", got.c_str());
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Fails if a signal ended the child, in which case there is no exit code to look at.
  ASSERT_TRUE(WIFEXITED(status));
  // 1 means a wrong staging result, 2 that the rights could not be dropped, 3 that the write-only
  // file could not be set up.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qor::bridge
