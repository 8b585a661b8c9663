// File names as bytes, and sources that must not hold a copy, through the
// real wyk provider: two files whose names differ only in bytes that are no
// UTF-8 stay two files in a project import-copy, and refuse a library folder
// import before anything is written (the warehouse keeps names as text); a
// FIFO in a source project lets import-copy end at its cancel, and a FIFO in
// a template ends project creation rather than holding it.
//
// A FIFO nobody writes to holds a blocking open for ever, so the verdict of
// those cases is only that the task ends at all; the wait for it is long
// and bounded, and on a hang the test opens a writer so the provider can
// finish.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "harness.h"
#include "tests/support/temp_dir.h"
#include "wire_lines.h"

namespace qor::e2e::provider_names_as_bytes_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

const wire_lines::Frames wire{};
// Far longer than any of these tasks takes; reached only when one hangs.
constexpr auto kTaskBound = std::chrono::minutes(2);

struct Provider {
  TempDir dir;
  fs::path project() const { return dir.path() / "Projects/Avatar"; }
  fs::path vcc() const { return dir.path() / "xdg/VRChatCreatorCompanion"; }
  fs::path warehouse() const { return dir.path() / "warehouse"; }
  Provider() {
    write_file(vcc() / "settings.json", R"({"userProjects":[")" + project().string() +
                                            R"("],"hideOfficialRepo":true,"hideCuratedRepo":true})");
    write_file(project() / "ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
    write_file(project() / "Packages/vpm-manifest.json", R"({"dependencies":{},"locked":{}})");
    fs::create_directories(dir.path() / "tmp");
    fs::create_directories(dir.path() / "Out");
  }
  RunOptions options() const {
    const fs::path root = dir.path();
    return {.args = {"--database", (root / "journal/tasks.db").string()},
            .env = {{"HOME", root.string()},
                    {"XDG_DATA_HOME", (root / "xdg").string()},
                    {"TMPDIR", (root / "tmp").string()},
                    {"QOR_PROVIDER_DATA", (root / "data").string()},
                    {"QOR_WAREHOUSE_ROOT", warehouse().string()}}};
  }
};

class Session {
 public:
  explicit Session(const Provider& p) : run_("qor_wyk_provider", p.options()) {}

  // The response to request `id`; lines read on the way are kept.
  std::string answer(const std::string& id, const std::string& method, const std::string& members) {
    run_.write_line(wire.request(id, method, members));
    const std::string marker = R"("frameId":")" + id + R"(","kind":"response")";
    while (auto line = run_.read_line()) {
      if (line->find(marker) != std::string::npos) return *line;
      seen_.push_back(*line);
    }
    return "";
  }
  // The task id of an accepted command ("" when refused).
  static std::string task_of(const std::string& accepted) {
    std::smatch m;
    static const std::regex task(R"re("taskId":"([^"]+)")re");
    return std::regex_search(accepted, m, task) ? m[1].str() : "";
  }
  // The completion of `task`, or "" when none came within kTaskBound.
  std::string completion(const std::string& task) {
    return await_task_completion(run_, seen_, task, std::chrono::duration_cast<std::chrono::seconds>(kTaskBound));
  }
  // Plans the import-copy of the provider's project into Out/`name` and
  // applies the plan: the accepted reply of the apply.
  std::string import_copy(const Provider& p, const std::string& name) {
    const std::string copy = R"("sourcePath":")" + p.project().string() + R"(","targetParentDirectory":")" +
                             (p.dir.path() / "Out").string() + R"(","targetProjectName":")" + name + "\"";
    const std::string planned = completion(task_of(answer("p", "project.import-copy",
                                                          R"(,"params":{"phase":"plan",)" + copy + "}")));
    std::smatch m;
    if (!std::regex_search(planned, m, std::regex(R"re("planDigest":"([0-9a-f]+)")re"))) {
      ADD_FAILURE() << planned;
      return "";
    }
    return answer("a", "project.import-copy",
                  R"(,"params":{"phase":"apply","confirmedPlanDigest":")" + m[1].str() + "\"," + copy + "}");
  }
  int finish() {
    run_.close_stdin();
    return run_.wait();
  }

 private:
  ProgramRun run_;
  std::vector<std::string> seen_;
};

bool has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

// Lets a copy that blocked on `fifo` go on, so the provider can end.
void release_fifo(const fs::path& fifo) {
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
}

struct Case {
  const char* name;
  std::function<void(Provider&)> arrange;
  std::function<void(Provider&, Session&)> check;
};

