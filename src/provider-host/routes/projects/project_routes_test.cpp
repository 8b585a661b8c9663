/*
 * Drives handle_project directly against a temporary folder holding one registered project, and
 * compares the compact JSON replies, often as whole strings. The fixture writes the settings and
 * project files, builds a real command service and places it in the host state. Accepted commands
 * start real tasks, so teardown must release the service and let the runtime settle. The tests
 * cover which requests are accepted and the form of the replies, not what the tasks achieve.
 */
#include "provider-host/routes/projects/project_routes.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "provider-host/host/host_test_util.h"
#include "provider-host/faces/project_command_service.h"
#include "provider-host/faces/runtime_fakes_test_util.h"

namespace qor::host::project_routes_test {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using support::json::write_compact;

// Fixed ids make the replies predictable enough to compare as whole strings.
const RequestIds kIds{"r-1", "c-1"};

// The arguments run code, category, key, while project_error takes the key before the category.
// All three are strings, so a swap would compile. The recoverable and retryable flags are fixed in
// the text, so this fits only errors with those values.
std::string failure(const std::string& code, const std::string& category, const std::string& key) {
  return R"({"contractVersion":"0.1","requestId":"r-1","ok":false,"error":{"contractVersion":"0.1","code":")" + code +
         R"(","category":")" + category + R"(","messageKey":")" + key +
         R"(","recoverable":true,"retryable":false,"correlationId":"c-1"}})";
}
const std::string kInvalid = failure("qor.project.invalid_params", "validation", "errors.project.invalidParams");

// The two paths are built from f.dir, so f must stay declared before them: members are initialised
// in declaration order.
struct ProjectRoutes : ::testing::Test {
  HostFixture f;
  fs::path project = f.dir / "Projects" / "Avatar";
  fs::path vcc = f.dir / "vcc" / "settings.json";
  std::shared_ptr<HostProjectCommandService> service;

  void SetUp() override {
    test_support::write_file(vcc, R"({"userProjects":[")" + project.string() + "\"]}");
    // The project gets just an editor version file and an empty package manifest.
    test_support::write_file(project / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    test_support::write_file(project / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
    auto built = new_project_command_service(f.state.task_store, ProjectCommandFace{{vcc.string()}, {}, {}});
    // On failure this leaves SetUp with service still null, the case TearDown returns early for.
    ASSERT_TRUE(built);
    service = *built;
    f.state.project_commands = service;
  }
  void TearDown() override {
    if (!service) return;
    // Only the runtime's own handle may remain for the tasks to settle.
    auto runtime = service->task_runtime();
    // The state and the fixture each hold the service, so both must let go. The runtime is fetched
    // before that, because it is reached through the service.
    f.state.project_commands.reset();
    service.reset();
    settle_runtime(runtime);
  }
  std::string answer(std::string_view method, const std::string& request) {
    auto v = support::json::parse(request);
    EXPECT_TRUE(v) << request;
    return write_compact(handle_project(f.state, method, *v, kIds));
  }
  // The params are raw JSON text, which lets a test send null, an array or a wrongly typed member.
  std::string with_params(std::string_view method, const std::string& params) {
    return answer(method, R"({"params":)" + params + "}");
  }
  std::string path_param(const std::string& path) { return R"({"projectPath":")" + path + "\"}"; }
  // Looks only at the ok flag; tests that care about the value check it separately.
  bool accepted(const std::string& reply) { return reply.find(R"("ok":true)") != std::string::npos; }
};

TEST_F(ProjectRoutes, FaceAndMethodNames) {
  EXPECT_EQ(answer("project.nope", "{}"),
            failure("qor.provider.unknown_method", "validation", "errors.provider.unknownMethod"));
  // With no service, a known and an unknown method must get the same "unavailable" reply.
  f.state.project_commands = nullptr;
  const auto unavailable = failure("qor.project.unavailable", "unavailable", "errors.project.unavailable");
  EXPECT_EQ(answer("project.listProjects", "{}"), unavailable);
  EXPECT_EQ(answer("project.nope", "{}"), unavailable);
}

