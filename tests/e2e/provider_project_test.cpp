// The project routes through the real wyk provider: a fixture Creator
// Companion folder under the test's XDG_DATA_HOME lists one project; the
// queries answer at once, the note and import-copy commands end their tasks
// with the outcome inside the result.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <regex>

#include "harness.h"
#include "tests/support/temp_dir.h"
#include "wire_lines.h"

namespace qor::e2e::provider_project_test {
namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// One frame builder serves both sides: Session sends requests made with it, and the expected
// answers come from its ok and failure.
const wire_lines::Frames wire{};

// Holds one running provider together with the masks learned so far. A test keeps a single Session
// for its whole run, so later commands act on the state that earlier ones left, and a task named
// in one reply keeps its name in the lines that follow.
class Session {
 public:
  // All paths handed to the provider lie below `root`, HOME included, so it finds the fixture's
  // settings and not those of the user who runs the test. The masks get the same root, which the
  // expected lines write as $D.
  explicit Session(const fs::path& root)
      : run_("qor_wyk_provider", {.args = {"--database", (root / "journal/tasks.db").string()},
                                  .env = {{"HOME", root.string()},
                                          {"XDG_DATA_HOME", (root / "xdg").string()},
                                          {"TMPDIR", (root / "tmp").string()},
                                          {"QOR_PROVIDER_DATA", (root / "data").string()}}}),
        masks_(root.string()) {}

  // For requests settled by their reply. It also fits a command that is refused for its params,
  // because no task starts and there is no completion to wait for.
  std::string ask(const std::string& id, const std::string& method, const std::string& params) {
    return masks_.masked(lines_.answer(id, request(id, method, params)));
  }
  // The accepted reply with its task id as T<id>, and the task's completion.
  std::pair<std::string, std::string> command(const std::string& id, const std::string& method,
                                              const std::string& params) {
    // The line is kept unmasked here, since the real task id must be read from it first.
    const std::string line = lines_.answer(id, request(id, method, params));
    const std::string task = masks_.name_task(line, "T" + id);
    // No task name means the command was refused in its reply. The second half then stays empty,
    // as waiting for a completion would wait for an event that does not come.
    if (task.empty()) return {masks_.masked(line), ""};
    // The search needs the raw id, because masks apply only to what is returned. Revision 4 is the
    // task's completion here, whether its result is a success or a rejection.
    const std::string done = lines_.wait_for(R"("taskId":")" + task + R"(","revision":4)");
    return {masks_.masked(line), masks_.masked(done)};
  }
  // Comes last in a test: the input is closed first, so no request can follow, and the exit status
  // is returned for the test to compare with 0.
  int finish() {
    run_.close_stdin();
    return run_.wait();
  }

 private:
  // `params` is the "params" member as written.
  static std::string request(const std::string& id, const std::string& method, const std::string& params) {
    // The comma joins the member to the frame's earlier ones. Callers write the whole member,
    // which lets a test send `"params":null` as easily as an object.
    return wire.request(id, method, "," + params);
  }

  // The order of these members matters: `lines_` is built over `run_`, so the program must be
  // constructed before its reader and destroyed after it.
  ProgramRun run_;
  ResponseLines lines_{run_};
  wire_lines::LineMasks masks_;
};

// The reply for id "7" names task T7 and correlation c-7, so both values follow from the request
// id alone once the line is masked.
std::string accepted(const std::string& id, const std::string& method) {
  return wire.ok(id, R"({"schemaVersion":"0.2","operation":")" + method + R"(","taskId":"T)" + id +
                         R"(","correlationId":"c-)" + id + "\"}");
}

// The state is "succeeded" even where `result` has the kind "rejected": a guard that says no is an
// outcome of the task, not a failure of it.
std::string completed(const std::string& id, const std::string& result) {
  return wire_lines::event_line("T" + id, 4, "T", "c-" + id, "task.completed", "succeeded", result);
}

