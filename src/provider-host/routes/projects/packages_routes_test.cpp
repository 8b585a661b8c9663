// The packages route family over a scripted packages face and a real
// project command service: the check order of every method, the `params`
// rows of each method, the reply shapes, the re-coded backend errors, and
// commands becoming tasks that end succeeded with their job's result.
#include "provider-host/routes/projects/packages_routes.h"

#include <gtest/gtest.h>

#include "orchestrator/task_store/task_rows.h"
#include "project-manager/vpm/vpm_errors.h"
#include "provider-host/routes/projects/packages_test_util.h"
#include "provider-host/faces/project_command_service.h"
#include "provider-host/routes/common/route_params.h"
#include "provider-host/faces/runtime_fakes_test_util.h"
#include "support/json/json.h"
#include "tests/support/temp_dir.h"

namespace qor::host::packages_routes_test {
namespace {

namespace oc = orchestrator;
using support::json::Value;
using testing::ScriptedPackages;

// Calls handle_packages directly with hand-built requests and compares either the error code or
// the whole reply text. The fixture writes a settings file with two registered projects, builds a
// real command service over the host's task store and plugs in a scripted backend whose flags and
// failure the tests change between calls. Requests pass through ask(), and code() reduces its
// reply to one word. A command's reply means that its task was accepted, so tests that look at
// outcomes call settle() before reading the task store, and TearDown calls it again before the
// fixture goes away.
constexpr std::string_view ABSENT = "<absent>";

// Valid params of each method, for a project registered as "/p/Proj".
const std::map<std::string, std::string, std::less<>>& valid_params() {
  // The check-order test looks each table method up here with at(), so a method added to the table
  // without a row throws and fails that test. It also edits these texts as strings: "/p/Proj"
  // anywhere in a row marks a method with a project check, and a row without keys has to be
  // spelled exactly "{}".
  static const std::map<std::string, std::string, std::less<>> rows = {
      {"packages.listRepos", "{}"},
      {"packages.listInstalled", R"({"projectPath":"/p/Proj"})"},
      {"packages.packageCatalog", R"({"projectPath":"/p/Proj","packageId":"com.a"})"},
      {"packages.repoCatalog", R"({"repoId":null,"packageIds":null})"},
      {"packages.previewRemove", R"({"projectPath":"/p/Proj","packageIds":["com.a"]})"},
      {"packages.previewInstall", R"({"projectPath":"/p/Proj","packages":[{"packageId":"com.a","version":null}]})"},
      {"packages.listTemplates", "{}"},
      {"packages.applyRemove", R"({"projectPath":"/p/Proj","packageIds":["com.a"],"confirmedDigest":"d-remove"})"},
      {"packages.applyInstall",
       R"({"projectPath":"/p/Proj","packages":[{"packageId":"com.a","version":null}],"confirmedDigest":"d-install"})"},
      {"packages.registerLocalPackage", R"({"packageRoot":"/pkgs/local"})"},
      {"packages.addLocalRepo", R"({"path":"/repos/local","name":"Local"})"},
      {"packages.addRemoteRepo", R"({"url":"https://www.qor.test/r.json","name":"Remote"})"},
      {"packages.removeRepo", R"({"repoId":"com.r"})"},
      {"packages.createProject", R"({"parent":"/work","name":"New","template":null})"},
      {"packages.enableRepo", R"({"repoId":"com.r"})"},
      {"packages.disableRepo", R"({"repoId":"com.r"})"},
      {"packages.refreshRepo", R"({"repoId":"com.r"})"},
  };
  return rows;
}

// Turns off the one flag behind a capability and leaves the others as they are, so a refusal that
// follows can be put down to that flag. The array indexes repeat the positions noted beside the
// enumerators of PackagesCapability, and the two must change together.
void disable(ScriptedPackages& f, PackagesCapability c) {
  using C = PackagesCapability;
  // There is no default branch, so a compiler that warns about unhandled enumerators can point
  // here when a capability is added. Without a case for it, the flag would stay on and the refusal
  // expected by the check-order test would not come.
  switch (c) {
    case C::package_listing: f.read = false; break;
    case C::create_project: f.ops[0] = false; break;
    case C::install: f.ops[1] = false; break;
    case C::installed_listing: f.ops[2] = false; break;
    case C::removal: f.ops[3] = false; break;
    case C::local_registration: f.reg = false; break;
    case C::add_remote_repo: f.edit[0] = false; break;
    case C::add_local_repo: f.edit[1] = false; break;
    case C::remove_repo: f.edit[2] = false; break;
    case C::repo_catalog: f.catalogs = false; break;
    case C::enable_repo: f.lifecycle[0] = false; break;
    case C::disable_repo: f.lifecycle[1] = false; break;
    case C::refresh_repo: f.lifecycle[2] = false; break;
    case C::templates: f.templates = false; break;
  }
}

// GoogleTest builds a new fixture for each test, so flags, errors and tasks do not carry over from
// one test to the next. Within a test they do: face_ and fx_.state.packages point to the same
// object, and a flag changed through face_ counts for the next request.
class PackagesRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto settings = fx_.dir / "vcc/settings.json";
    // Registration comes from this list; SetUp creates no such folders. "/p/Proj" is the project
    // of the valid rows, and "/p/Other" shows that a second entry is accepted as well.
    test_support::write_file(settings, R"({"userProjects":["/p/Proj","/p/Other"]})");
    // The service gets the task store of the host state, which is why the command test can later
    // read its tasks through fx_.state.task_store.
    commands_ = new_project_command_service(fx_.state.task_store, ProjectCommandFace{{settings.string()}, {}, {}}).value();
    fx_.state.project_commands = commands_;
    fx_.state.packages = face_;
  }
  // Tests that get "ok" from a command leave a task behind that may still be running when the test
  // body ends. Waiting here keeps workers from outliving the state and directory they were started
  // with.
  void TearDown() override { settle(); }

