// Entries another program can plant at the files SQLite keeps for the
// provider's databases (the BDL store and the task journal, their "-shm" and
// "-wal", the provider lock beside the journal), through the real providers:
// a hard link to a user's file, a symbolic link to it, a FIFO. The user's
// file stays byte for byte as it was; the provider either answers as usual,
// the planted name replaced by a file of its own, or (for the database
// itself) refuses to start at once, naming why. It ends when its input
// closes.
#include <signal.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>
#include <sstream>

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

// A hard link at a companion's name (holding nothing of SQLite's), and
// anything at the provider lock's name, is replaced as a name: the provider
// answers, the user's file keeps its bytes.
TEST(ProviderSqliteSafety, PlantedCompanionsAreReplacedAsNamesAndTheProviderAnswers) {
  const struct {
    const char* program;
    const char* file;  // below the temporary folder
    std::vector<Plant> kinds;
  } files[] = {
      {"qor_wyk_provider", "data/bdl/bdl.db-shm", {Plant::hard_link}},
      {"qor_wyk_provider", "journal/tasks.db-shm", {Plant::hard_link}},
      {"qor_wyk_provider", "data/bdl/bdl.db-wal", {Plant::hard_link}},
      {"qor_wyk_provider", "journal/tasks.db-wal", {Plant::hard_link}},
      {"qor_wyk_provider",
       "journal/tasks.db.provider.lock",
       {Plant::hard_link, Plant::symlink, Plant::dangling_link, Plant::fifo}},
      {"qor_orchestrator_provider", "journal/tasks.db-shm", {Plant::hard_link}},
      {"qor_orchestrator_provider", "journal/tasks.db-wal", {Plant::hard_link}},
  };
  const wire_lines::Frames wire{.correlation = "c-1"};
  for (const auto& f : files) {
    for (const Plant kind : f.kinds) {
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

// A link or a FIFO at a companion's name is refused, as SQLite's own VFS
// refuses it, and never followed nor replaced: the provider stops at start,
// naming the file, and the link or FIFO stays.
TEST(ProviderSqliteSafety, ALinkOrFifoAtACompanionStopsTheStartAndStays) {
  const char* files[] = {"data/bdl/bdl.db-shm", "journal/tasks.db-shm", "data/bdl/bdl.db-wal", "journal/tasks.db-wal",
                         "journal/tasks.db-journal"};
  for (const char* file : files) {
    for (const Plant kind : {Plant::symlink, Plant::dangling_link, Plant::fifo}) {
      SCOPED_TRACE(std::string("a ") + plant_name(kind) + " at " + file);
      Data d;
      first_start(d, "qor_wyk_provider");
      test_support::write_file(d.user(), kUserText);
      const fs::path at = d.dir.path() / file;
      plant(at, kind, d.user(), d.missing());

      ProgramRun run("qor_wyk_provider", d.options("qor_wyk_provider"));
      run.close_stdin();
      EXPECT_EQ(run.wait(std::chrono::seconds(10)), 1);
      const std::string why = kind == Plant::fifo ? "not a regular file (a FIFO, a device or a socket)"
                                                  : "a symbolic link stands at this name; it is not followed";
      EXPECT_NE(run.stderr_text().find(at.string() + ": " + why), std::string::npos) << run.stderr_text();
      EXPECT_EQ(test_support::read_file(d.user()), kUserText);
      EXPECT_FALSE(fs::exists(fs::symlink_status(d.missing())));
      EXPECT_EQ(fs::symlink_status(at).type(), kind == Plant::fifo ? fs::file_type::fifo : fs::file_type::symlink);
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
      {"journal/tasks.db", Plant::symlink, "a symbolic link stands at this name"},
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

// Another program with the database open: qor-sqlite-holder, through
// SQLite's own VFS ("unix") or ours ("ours"); each statement answers one line.
class Holder {
 public:
  Holder(const fs::path& database, const std::string& vfs)
      : run_("qor-sqlite-holder", RunOptions{.args = {database.string(), vfs}}) {}
  std::string sql(const std::string& text) {
    run_.write_line(text);
    return run_.read_line().value_or("(no answer)");
  }
  ProgramRun& run() { return run_; }

 private:
  ProgramRun run_;
};

// The provider starts on `d`, answers a task.list and ends cleanly.
void expect_provider_answers(const Data& d, const wire_lines::Frames& wire) {
  ProgramRun run("qor_wyk_provider", d.options("qor_wyk_provider"));
  ResponseLines lines(run);
  EXPECT_NE(lines.answer("l", wire.request("l", "task.list")).find(R"("ok":true)"), std::string::npos)
      << run.stderr_text();
  run.close_stdin();
  EXPECT_EQ(run.wait(), 0) << run.stderr_text();
}

bool has_line(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

const std::string kFailed = "QOR WYK module failed: Provider store failed: SQLite task store failed: ";
const std::string kCannotOpen = "unable to open database file: ";
const std::string kBreakTheLink =
    "copy the file and rename the copy over it to break the link, then open the database again";
const std::string kHeldLinked =
    "the file has other names (a hard link) while another connection has the database open, so it is neither "
    "written nor replaced under that connection; end the program that has the database open (or remove the "
    "file's other name), then open the database again";

// An empty "-wal" that a backup gave a second name while another program
// has the journal open is that program's log: a second program (the
// provider, or a plain one through our VFS) refuses it at once, saying why,
// and never replaces it; the other program's commits all stay and the
// database stays whole.
TEST(ProviderSqliteSafety, AWalInUseIsNeverReplacedUnderItsConnection) {
  const struct {
    const char* holder_vfs;
    bool second_is_provider;
  } cases[] = {{"unix", true}, {"ours", true}, {"unix", false}};
  const wire_lines::Frames wire{.correlation = "c-1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.second_is_provider ? "the provider" : "a plain program") + " beside a holder through " +
                 c.holder_vfs);
    Data d;
    first_start(d, "qor_wyk_provider");
    const fs::path db = d.journal() / "tasks.db";
    const fs::path wal = d.journal() / "tasks.db-wal";
    {
      Holder holder(db, c.holder_vfs);
      EXPECT_EQ(holder.sql("CREATE TABLE other(v); INSERT INTO other VALUES (1)"), "ok");
      // The second program's first use, ended cleanly: its connection closes
      // beside the holder's, the log stays.
      if (c.second_is_provider) {
        first_start(d, "qor_wyk_provider");
      } else {
        Holder first(db, "ours");
        EXPECT_EQ(first.sql("SELECT count(*) FROM other"), "ok 1");
        EXPECT_EQ(first.run().wait(), 0);
      }
      EXPECT_EQ(holder.sql("PRAGMA wal_checkpoint(TRUNCATE)"), "ok 0|0|0");
      ASSERT_EQ(fs::file_size(wal), 0u);
      fs::create_hard_link(wal, d.dir.path() / "backup-tasks.db-wal");

      const std::string refusal = kCannotOpen + wal.string() + ": " + kHeldLinked;
      if (c.second_is_provider) {
        ProgramRun again("qor_wyk_provider", d.options("qor_wyk_provider"));
        again.close_stdin();
        EXPECT_EQ(again.wait(), 1);
        EXPECT_TRUE(has_line(again.stderr_text(), kFailed + refusal)) << again.stderr_text();
      } else {
        Holder again(db, "ours");
        EXPECT_EQ(again.sql("INSERT INTO other VALUES (100)"), "error 14: " + refusal);
        EXPECT_EQ(again.run().wait(), 0);
      }

      for (int v = 2; v <= 4; ++v) EXPECT_EQ(holder.sql("INSERT INTO other VALUES (" + std::to_string(v) + ")"), "ok");
      EXPECT_EQ(holder.sql("SELECT sum(v) FROM other"), "ok 10");
      EXPECT_EQ(holder.sql("PRAGMA integrity_check"), "ok ok");
      EXPECT_EQ(holder.run().wait(), 0);
    }
    Holder check(db, "unix");
    EXPECT_EQ(check.sql("SELECT sum(v) FROM other"), "ok 10");
    EXPECT_EQ(check.sql("PRAGMA integrity_check"), "ok ok");
    EXPECT_EQ(check.run().wait(), 0);
    expect_provider_answers(d, wire);
  }
}

// A file of the journal's with other names is refused at once, the message
// saying which file and what the user can do; doing it lets the provider
// start with every commit.
TEST(ProviderSqliteSafety, AFileWithOtherNamesIsRefusedAtOnceSayingWhichAndWhatToDo) {
  enum class Case { shm_while_open, database, wal_after_kill };
  const struct {
    const char* name;
    Case which;
    const char* file;
    std::string reason;
  } cases[] = {
      {"a -shm with a second name while another program has the journal open", Case::shm_while_open,
       "tasks.db-shm", kHeldLinked},
      {"the journal with a second name", Case::database, "tasks.db",
       "the database file has other names (a hard link), and writing it would change the file under those names "
       "too, so it is not opened; " + kBreakTheLink},
      {"a written -wal with a second name after its program was killed", Case::wal_after_kill, "tasks.db-wal",
       "the write-ahead log has other names (a hard link) and may hold the database's committed data: writing it "
       "would change the file under those names too, so it is not opened; " + kBreakTheLink},
  };
  const wire_lines::Frames wire{.correlation = "c-1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    first_start(d, "qor_wyk_provider");
    const fs::path db = d.journal() / "tasks.db";
    const fs::path at = d.journal() / c.file;
    std::optional<Holder> holder;
    if (c.which == Case::shm_while_open) {
      holder.emplace(db, "unix");
      EXPECT_EQ(holder->sql("CREATE TABLE other(v); INSERT INTO other VALUES (1)"), "ok");
    } else {
      Holder writer(db, "ours");
      EXPECT_EQ(writer.sql("CREATE TABLE other(v); INSERT INTO other VALUES (1)"), "ok");
      if (c.which == Case::wal_after_kill) {
        ::kill(writer.run().pid(), SIGKILL);
        EXPECT_EQ(writer.run().wait(), 128 + SIGKILL);
        ASSERT_GT(fs::file_size(at), 0u);
      } else {
        EXPECT_EQ(writer.run().wait(), 0);
      }
    }
    fs::create_hard_link(at, d.dir.path() / "backup");

    ProgramRun refused("qor_wyk_provider", d.options("qor_wyk_provider"));
    refused.close_stdin();
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_TRUE(has_line(refused.stderr_text(), kFailed + kCannotOpen + at.string() + ": " + c.reason))
        << refused.stderr_text();
    EXPECT_EQ(fs::hard_link_count(at), 2u);

    // What the message says to do.
    if (holder) {
      EXPECT_EQ(holder->sql("INSERT INTO other VALUES (2)"), "ok");
      EXPECT_EQ(holder->run().wait(), 0);
    } else {
      fs::copy_file(at, d.dir.path() / "copy");
      fs::rename(d.dir.path() / "copy", at);
    }
    expect_provider_answers(d, wire);
    Holder check(db, "unix");
    EXPECT_EQ(check.sql("SELECT sum(v) FROM other"), holder ? "ok 3" : "ok 1");
    EXPECT_EQ(check.sql("PRAGMA integrity_check"), "ok ok");
  }
}

}  // namespace
}  // namespace qor::e2e::provider_sqlite_safety_test