// The steps build on each other: the note is first tried on an unmarked project, the test then
// marks it, and the copies are planned from the same folder.
TEST(ProviderProject, QueriesNotesAndImportCopy) {
  test_support::TempDir dir;
  const fs::path project = dir.path() / "Projects/Avatar";
  // Lies under the XDG_DATA_HOME that Session passes. The listed path is the text that later
  // requests must repeat exactly.
  write_file(dir.path() / "xdg/VRChatCreatorCompanion/settings.json",
             R"({"userProjects":[")" + project.string() + R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
  write_file(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  write_file(project / "ProjectSettings/ProjectSettings.asset", "PlayerSettings:\n  productName: Avatar\n");
  write_file(project / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
  write_file(project / "Assets/a.txt", "hello");
  fs::create_directories(dir.path() / "tmp");
  fs::create_directories(dir.path() / "Out");
  const std::string P = R"("params":{"projectPath":")" + project.string() + "\"}";

  Session s(dir.path());
  EXPECT_EQ(s.ask("1", "project.nope", R"("params":{})"),
            wire.failure("1", "qor.provider.unknown_method", "validation", "errors.provider.unknownMethod"));
  EXPECT_EQ(s.ask("2", "project.environmentManagers", R"("params":null)"),
            wire.failure("2", "qor.project.invalid_params", "validation", "errors.project.invalidParams"));
  // Only the path is compared, since the rest of the listing is not the point here.
  EXPECT_NE(s.ask("3", "project.listProjects", R"("params":{})").find(R"("path":"$D/Projects/Avatar")"),
            std::string::npos);
  const std::string inspected = s.ask("4", "project.inspectProject", P);
  EXPECT_NE(inspected.find(R"(,"schemaVersion":"qor.project-inspection/v0.2"}}}})"), std::string::npos) << inspected;
  // One added slash names the same folder on disk, yet the project is not found: lookup compares
  // the text with the listed path.
  EXPECT_EQ(s.ask("5", "project.inspectProject", R"("params":{"projectPath":")" + project.string() + "/\"}"),
            wire.failure("5", "qor.project.project_not_found", "validation", "errors.project.projectNotFound"));
  EXPECT_EQ(
      s.ask("6", "project.lockStatus", P),
      wire.ok("6", R"({"schemaVersion":"0.1","operation":"project.lockStatus","result":{"schemaVersion":)"
                   R"("qor.project-inspection/v0.2","projectPath":"$D/Projects/Avatar","mutationStatus":"none"}})"));

  // Notes attach only to projects this system marked.
  auto [a7, d7] = s.command("7", "project.setNote", R"("params":{"projectPath":")" + project.string() + R"(","note":"x"})");
  // The reply looks the same as for a note that will be written. The guard runs inside the task,
  // so only the completion shows the rejection.
  EXPECT_EQ(a7, accepted("7", "project.setNote"));
  EXPECT_EQ(d7, completed("7", R"({"schemaVersion":"0.2","operation":"project.setNote","result":{"kind":"rejected",)"
                               R"("guard":"not_qor_native","code":"qor.project.not_qor_native","detail":"project has no )"
                               R"(QOR identity file; notes attach to QOR-native projects only"}})"));
  // A rejected note must not leave an identity file behind, as that file is what marks a project.
  EXPECT_FALSE(fs::exists(project / ".qor/project.json"));
  // Marks the project by hand. The same command with the same path now passes the guard, and the
  // file's own markedAt comes back in the result, masked as T.
  write_file(project / ".qor/project.json", R"({"identityVersion":1,"markedAt":"2025-01-02T03:04:05.000Z","note":null})");
  auto [a8, d8] = s.command("8", "project.setNote", R"("params":{"projectPath":")" + project.string() + R"(","note":"a b"})");
  EXPECT_EQ(d8, completed("8", R"({"schemaVersion":"0.2","operation":"project.setNote","result":{"kind":"note",)"
                               R"("projectPath":"$D/Projects/Avatar","markedAt":"T","note":"a b"}})"));
  // In the raw string `\n` is a backslash and an n, so the JSON carries an escaped line break. A
  // note with one is refused in the reply, before a task exists.
  EXPECT_EQ(s.ask("9", "project.setNote", R"("params":{"projectPath":")" + project.string() + R"(","note":"a\nb"})"),
            wire.failure("9", "qor.project.invalid_params", "validation", "errors.project.invalidParams"));

  // Import-copy: plan, then apply with the plan's digest.
  const std::string copy = R"("sourcePath":")" + project.string() + R"(","targetParentDirectory":")" +
                           (dir.path() / "Out").string() + R"(","targetProjectName":"Copy")";
  auto [a10, d10] = s.command("10", "project.import-copy", R"("params":{"phase":"plan",)" + copy + "}");
  EXPECT_EQ(a10, accepted("10", "project.import-copy"));
  std::smatch m;
  // The `re` delimiter is needed because the pattern itself contains `)"`, which would end a plain
  // raw string. The assertion stops the test here, since the apply cannot be built without a
  // digest.
  ASSERT_TRUE(std::regex_search(d10, m, std::regex(R"re("planDigest":"([0-9a-f]+)")re"))) << d10;
  // Copied out because `m` is filled again by the second plan.
  const std::string digest = m[1];
  auto [a11, d11] = s.command("11", "project.import-copy",
                              R"("params":{"phase":"apply","confirmedPlanDigest":")" + digest + "\"," + copy + "}");
  EXPECT_NE(d11.find(R"("kind":"receipt")"), std::string::npos) << d11;
  // The receipt carries the correlation of the apply command, not c-10 of the plan it confirms.
  EXPECT_NE(d11.find(R"("taskCorrelation":"c-11")"), std::string::npos) << d11;
  EXPECT_TRUE(fs::exists(dir.path() / "Out/Copy/Assets/a.txt"));

  // A source changed after its plan: the task succeeds with plan_drift.
  const std::string again = R"("sourcePath":")" + project.string() + R"(","targetParentDirectory":")" +
                            (dir.path() / "Out").string() + R"(","targetProjectName":"Second")";
  // Another target name, because Out/Copy exists by now.
  auto [a12, d12] = s.command("12", "project.import-copy", R"("params":{"phase":"plan",)" + again + "}");
  ASSERT_TRUE(std::regex_search(d12, m, std::regex(R"re("planDigest":"([0-9a-f]+)")re"))) << d12;
  // Must fall between the plan and the apply. The file grows from 5 to 14 bytes, and the size is
  // part of what the plan digest covers, as the next test shows.
  write_file(project / "Assets/a.txt", "hello, changed");
  // `m` still points into `d12`, which therefore has to stay unchanged until this line has used
  // it.
  auto [a13, d13] = s.command("13", "project.import-copy",
                              R"("params":{"phase":"apply","confirmedPlanDigest":")" + m[1].str() + "\"," + again + "}");
  EXPECT_EQ(d13, completed("13", R"({"schemaVersion":"0.2","operation":"project.import-copy","result":{"kind":"rejected",)"
                                 R"("guard":"plan_drift","code":"qor.project.plan_drift","detail":"the source changed )"
                                 R"(after the plan was confirmed — review and re-plan instead of executing a stale )"
                                 R"(confirmation"}})"));
  // Three malformed phases: a capital letter in "Plan", an apply without the confirmed digest, and
  // a plan that brings one. They are refused in the reply, so `ask` is enough.
  for (const std::string& params : {R"("params":{"phase":"Plan",)" + copy + "}", R"("params":{"phase":"apply",)" + copy + "}",
                                   R"("params":{"phase":"plan","confirmedPlanDigest":"ab",)" + copy + "}"}) {
    EXPECT_EQ(s.ask("14", "project.import-copy", params),
              wire.failure("14", "qor.project.invalid_params", "validation", "errors.project.invalidParams"));
  }
  EXPECT_EQ(s.finish(), 0);
}

