// Entries another program can plant at the files SQLite keeps for the
// provider's databases (the BDL store and the task journal, their "-shm" and
// "-wal", the provider lock beside the journal), through the real providers:
// a hard link to a user's file, a symbolic link to it, a FIFO. The user's
// file stays byte for byte as it was; the provider either answers as usual,
// the planted name replaced by a file of its own, or (for the database
// itself) refuses to start at once, naming why. It ends when its input
// closes.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "harness.h"
#include "wire_lines.h"

namespace qor::e2e::provider_sqlite_safety_test {
namespace {

namespace fs = std::filesystem;

enum class Plant { hard_link, symlink, dangling_link, fifo };

const char* plant_name(Plant p) {
  switch (p) {
    case Plant::hard_link: return "hard link";
    case Plant::symlink: return "link";
    case Plant::dangling_link: return "link to a missing file";
    case Plant::fifo: return "FIFO";
  }
  return "?";
}

// The user's file: about the size the fault grew to 32768 bytes from.
const std::string kUserText = [] {
  std::string t;
  for (int i = 0; t.size() < 3000; ++i) t += "line " + std::to_string(i) + " of the user's own notes\n";
  return t;
}();

struct Data {
  TempDir dir;
  fs::path journal() const { return dir.path() / "journal"; }
  fs::path data() const { return dir.path() / "data"; }
  fs::path user() const { return dir.path() / "user" / "notes.txt"; }
  // Where a dangling link leads: nothing may be made there.
  fs::path missing() const { return dir.path() / "user" / "not-yet"; }
  RunOptions options(const std::string& program) const {
    RunOptions o{.args = {"--database", (journal() / "tasks.db").string()}};
    if (program == "qor_wyk_provider") o.env = {{"QOR_PROVIDER_DATA", data().string()}};
    return o;
  }
};

bool lone_regular_or_absent(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode) && st.st_nlink == 1;
}

void plant(const fs::path& at, Plant kind, const fs::path& user, const fs::path& missing = {}) {
  std::error_code ec;
  fs::remove(at, ec);
  switch (kind) {
    case Plant::hard_link: fs::create_hard_link(user, at); break;
    case Plant::symlink: fs::create_symlink(user, at); break;
    case Plant::dangling_link: fs::create_symlink(missing, at); break;
    case Plant::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); break;
  }
}

// One start that makes the stores and ends cleanly (their -wal and -shm gone).
void first_start(const Data& d, const std::string& program) {
  auto o = run_program(program, d.options(program), R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})");
  ASSERT_EQ(o.status, 0) << o.err;
}

TEST(ProviderSqliteSafety, PlantedCompanionsAreReplacedAsNamesAndTheProviderAnswers) {
  const struct {
    const char* program;
    const char* file;  // below the temporary folder
  } files[] = {
      {"qor_wyk_provider", "data/bdl/bdl.db-shm"},
      {"qor_wyk_provider", "journal/tasks.db-shm"},
      {"qor_wyk_provider", "data/bdl/bdl.db-wal"},
      {"qor_wyk_provider", "journal/tasks.db-wal"},
      {"qor_wyk_provider", "journal/tasks.db.provider.lock"},
      {"qor_orchestrator_provider", "journal/tasks.db-shm"},
      {"qor_orchestrator_provider", "journal/tasks.db-wal"},
  };
  const wire_lines::Frames wire{.correlation = "c-1"};
  for (const auto& f : files) {
    for (const Plant kind : {Plant::hard_link, Plant::symlink, Plant::dangling_link, Plant::fifo}) {
      SCOPED_TRACE(std::string(f.program) + ": a " + plant_name(kind) + " at " + f.file);
      Data d;
      first_start(d, f.program);
      test_support::write_file(d.user(), kUserText);
      const fs::path at = d.dir.path() / f.file;
      plant(at, kind, d.user(), d.missing());

      ProgramRun run(f.program, d.options(f.program));
      ResponseLines lines(run);
      const std::string listed = lines.answer("l", wire.request("l", "task.list"));
      EXPECT_NE(listed.find(R"("ok":true)"), std::string::npos) << listed << run.stderr_text();
      run.close_stdin();
      EXPECT_EQ(run.wait(std::chrono::seconds(5)), 0) << run.stderr_text();

      EXPECT_EQ(test_support::read_file(d.user()), kUserText);
      EXPECT_EQ(fs::hard_link_count(d.user()), 1u);
      EXPECT_FALSE(fs::exists(fs::symlink_status(d.missing())));
      EXPECT_TRUE(lone_regular_or_absent(at));
    }
  }
}

// The database itself is used only as a file of its own: a hard link or a
// link at its name stops the start at once, and the file it leads to keeps
// its bytes.
TEST(ProviderSqliteSafety, ADatabaseThatIsNotItsOwnIsRefusedAtStart) {
  const struct {
    const char* file;
    Plant kind;
    const char* reason;
  } cases[] = {
      {"data/bdl/bdl.db", Plant::hard_link, "other names"},
      {"journal/tasks.db", Plant::hard_link, "other names"},
      {"journal/tasks.db", Plant::symlink, "not a regular file"},
      {"data/bdl/bdl.db", Plant::fifo, "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("a ") + plant_name(c.kind) + " at " + c.file);
    Data d;
    first_start(d, "qor_wyk_provider");
    // The user's own copy of such a database, linked in its place.
    const fs::path at = d.dir.path() / c.file;
    fs::create_directories(d.user().parent_path());
    fs::copy_file(at, d.user());
    const std::string before = test_support::read_file(d.user());
    plant(at, c.kind, d.user());

    ProgramRun run("qor_wyk_provider", d.options("qor_wyk_provider"));
    run.close_stdin();
    EXPECT_EQ(run.wait(std::chrono::seconds(5)), 1);
    EXPECT_NE(run.stderr_text().find(c.reason), std::string::npos) << run.stderr_text();
    EXPECT_EQ(test_support::read_file(d.user()), before);
    EXPECT_FALSE(fs::exists(d.user().string() + "-shm"));
  }
}

}  // namespace
}  // namespace qor::e2e::provider_sqlite_safety_test