TEST_F(ProjectRoutes, QueriesWithoutParams) {
  // For both queries, leaving params out and sending an empty object must be equally acceptable. A
  // null counts as present and not an object, so it is refused.
  for (const char* method : {"project.listProjects", "project.environmentManagers"}) {
    EXPECT_TRUE(accepted(answer(method, "{}"))) << method;
    EXPECT_TRUE(accepted(with_params(method, "{}"))) << method;
    for (const char* params : {"null", "[]", R"({"a":1})"}) EXPECT_EQ(with_params(method, params), kInvalid) << method << params;
  }
  const std::string listed = answer("project.listProjects", "{}");
  EXPECT_NE(listed.find(R"("schemaVersion":"0.1","operation":"project.listProjects","result":{)"), std::string::npos);
  EXPECT_NE(listed.find(R"("path":")" + project.string() + "\""), std::string::npos) << listed;
}

TEST_F(ProjectRoutes, InspectProjectTakesTheRegisteredPathExactly) {
  const std::string found = with_params("project.inspectProject", path_param(project.string()));
  ASSERT_TRUE(accepted(found)) << found;
  // The two closing braces pin the schema version as the last member of the result: the route adds
  // it after the members of the inspection itself.
  EXPECT_NE(found.find(R"(,"schemaVersion":"qor.project-inspection/v0.2"}})"), std::string::npos) << found;

  std::string upper = project.string();
  // "Avatar" is six characters long, so this changes only the case of the last folder name.
  upper.replace(upper.size() - 6, 6, "AVATAR");
  const auto not_found = failure("qor.project.project_not_found", "validation", "errors.project.projectNotFound");
  EXPECT_EQ(with_params("project.inspectProject", path_param(upper)), not_found);
  EXPECT_EQ(with_params("project.inspectProject", path_param(project.string() + "/")), not_found);
  // The same malformed parameters go to both path queries, which must refuse them alike. An extra
  // member is enough, even beside a usable path.
  for (const char* params : {"{}", R"({"projectPath":""})", R"({"projectPath":1})", "null",
                             R"({"projectPath":"/x","more":1})"}) {
    EXPECT_EQ(with_params("project.inspectProject", params), kInvalid) << params;
    EXPECT_EQ(with_params("project.lockStatus", params), kInvalid) << params;
  }
}

TEST_F(ProjectRoutes, LockStatusReadsOnlyTheMarker) {
  const auto status = [&](const fs::path& folder) {
    return with_params("project.lockStatus", path_param(folder.string()));
  };
  // Builds the entire expected reply, so an added, missing or reordered member fails the test, not
  // just a wrong status word.
  const auto expect = [&](const fs::path& folder, const char* word) {
    return R"({"contractVersion":"0.1","requestId":"r-1","ok":true,"value":{"schemaVersion":"0.1","operation":)"
           R"("project.lockStatus","result":{"schemaVersion":"qor.project-inspection/v0.2","projectPath":")" +
           folder.string() + R"(","mutationStatus":")" + word + "\"}}}";
  };
  EXPECT_EQ(status(project), expect(project, "none"));
  // The marker is well-formed, and it reads as "leftover" even though its acquiredAt is just "t".
  test_support::write_file(project / ".qor/pending-mutation.json",
                           R"({"markerVersion":1,"mutationKind":"material_intake","holder":{"channel":"provider",)"
                           R"("profile":"default","pid":9,"instanceId":"i","acquiredAt":"t"}})");
  EXPECT_EQ(status(project), expect(project, "leftover"));
  // This folder is in no settings file, yet it gets a status. Its marker is not JSON, which must
  // read as "unreadable" and not as "none".
  const fs::path other = f.dir / "Unlisted";
  test_support::write_file(other / ".qor/pending-mutation.json", "{not json");
  EXPECT_EQ(status(other), expect(other, "unreadable"));
}