// 64-bit FNV-1a of `text`, as 16 lowercase hexadecimal digits.
std::string fnv1a64(const std::string& text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  // Read as unsigned char so that a byte of 0x80 or more is not sign-extended into the upper bits.
  // The exclusive or comes before the multiplication, which wraps modulo 2^64.
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  // Sixteen digits and the terminating zero. The format pads with zeros, so a small hash keeps its
  // full width.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// A project's name is used as the user gave it: the kernel resolves it when
// it is opened, and the answers carry its text as received.
TEST(ProviderProject, NamesAreUsedAsGiven) {
  test_support::TempDir dir;
  // "<a>/lnk/../Avatar" with lnk a link to "<b>/sub" is "<b>/Avatar".
  const fs::path a = dir.path() / "a";
  const fs::path b = dir.path() / "b";
  const std::string marked = R"({"identityVersion":1,"markedAt":"2025-01-02T03:04:05.000Z","note":null})";
  // Both candidates are complete, marked projects. If `lnk/..` were shortened as text, the note
  // would land in a/Avatar without an error, and only the comparison of both files could tell.
  for (const fs::path& project : {a / "Avatar", b / "Avatar"}) {
    write_file(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    write_file(project / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
    write_file(project / ".qor/project.json", marked);
  }
  fs::create_directories(b / "sub");
  fs::create_symlink(b / "sub", a / "lnk");
  // Joining paths does not normalise them, so the `..` stays in the text that is sent.
  const std::string through_link = (a / "lnk/../Avatar").string();
  // A source named with a trailing separator.
  const fs::path source = dir.path() / "Src";
  write_file(source / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
  write_file(source / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
  const std::string source_text = source.string() + "/";
  // Both projects are listed in the very spelling the requests use, `..` and trailing slash
  // included, because lookup goes by that text.
  write_file(dir.path() / "xdg/VRChatCreatorCompanion/settings.json",
             R"({"userProjects":[")" + through_link + R"(",")" + source_text +
                 R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
  fs::create_directories(dir.path() / "tmp");
  fs::create_directories(dir.path() / "Out");

  Session s(dir.path());
  auto [a1, d1] = s.command("1", "project.setNote", R"("params":{"projectPath":")" + through_link + R"(","note":"n"})");
  EXPECT_EQ(d1, completed("1", R"({"schemaVersion":"0.2","operation":"project.setNote","result":{"kind":"note",)"
                               R"("projectPath":"$D/a/lnk/../Avatar","markedAt":"T","note":"n"}})"));
  const std::string written = test_support::read_file(b / "Avatar/.qor/project.json");
  // The file is written with a space after the colon, unlike the compact frames.
  EXPECT_NE(written.find(R"("note": "n")"), std::string::npos) << written;
  // The project that a textual shortening would have picked keeps its bytes.
  EXPECT_EQ(test_support::read_file(a / "Avatar/.qor/project.json"), marked);

  const std::string target = (dir.path() / "Out").string();
  auto [a2, d2] = s.command("2", "project.import-copy",
                            R"("params":{"phase":"plan","sourcePath":")" + source_text +
                                R"(","targetParentDirectory":")" + target + R"(","targetProjectName":"Copy"})");
  EXPECT_NE(d2.find(R"("sourcePath":"$D/Src/","targetPath":"$D/Out/Copy")"), std::string::npos) << d2;
  std::smatch m;
  // The size is taken from the answer, as the digest below is computed over it.
  ASSERT_TRUE(std::regex_search(d2, m, std::regex(R"re("estimatedBytes":([0-9]+),.*"planDigest":"([0-9a-f]+)")re")))
      << d2;
  // Rebuilds the digest from the plan's compact JSON, with real paths instead of masks. Member
  // order, the excluded entries and the slash after Src all count: without that slash the hash
  // would differ.
  EXPECT_EQ(m[2].str(), fnv1a64(R"({"sourcePath":")" + source_text + R"(","targetPath":")" + target +
                                R"(/Copy","targetProjectName":"Copy","estimatedBytes":)" + m[1].str() +
                                R"(,"excludedEntries":["Library","Temp","Logs","obj","Builds",".qor"]})"));
  EXPECT_EQ(s.finish(), 0);
}

}  // namespace
}  // namespace qor::e2e::provider_project_test