  // Waits until every task has ended and no worker holds the runtime (only
  // the service and this handle).
  void settle() {
    // This local handle counts as one owner of the runtime and the service as the other, which
    // gives the 2 compared below. Keeping another copy of the pointer anywhere in a test would
    // make the wait fail.
    const auto runtime = commands_->task_runtime();
    // A wait that gives up is recorded as a failure without stopping the caller, so teardown still
    // runs to its end.
    EXPECT_TRUE(testing::wait_until([&] {
      for (const auto& t : oc::list_tasks(*runtime)) {
        if (!oc::task_state_is_terminal(t.state)) return false;
      }
      // Terminal states alone are not enough, since a worker can still hold the runtime after its
      // task's final state is visible. The count drops to 2 once such workers have let go.
      return runtime.use_count() == 2;
    })) << "a task worker did not finish";
  }

  // The compact reply to `method` with `params` (JSON text, or ABSENT);
  // checks that an error reply carries the correlation id and no params.
  std::string ask(std::string_view method, std::string_view params, bool extra_members = false) {
    // The route takes the method and the ids as separate arguments and reads just `params` from
    // this object. The other members make it look like a full request and must not influence the
    // reply.
    Value request = Value::object();
    request["contractVersion"] = "0.1";
    request["requestId"] = "r";
    request["correlationId"] = "c";
    request["method"] = method;
    // `kind` and `commandId` stand for members a caller may send along. Tests that set this flag
    // expect the same reply as without them, and a repeated commandId does not join two commands
    // into one task.
    if (extra_members) {
      request["kind"] = "command";
      request["commandId"] = "cmd-1";
    }
    // For ABSENT the member is left out, which is a different case from a `params` that is null.
    // Any other text has to be valid JSON, because the parse result is unwrapped without a check.
    if (params != ABSENT) request["params"] = support::json::parse(params).value();
    const Value reply = handle_packages(fx_.state, method, request, {"r", "c"});
    // These checks sit in the shared helper, so they also cover error replies of tests that
    // compare nothing but the code.
    if (reply["ok"] == false) {
      EXPECT_FALSE(reply["error"].contains("params")) << method;
      EXPECT_EQ(reply["error"]["correlationId"], "c");
    }
    // The text keeps the order of the members, so the tests that compare whole replies also fail
    // when a member moves.
    return support::json::write_compact(reply);
  }
  // The error code of the reply, or "ok".
  std::string code(std::string_view method, std::string_view params) {
    // Goes through ask() to get its error checks too, then parses the text back. For a command,
    // "ok" says that a task was accepted, not that its job went well.
    const Value reply = support::json::parse(ask(method, params)).value();
    return reply["ok"] == true ? "ok" : reply["error"]["code"].get<std::string>();
  }