TEST_F(ProjectRoutes, SetNoteParams) {
  const std::string path = R"("projectPath":")" + project.string() + "\"";
  std::string two_thousand;
  // Each round adds one character of two bytes, 4000 bytes in the end. A limit counted in bytes
  // would wrongly refuse the accepted case built from this.
  for (int i = 0; i < 2000; ++i) two_thousand += "\xC3\xA9";  // "é"
  struct Case {
    std::string params;
    bool accepted;
  };
  // In the raw strings, \n and \r are JSON escapes that the parser turns into real line breaks
  // before the route sees the note. The 2001-character case sits directly after the 2000-character
  // one to pin the limit from both sides.
  const Case cases[] = {
      {"{" + path + "}", false},
      {"{" + path + R"(,"note":null})", true},
      {"{" + path + R"(,"note":")" + two_thousand + "\"}", true},
      {"{" + path + R"(,"note":")" + two_thousand + "\xC3\xA9\"}", false},
      {"{" + path + R"(,"note":"a\nb"})", false},
      {"{" + path + R"(,"note":"a\rb"})", false},
      {"{" + path + R"(,"note":""})", false},
      {"{" + path + R"(,"note":1})", false},
      {"{" + path + R"(,"note":"x","extra":1})", false},
      {R"({"projectPath":"","note":"x"})", false},
      {R"({"note":"x"})", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    const std::string reply = with_params("project.setNote", c.params);
    if (c.accepted) {
      // regex_match must cover the whole reply. The task id is matched as any non-empty text
      // because its value is not known beforehand.
      EXPECT_TRUE(std::regex_match(reply, std::regex(R"(\{"contractVersion":"0.1","requestId":"r-1","ok":true,"value":)"
                                                     R"(\{"schemaVersion":"0.2","operation":"project.setNote",)"
                                                     R"("taskId":"[^"]+","correlationId":"c-1"\}\})")))
          << reply;
    } else {
      // The message is cut to 80 bytes because one refused case carries a note of more than 4000.
      EXPECT_EQ(reply, kInvalid) << c.params.substr(0, 80);
    }
  }
}

TEST_F(ProjectRoutes, ImportCopyParamsAndTwoTasksForOneCommand) {
  // The paths need not exist: the command is accepted on the form of its parameters, before any
  // copying is tried.
  const std::string base = R"("sourcePath":"/s","targetParentDirectory":"/t","targetProjectName":"N")";
  struct Case {
    std::string params;
    bool accepted;
  };
  // The first two cases are the same plan command, since a null digest counts as none. A digest of
  // 7 is not text and also counts as none, which is why that apply is refused.
  const Case cases[] = {
      {"{" + base + R"(,"phase":"plan"})", true},
      {"{" + base + R"(,"phase":"plan","confirmedPlanDigest":null})", true},
      {"{" + base + R"(,"phase":"plan","confirmedPlanDigest":"abc"})", false},
      {"{" + base + R"(,"phase":"apply","confirmedPlanDigest":"abc"})", true},
      {"{" + base + R"(,"phase":"apply"})", false},
      {"{" + base + R"(,"phase":"apply","confirmedPlanDigest":""})", false},
      {"{" + base + R"(,"phase":"apply","confirmedPlanDigest":7})", false},
      {"{" + base + R"(,"phase":"Plan"})", false},
      {"{" + base + R"(,"phase":1})", false},
      {"{" + base + "}", false},
      {"{" + base + R"(,"phase":"plan","extra":true})", false},
      {R"({"sourcePath":"/s","targetParentDirectory":"/t","targetProjectName":"","phase":"plan"})", false},
  };
  std::set<std::string> tasks;
  for (const Case& c : cases) {
    const std::string reply = with_params("project.import-copy", c.params);
    if (!c.accepted) {
      EXPECT_EQ(reply, kInvalid) << c.params;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(reply, m, std::regex(R"("taskId":"([^"]+)\")"))) << reply;
    // The set drops repeated ids, so it reaches three only if each of the three accepted commands
    // got a task id of its own.
    tasks.insert(m[1]);
  }
  EXPECT_EQ(tasks.size(), 3u);  // the same plan command twice started two tasks
}

}  // namespace
}  // namespace qor::host::project_routes_test