const Case kCases[] = {
    {"import-copy keeps two names apart by their bytes",
     [](Provider& p) {
       write_file(p.project() / "Assets/\xfe.txt", "first");
       write_file(p.project() / "Assets/\xff.txt", "second");
     },
     [](Provider& p, Session& s) {
       const std::string done = s.completion(Session::task_of(s.import_copy(p, "Copy")));
       EXPECT_TRUE(has(done, R"("state":"succeeded")") && has(done, R"("kind":"receipt")")) << done;
       EXPECT_EQ(read_file(p.dir.path() / "Out/Copy/Assets/\xfe.txt"), "first");
       EXPECT_EQ(read_file(p.dir.path() / "Out/Copy/Assets/\xff.txt"), "second");
       EXPECT_FALSE(fs::exists(p.dir.path() / "Out/Copy/Assets/\xef\xbf\xbd.txt"));
     }},
    {"library.importFolders refuses the two names before writing anything",
     [](Provider& p) {
       write_file(p.dir.path() / "Pack/\xfe.txt", "first");
       write_file(p.dir.path() / "Pack/\xff.txt", "second");
     },
     [](Provider& p, Session& s) {
       const std::string accepted =
           s.answer("f", "library.importFolders",
                    R"(,"kind":"command","commandId":"f-1","params":{"schemaVersion":"0.1","sourceFolders":[")" +
                        (p.dir.path() / "Pack").string() + R"("]})");
       const std::string done = s.completion(Session::task_of(accepted));
       EXPECT_TRUE(has(done, R"("state":"failed")") && has(done, R"("code":"qor.warehouse.importIoFailed")") &&
                   has(done, "file name is not valid UTF-8"))
           << done;
       EXPECT_TRUE(!fs::exists(p.warehouse()) || fs::is_empty(p.warehouse()));
       EXPECT_TRUE(has(s.answer("l", "warehouse.listEntries", R"(,"params":{})"), R"("result":{"entries":[]})"));
     }},
    {"a FIFO in the source project lets import-copy end at its cancel",
     [](Provider& p) {
       write_file(p.project() / "Assets/a.txt", "a");
       ASSERT_EQ(::mkfifo((p.project() / "Assets/pipe").c_str(), 0600), 0);
     },
     [](Provider& p, Session& s) {
       const std::string task = Session::task_of(s.import_copy(p, "Piped"));
       ASSERT_FALSE(task.empty());
       s.answer("c", "task.requestCancellation", R"(,"commandId":"k-1","params":{"taskId":")" + task + "\"}");
       const std::string done = s.completion(task);
       if (done.empty()) release_fifo(p.project() / "Assets/pipe");
       ASSERT_FALSE(done.empty()) << "the import-copy task never ended";
       // Cancelled, or refused the FIFO before the cancel came.
       EXPECT_TRUE(has(done, R"("state":"cancelled")") ||
                   (has(done, R"("guard":"execution_failed")") && has(done, "pipe: not a regular file")))
           << done;
     }},
    {"a FIFO in the template ends project creation",
     [](Provider& p) {
       write_file(p.vcc() / "Templates/Avatar/ProjectSettings/ProjectVersion.txt", "m_EditorVersion: 2022.3.22f1\n");
       ASSERT_EQ(::mkfifo((p.vcc() / "Templates/Avatar/pipe").c_str(), 0600), 0);
     },
     [](Provider& p, Session& s) {
       const std::string accepted =
           s.answer("n", "packages.createProject",
                    R"(,"params":{"parent":")" + (p.dir.path() / "Out").string() + R"(","name":"Made","template":null})");
       const std::string done = s.completion(Session::task_of(accepted));
       if (done.empty()) release_fifo(p.vcc() / "Templates/Avatar/pipe");
       ASSERT_FALSE(done.empty()) << "project creation never ended: " << accepted;
       EXPECT_TRUE(has(done, R"("guard":"execution_failed")") && has(done, "errors.vpm.templateCopyFailed")) << done;
       EXPECT_FALSE(fs::exists(fs::symlink_status(p.dir.path() / "Out/Made/pipe")));
     }},
};

TEST(ProviderNamesAsBytes, NamesStayApartOrAreRefusedAndFifosNeverHoldACopy) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Provider p;
    c.arrange(p);
    Session s(p);
    c.check(p, s);
    EXPECT_EQ(s.finish(), 0);
  }
}

}  // namespace
}  // namespace qor::e2e::provider_names_as_bytes_test