  // Declared first and therefore destroyed last, after the two handles below.
  testing::HostFixture fx_;
  // A newly built face grants the capabilities the seventeen methods need. Replacing it takes two
  // assignments, here and in fx_.state.packages, or the route goes on using the old one.
  std::shared_ptr<ScriptedPackages> face_ = std::make_shared<ScriptedPackages>();
  // Held apart from fx_.state.project_commands, which tests set to null or to a fake. settle() can
  // then still reach the real runtime, and a test can put the service back.
  std::shared_ptr<HostProjectCommandService> commands_;
};

// Most requests in the loop carry two faults at once, and the code that comes back shows which
// check ran first. Each block restores what it changed, so the next method starts from a working
// state.
TEST_F(PackagesRoutes, EveryMethodChecksFaceParamsProjectAndCapabilityInThatOrder) {
  // Guards the loop below, which would pass without checking anything if the table were empty. It
  // stops the test at once if the count differs.
  ASSERT_EQ(packages_methods().size(), 17u);
  for (const PackagesMethod& m : packages_methods()) {
    const std::string name(m.name);
    // Names the method in failure messages, which otherwise would show just the two codes.
    SCOPED_TRACE(name);
    const std::string valid = valid_params().at(name);
    // The baseline with everything present. Without it, a refusal further down could have some
    // other cause than the fault put in there. For a command this starts a real task.
    EXPECT_EQ(code(name, valid), "ok");
    // One request without the member and two whose `params` is valid JSON but not an object.
    for (std::string_view bad : {ABSENT, std::string_view("[]"), std::string_view("null")}) {
      EXPECT_EQ(code(name, bad), "qor.packages.invalid_params");
    }
    std::string extra = valid;
    // Inserts an unknown key right after the opening brace. "{}" becomes {"x":1}, while
    // {"repoId":"com.r"} becomes {"x":1,"repoId":"com.r"}. A comma in the first case would make
    // the JSON invalid, and ask() could not parse it.
    extra.insert(1, valid == "{}" ? R"("x":1)" : R"("x":1,)");
    EXPECT_EQ(code(name, extra), "qor.packages.invalid_params");

    const bool has_project = valid.find("/p/Proj") != std::string::npos;
    if (has_project) {
      // Near misses of a registered path: other case, trailing slash, trailing backslash, missing
      // first slash, and an unknown project. The four backslashes in the source are two in the
      // JSON text and one in the parsed path. All five are refused, so a path has to match as
      // registered, without being normalised.
      for (std::string_view other : {"/p/proj", "/p/Proj/", "/p/Proj\\\\", "p/Proj", "/p/Nope"}) {
        std::string moved = valid;
        // 7 is the length of "/p/Proj".
        moved.replace(moved.find("/p/Proj"), 7, other);
        EXPECT_EQ(code(name, moved), "qor.project.project_not_found") << other;
        std::string moved_extra = moved;
        moved_extra.insert(1, R"("x":1,)");
        // The project is unknown and there is an extra key as well; the answer names the params,
        // so the key set is checked before the project.
        EXPECT_EQ(code(name, moved_extra), "qor.packages.invalid_params") << other;
      }
    }
    // From here to the new face the backend lacks this method's capability. Valid params now give
    // capability_missing, while an unknown project or an extra key still gives its own code, which
    // puts the capability check last.
    disable(*face_, m.capability);
    EXPECT_EQ(code(name, valid), "qor.vpm.capability_missing");
    if (has_project) {
      std::string moved = valid;
      moved.replace(moved.find("/p/Proj"), 7, "/p/Nope");
      EXPECT_EQ(code(name, moved), "qor.project.project_not_found");
    }
    EXPECT_EQ(code(name, extra), "qor.packages.invalid_params");
    // A new face brings the flag back. The state needs the new pointer too, since it still holds
    // the face with the flag turned off.
    face_ = std::make_shared<ScriptedPackages>();
    fx_.state.packages = face_;

    // Without the project command service only three methods still answer,
    // and the others refuse before looking at params.
    fx_.state.project_commands = nullptr;
    const bool free = name == "packages.listRepos" || name == "packages.repoCatalog" || name == "packages.listTemplates";
    EXPECT_EQ(code(name, valid), free ? "ok" : "qor.packages.unavailable");
    // Params are missing and so is the service. Methods that need the service answer unavailable,
    // which shows that this check comes before the one on params.
    EXPECT_EQ(code(name, ABSENT), free ? "qor.packages.invalid_params" : "qor.packages.unavailable");
    fx_.state.project_commands = commands_;

    fx_.state.packages = nullptr;
    // Without a face the three methods that can do without the service are refused as well.
    EXPECT_EQ(code(name, valid), "qor.packages.unavailable");
    fx_.state.packages = face_;
  }
  // Method names are matched with their case, so "listrepos" is unknown although "listRepos"
  // exists.
  EXPECT_EQ(ask("packages.listrepos", "{}"),
            R"({"contractVersion":"0.1","requestId":"r","ok":false,"error":{"contractVersion":"0.1",)"
            R"("code":"qor.provider.unknown_method","category":"validation","messageKey":"errors.provider.unknownMethod",)"
            R"("recoverable":true,"retryable":false,"correlationId":"c"}})");
  // With no face, even an unknown method name answers unavailable, so the face is checked before
  // the name is looked up. Nothing follows in this test, so the face is not put back.
  fx_.state.packages = nullptr;
  EXPECT_EQ(ask("packages.nothing", "{}"),
            R"({"contractVersion":"0.1","requestId":"r","ok":false,"error":{"contractVersion":"0.1",)"
            R"("code":"qor.packages.unavailable","category":"unavailable","messageKey":"errors.packages.unavailable",)"
            R"("recoverable":true,"retryable":false,"correlationId":"c"}})");
}

// Covers the value rules of each method. A row expecting "ok" marks where the route stops judging:
// what it lets through is left to the backend or to the task.
TEST_F(PackagesRoutes, ParamsRowsOfEachMethod) {
  struct Row {
    const char* method;
    const char* params;
    const char* expected;
  };
  // Some rows fix less obvious rules. Duplicates are compared by exact id: "com.a" with "com.A"
  // passes, while "com.a" at 1.0.0 and again at 2.0.0 is refused although the versions differ. An
  // empty packageId is reported before the unknown project "/p/Nope" beside it. A stale digest, an
  // unknown repoId and "not a url" are accepted, because submitting the command does not judge
  // them.
  const Row rows[] = {
      // Listing queries.
      {"packages.listRepos", R"({"repoId":"com.r"})", "qor.packages.invalid_params"},
      {"packages.repoCatalog", "{}", "qor.packages.invalid_params"},
      {"packages.repoCatalog", R"({"repoId":null})", "qor.packages.invalid_params"},
      {"packages.repoCatalog", R"({"repoId":"","packageIds":null})", "qor.packages.invalid_params"},
      {"packages.repoCatalog", R"({"repoId":null,"packageIds":[]})", "qor.packages.invalid_params"},
      {"packages.repoCatalog", R"({"repoId":null,"packageIds":[""]})", "qor.packages.invalid_params"},
      {"packages.repoCatalog", R"({"repoId":null,"packageIds":["com.a","com.a"]})", "qor.packages.invalid_params"},
      {"packages.repoCatalog", R"({"repoId":"com.r","packageIds":["com.a","com.A"]})", "ok"},
      {"packages.listInstalled", R"({"projectPath":""})", "qor.packages.invalid_params"},
      {"packages.listInstalled", R"({"projectPath":7})", "qor.packages.invalid_params"},
      {"packages.packageCatalog", R"({"projectPath":"/p/Nope","packageId":""})", "qor.packages.invalid_params"},
      {"packages.packageCatalog", R"({"projectPath":"/p/Other","packageId":"com.a"})", "ok"},
      // Change requests.
      {"packages.previewRemove", R"({"projectPath":"/p/Proj","packageIds":["com.a"],"confirmedDigest":"d"})",
       "qor.packages.invalid_params"},
      {"packages.applyRemove", R"({"projectPath":"/p/Proj","packageIds":["com.a"]})", "qor.packages.invalid_params"},
      {"packages.applyRemove", R"({"projectPath":"/p/Proj","packageIds":["com.a"],"confirmedDigest":""})",
       "qor.packages.invalid_params"},
      {"packages.applyRemove", R"({"projectPath":"/p/Proj","packageIds":["com.a"],"confirmedDigest":"stale"})", "ok"},
      {"packages.previewRemove", R"({"projectPath":"/p/Proj","packageIds":[]})", "qor.packages.invalid_params"},
      {"packages.previewRemove", R"({"projectPath":"/p/Proj","packageIds":["com.a","com.a"]})",
       "qor.packages.invalid_params"},
      {"packages.previewRemove", R"({"projectPath":"/p/Proj","packageIds":["com.a","com.A"]})", "ok"},
      {"packages.previewRemove", R"({"projectPath":"/p/Proj","packageIds":"com.a"})", "qor.packages.invalid_params"},
      {"packages.previewInstall", R"({"projectPath":"/p/Proj","packages":[{"packageId":"com.a"}]})",
       "qor.packages.invalid_params"},
      {"packages.previewInstall", R"({"projectPath":"/p/Proj","packages":[{"packageId":"com.a","version":""}]})",
       "qor.packages.invalid_params"},
      {"packages.previewInstall", R"({"projectPath":"/p/Proj","packages":[{"packageId":"com.a","version":1}]})",
       "qor.packages.invalid_params"},
      {"packages.previewInstall", R"({"projectPath":"/p/Proj","packages":[{"packageId":"","version":null}]})",
       "qor.packages.invalid_params"},
      {"packages.previewInstall",
       R"({"projectPath":"/p/Proj","packages":[{"packageId":"com.a","version":null,"x":1}]})",
       "qor.packages.invalid_params"},
      {"packages.previewInstall",
       R"({"projectPath":"/p/Proj","packages":[{"packageId":"com.a","version":"1.0.0"},{"packageId":"com.a","version":"2.0.0"}]})",
       "qor.packages.invalid_params"},
      {"packages.previewInstall", R"({"projectPath":"/p/Proj","packages":[]})", "qor.packages.invalid_params"},
      {"packages.previewInstall", R"({"projectPath":"/p/Proj","packages":["com.a"]})", "qor.packages.invalid_params"},
      {"packages.previewInstall",
       R"({"projectPath":"/p/Proj","packages":[{"packageId":"com.a","version":"1.0.0"}],"confirmedDigest":"d"})",
       "qor.packages.invalid_params"},
      {"packages.applyInstall", R"({"projectPath":"/p/Proj","packages":[{"packageId":"com.a","version":"1.0.0"}]})",
       "qor.packages.invalid_params"},
      {"packages.registerLocalPackage", R"({"packageRoot":""})", "qor.packages.invalid_params"},
      {"packages.registerLocalPackage", R"({"packageRoot":"/p/Nope","projectPath":"/p/Proj"})",
       "qor.packages.invalid_params"},
      {"packages.registerLocalPackage", R"({"packageRoot":"/not/a/registered/project"})", "ok"},
      // Repository commands.
      {"packages.enableRepo", R"({"repoId":"com.r","name":"R"})", "qor.packages.invalid_params"},
      {"packages.refreshRepo", R"({"repoId":7})", "qor.packages.invalid_params"},
      {"packages.removeRepo", R"({"repoId":""})", "qor.packages.invalid_params"},
      {"packages.disableRepo", R"({"repoId":"no.such.repo"})", "ok"},
      // Adding repositories, project creation, templates.
      {"packages.addLocalRepo", R"({"path":"/r","name":"L","url":"u"})", "qor.packages.invalid_params"},
      {"packages.addLocalRepo", R"({"path":"/r","name":""})", "qor.packages.invalid_params"},
      {"packages.addLocalRepo", R"({"path":5,"name":"L"})", "qor.packages.invalid_params"},
      {"packages.addRemoteRepo", R"({"url":"not a url","name":"R"})", "ok"},
      {"packages.addRemoteRepo", R"({"path":"/r","name":"R"})", "qor.packages.invalid_params"},
      {"packages.createProject", R"({"parent":"/work","name":"New"})", "qor.packages.invalid_params"},
      {"packages.createProject", R"({"parent":"/work","name":"New","template":""})", "qor.packages.invalid_params"},
      {"packages.createProject", R"({"parent":"/work","name":"New","template":5})", "qor.packages.invalid_params"},
      {"packages.createProject", R"({"parent":"","name":"New","template":null})", "qor.packages.invalid_params"},
      {"packages.createProject", R"({"parent":"/work","name":"New","template":"World"})", "ok"},
      {"packages.listTemplates", R"({"x":null})", "qor.packages.invalid_params"},
  };
  // The rows share one fixture, and accepted commands leave their tasks running while later rows
  // are asked. TearDown waits for them.
  for (const Row& row : rows) {
    EXPECT_EQ(code(row.method, row.params), row.expected) << row.method << " " << row.params;
  }
}

TEST_F(PackagesRoutes, QueriesAnswerTheirResultShapes) {
  // The opening of a successful reply up to its value. It leaves two objects open, which is why
  // the expected texts end with one brace more than the value needs.
  const std::string head = R"({"contractVersion":"0.1","requestId":"r","ok":true,"value":)";
  EXPECT_EQ(ask("packages.listRepos", "{}"),
            head + R"({"schemaVersion":"0.1","operation":"packages.listRepos","result":{"repos":[{"repoId":"com.r",)"
                   R"("name":"R","url":"https://www.qor.test/r.json","localPath":null,"cached":true,"enabled":false}],)"
                   R"("schemaVersion":"qor.packages-repos/v0.2"}}})");
  EXPECT_EQ(ask("packages.listInstalled", R"({"projectPath":"/p/Proj"})"),
            head + R"({"schemaVersion":"0.1","operation":"packages.listInstalled","result":{"packages":[{"packageId":)"
                   R"("com.a","version":"1.0.0","dependencies":["com.b"],"latestVersion":"1.1.0","updateAvailable":true}],)"
                   R"("cacheSourced":true,"projectPath":"/p/Proj","schemaVersion":"qor.packages-installed/v0.2"}}})");
  // The nulls for updateAvailable and compatible have to come through as null; turning them into
  // false or dropping them would change what the reply says.
  EXPECT_EQ(ask("packages.packageCatalog", R"({"projectPath":"/p/Proj","packageId":"com.a"})"),
            head + R"({"schemaVersion":"0.1","operation":"packages.packageCatalog","result":{"projectPath":"/p/Proj",)"
                   R"("packageId":"com.a","displayName":"A","source":"local","installed":true,"updateAvailable":null,)"
                   R"("versions":[{"version":"1.0.0","yanked":false,"compatible":null}],"cacheSourced":true,)"
                   R"("schemaVersion":"qor.packages-catalog/v0.2"}}})");
  EXPECT_EQ(ask("packages.repoCatalog", R"({"repoId":"com.r","packageIds":["com.a"]})"),
            head + R"({"schemaVersion":"0.1","operation":"packages.repoCatalog","result":{"repos":[{"repoId":"com.r",)"
                   R"("name":"R","cached":true,"packages":[{"packageId":"com.a","displayName":"A","description":null,)"
                   R"("latestVersion":"1.0.0","versionCount":2}]}],"cacheSourced":true,)"
                   R"("schemaVersion":"qor.packages-repo-catalog/v0.1"}}})");
  // The outer schemaVersion comes from the method's own table row: previewInstall answers 0.2
  // where previewRemove below answers 0.1. It is separate from the schemaVersion inside the
  // result.
  EXPECT_EQ(ask("packages.previewInstall", valid_params().at("packages.previewInstall")),
            head + R"({"schemaVersion":"0.2","operation":"packages.previewInstall","result":{"items":[{"kind":"install",)"
                   R"("packageId":"com.a","version":"1.0.0","reason":"requested"}],"conflicts":[],"removeLegacyFiles":[],)"
                   R"("removeLegacyFolders":[],"destructive":false,"digest":"d-install",)"
                   R"("schemaVersion":"qor.packages-ops/v0.2","kind":"plan","projectPath":"/p/Proj"}}})");
  EXPECT_EQ(ask("packages.previewRemove", valid_params().at("packages.previewRemove")),
            head + R"({"schemaVersion":"0.1","operation":"packages.previewRemove","result":{"items":[{"kind":"remove",)"
                   R"("packageId":"com.a","version":"1.0.0","reason":"requested"}],"conflicts":[],"removeLegacyFiles":[],)"
                   R"("removeLegacyFolders":[],"destructive":false,"digest":"d-remove",)"
                   R"("schemaVersion":"qor.packages-ops/v0.1","kind":"plan","projectPath":"/p/Proj"}}})");
  // Sent with the extra request members, which leave a query's reply unchanged.
  EXPECT_EQ(ask("packages.listTemplates", "{}", true),
            head + R"({"schemaVersion":"0.1","operation":"packages.listTemplates","result":{"schemaVersion":)"
                   R"("qor.packages-templates/v0.1","templates":[{"id":"Avatar","name":"Avatar"},{"id":"World","name":"World"}]}}})");

  // The first forms, when the backend says it has not the second.
  face_->states = face_->catalog_v2 = face_->installed_updates = false;
  // With the flags off, `enabled` is missing from the repository and the inner schemaVersion falls
  // to v0.1. The outer one stays as it was, so a reader has to look at the inner one to tell the
  // two forms apart.
  EXPECT_EQ(ask("packages.listRepos", "{}"),
            head + R"({"schemaVersion":"0.1","operation":"packages.listRepos","result":{"repos":[{"repoId":"com.r",)"
                   R"("name":"R","url":"https://www.qor.test/r.json","localPath":null,"cached":true}],)"
                   R"("schemaVersion":"qor.packages-repos/v0.1"}}})");
  // The first form has neither latestVersion, updateAvailable nor cacheSourced.
  EXPECT_EQ(ask("packages.listInstalled", R"({"projectPath":"/p/Proj"})", true),
            head + R"({"schemaVersion":"0.1","operation":"packages.listInstalled","result":{"projectPath":"/p/Proj",)"
                   R"("packages":[{"packageId":"com.a","version":"1.0.0","dependencies":["com.b"]}],)"
                   R"("schemaVersion":"qor.packages-installed/v0.1"}}})");
  EXPECT_EQ(ask("packages.packageCatalog", R"({"projectPath":"/p/Proj","packageId":"com.a"})"),
            head + R"({"schemaVersion":"0.1","operation":"packages.packageCatalog","result":{"projectPath":"/p/Proj",)"
                   R"("packageId":"com.a","displayName":null,"source":"repo","installed":true,"updateAvailable":false,)"
                   R"("versions":[{"version":"1.0.0","yanked":false,"compatible":true}],)"
                   R"("schemaVersion":"qor.packages-catalog/v0.1"}}})");
  // Null repoId and packageIds reach the backend as every repository, no filter.
  ask("packages.repoCatalog", R"({"repoId":null,"packageIds":null})");
  // Looks at the call the backend received, not at the reply. The space at the end belongs to the
  // compared text. Null is the way to ask for no filter, since an empty packageIds array is
  // refused as invalid.
  EXPECT_EQ(face_->calls().back(), "repository_catalog <all> ");
}

// Re-coding depends on the method as well as on the error. A no_matching_package_error becomes
// qor.packages.package_not_found for previewInstall but keeps its qor.vpm code for previewRemove,
// and package_not_installed_error is re-coded for previewRemove but not for listInstalled. The
// rows are queries, since a command calls the backend inside its task, after the reply has gone
// out.
TEST_F(PackagesRoutes, BackendErrorsAreAnsweredAsTheyStandOrReCoded) {
  struct Row {
    const char* method;
    // The error the backend is made to return; the three fields after it are what the reply should
    // carry.
    pm::vpm::VpmError error;
    const char* code;
    const char* category;
    const char* key;
  };
  using namespace pm::vpm;
  const Row rows[] = {
      {"packages.previewInstall", no_matching_package_error("com.a"), "qor.packages.package_not_found", "dependency",
       "errors.packages.packageNotFound"},
      {"packages.previewInstall", preview_failed_error("no resolution"), "qor.packages.preview_failed",
       "external_failure", "errors.packages.previewFailed"},
      {"packages.previewInstall", vpm_project_load_error("loading project", "gone"), "qor.vpm.project_load_failed",
       "external_failure", "errors.vpm.projectLoadFailed"},
      {"packages.previewRemove", package_not_installed_error("missing", "com.a"), "qor.packages.package_not_found",
       "validation", "errors.packages.packageNotFound"},
      {"packages.previewRemove", removal_failed_error("broken"), "qor.vpm.preview_failed", "external_failure",
       "errors.vpm.removeFailed"},
      {"packages.previewRemove", no_matching_package_error("com.a"), "qor.vpm.no_matching_package", "dependency",
       "errors.vpm.noMatchingPackage"},
      {"packages.repoCatalog", repo_not_found_error("com.none"), "qor.vpm.repo_not_found", "validation",
       "errors.vpm.repoNotFound"},
      {"packages.listInstalled", package_not_installed_error("missing", "com.a"), "qor.vpm.package_not_installed",
       "validation", "errors.vpm.removeFailed"},
      {"packages.listRepos", listing_step_error("loading VPM settings", "bad"), "qor.vpm.backend_unavailable",
       "unavailable", "errors.vpm.backendUnavailable"},
  };
  for (const Row& row : rows) {
    // Has to be set before the request is sent. It stays set until the next row overwrites it, and
    // each row expects a failure, so there is no reset.
    face_->fail = row.error;
    const Value reply = support::json::parse(ask(row.method, valid_params().at(row.method))).value();
    const Value& e = reply["error"];
    // Joins the three values so that one failure message shows them together. The expected side
    // starts from a std::string because two plain character pointers cannot be added.
    EXPECT_EQ(e["code"].get<std::string>() + " " + e["category"].get<std::string>() + " " +
                  e["messageKey"].get<std::string>(),
              std::string(row.code) + " " + row.category + " " + row.key)
        << row.method << " " << row.error.code;
  }
}

// Sends the same install twice and one removal with an outdated digest, then follows the three
// from reply to stored result.
TEST_F(PackagesRoutes, CommandsStartPlainTasksThatEndSucceededWithTheirResult) {
  const std::string install = valid_params().at("packages.applyInstall");
  const Value first = support::json::parse(ask("packages.applyInstall", install, true)).value();
  const Value second = support::json::parse(ask("packages.applyInstall", install, true)).value();
  // Stops here if the submission was refused, because the lines below read the task id from the
  // reply's value.
  ASSERT_EQ(first["ok"], true) << first;
  const Value& v = first["value"];
  // The task id differs from run to run, so it is taken from the reply and placed into the
  // expected text. The comparison still proves the order of the members and that there are no
  // others.
  EXPECT_EQ(support::json::write_compact(v), R"({"schemaVersion":"0.2","operation":"packages.applyInstall","taskId":")" +
                                                 v["taskId"].get<std::string>() + R"(","correlationId":"c"})");
  // Both requests had the same params, correlationId and commandId, and still started separate
  // tasks.
  EXPECT_NE(v["taskId"], second["value"]["taskId"]);
  const std::string stale = R"({"projectPath":"/p/Proj","packageIds":["com.a"],"confirmedDigest":"stale"})";
  // "stale" is not the digest of the current preview, but the reply is still a normal acceptance.
  // The mismatch comes to light when the task runs.
  const Value remove = support::json::parse(ask("packages.applyRemove", stale)).value();
  // Needed before the store is read, or tasks could still be queued or running.
  settle();

  // Reads from the task store, not from the runtime, so the states and results below are the ones
  // that were saved.
  auto tasks = oc::task_store_list_tasks(*fx_.state.task_store).value();
  ASSERT_EQ(tasks.size(), 3u);
  std::map<std::string, oc::StoredTask> by_id;
  // Indexed by id, so the checks do not depend on the order in which the store lists its tasks.
  for (auto& t : tasks) by_id[t.task_id] = t;
  for (const Value* reply : {&first, &second, &remove}) {
    const oc::StoredTask& t = by_id.at((*reply)["value"]["taskId"].get<std::string>());
    // This includes the rejected removal: a refusal by the digest guard is a result of the job,
    // not a failure of the task. Callers have to read `kind` in the result to tell a receipt from
    // a rejection.
    EXPECT_EQ(t.state, oc::TaskState::succeeded);
    EXPECT_EQ(t.correlation_id, "c");
  }
  const auto& installed = by_id.at(v["taskId"].get<std::string>());
  // The stored result has the same wrapper as a query's answer, so the receipt sits one level
  // down, under "result".
  EXPECT_EQ((*installed.result)["result"]["kind"], "receipt");
  const auto& rejected = by_id.at(remove["value"]["taskId"].get<std::string>());
  // The job computes the preview digest again and gets "d-remove", which differs from the
  // confirmed "stale". The detail text names both.
  EXPECT_EQ(support::json::write_compact(*rejected.result),
            R"({"schemaVersion":"0.1","operation":"packages.applyRemove","result":{"schemaVersion":"qor.packages-ops/v0.1",)"
            R"("kind":"rejected","guard":"preview_drift","code":"qor.packages.preview_drift","detail":)"
            R"("confirmed digest stale does not match the re-computed preview digest d-remove"}})");
}

TEST_F(PackagesRoutes, ASubmissionThatCannotHappenIsAPersistenceFailure) {
  // Replaces the service in the state only; commands_ stays the real one, so the wait in TearDown
  // still works. refreshRepo has no projectPath, so no project check can answer before the
  // submission is tried.
  fx_.state.project_commands = std::make_shared<testing::FakeProjectCommands>();
  EXPECT_EQ(ask("packages.refreshRepo", R"({"repoId":"com.r"})"),
            R"({"contractVersion":"0.1","requestId":"r","ok":false,"error":{"contractVersion":"0.1",)"
            R"("code":"qor.provider.persistence_failed","category":"internal","messageKey":"errors.provider.persistence",)"
            R"("recoverable":true,"retryable":false,"correlationId":"c"}})");
  // A failed submission must not lead to the job being run on the calling thread instead, so the
  // backend has recorded no call.
  EXPECT_TRUE(face_->calls().empty());
}

}  // namespace
}  // namespace qor::host::packages_routes_test
