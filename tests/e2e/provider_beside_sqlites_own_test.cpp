// The provider's databases beside programs of SQLite's own (python3's sqlite3
// module): the provider is never below SQLite's own VFS (it writes no page
// into a file another program wrote) and never refuses what SQLite's own
// serves (an honest reader of both databases).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "own_vfs_reads.h"
#include "support/json/json.h"
#include "wire_lines.h"

namespace qor::e2e::provider_beside_sqlites_own_test {
namespace {

namespace fs = std::filesystem;

struct Provider {
  TempDir dir;
  fs::path db() const { return dir.path() / "journal" / "tasks.db"; }
  fs::path store() const { return dir.path() / "data" / "bdl" / "bdl.db"; }
  RunOptions options() const {
    return {.args = {"--database", db().string()}, .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()}}};
  }
};

const wire_lines::Frames wire{.correlation = "c-1"};

// A program of SQLite's own: python3 with the databases `databases` open
// in WAL mode, each read once, until it is told to end. It answers each
// command with a line.
constexpr const char* kScript = R"py(
import sqlite3, sys
paths = sys.argv[1:]
conns = [sqlite3.connect(p, isolation_level=None) for p in paths]
for c in conns:
    c.execute("PRAGMA journal_mode = WAL").fetchall()
    c.execute("SELECT count(*) FROM sqlite_schema").fetchall()
print("ready", flush=True)
for line in sys.stdin:
    cmd = line.split()
    if not cmd or cmd[0] == "end":
        break
    if cmd[0] == "read-the-file":
        # Reads the first database's file itself, as a browser does: the
        # process loses its record locks on it, its connection going on.
        with open(paths[0], "rb") as f:
            f.read(100)
    elif cmd[0] == "write":
        conns[0].execute("CREATE TABLE IF NOT EXISTS theirs(v)")
        for v in range(200):
            conns[0].execute("INSERT INTO theirs VALUES (?)", (b"t" * 400,))
    print("ok", flush=True)
for c in conns:
    c.close()
)py";

class SqlitesOwn {
 public:
  explicit SqlitesOwn(const std::vector<fs::path>& databases) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      std::vector<std::string> args = {"python3", "-c", kScript};
      for (const auto& d : databases) args.push_back(d.string());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    out_ = to_child[1];
    in_ = from_child[0];
    ready_ = line() == "ready";
  }
  SqlitesOwn(const SqlitesOwn&) = delete;
  SqlitesOwn& operator=(const SqlitesOwn&) = delete;
  ~SqlitesOwn() { end(); }
  bool ready() const { return ready_; }
  bool tell(const std::string& command) {
    const std::string text = command + "\n";
    return ::write(out_, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && line() == "ok";
  }
  // Closes its connections (each checkpoints its own log) and waits for its
  // end; its exit status.
  int end() {
    if (pid_ <= 0) return status_;
    (void)!::write(out_, "end\n", 4);
    ::close(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(in_);
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return status_;
  }

 private:
  std::string line() {
    std::string got;
    char c = 0;
    while (::read(in_, &c, 1) == 1 && c != '\n') got += c;
    return got;
  }
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  bool ready_ = false;
  int status_ = -1;
};

std::string started_task(ResponseLines& lines, const std::string& id) {
  const auto reply = lines.answer(id, wire.request(id, "task.startDemo", R"(,"commandId":")" + id + "\""));
  auto task = support::json::parse(reply);
  if (!task || !(*task)["payload"]["ok"].get<bool>()) return "";
  return (*task)["payload"]["value"]["task"]["taskId"].get<std::string>();
}

std::string journal_tasks(const fs::path& db, std::string* integrity) {
  return read_with_own_vfs(
      db, "SELECT coalesce(group_concat(task_id), '') FROM (SELECT task_id FROM tasks ORDER BY 1)", integrity);
}

// The journal renamed aside under a running provider, then opened at its
// new name by a program of SQLite's own that writes it (and is still open
// as the provider ends, or has closed): the provider's end writes nothing
// into that file, which stays whole with the other program's rows; every
// task the provider answered is in the kept copy beside the old name.
TEST(ProviderBesideSqlitesOwn, AJournalMovedAndWrittenWhereItWentIsLeftWhole) {
  for (const bool still_open : {true, false}) {
    SCOPED_TRACE(still_open ? "the other program still open" : "the other program closed");
    Provider p;
    const fs::path moved = p.db().parent_path() / "moved.db";
    ProgramRun run("qor_wyk_provider", p.options());
    ResponseLines lines(run);
    // Enough tasks that the journal grows in its log (new pages, its
    // header), as the other program's rows grow the file where it went.
    std::vector<std::string> answered;
    for (int i = 0; i < 40; ++i) {
      answered.push_back(started_task(lines, "a" + std::to_string(i)));
      ASSERT_FALSE(answered.back().empty());
    }
    std::sort(answered.begin(), answered.end());
    std::string all;
    for (const auto& id : answered) all += (all.empty() ? "" : ",") + id;
    fs::rename(p.db(), moved);
    std::optional<SqlitesOwn> theirs;
    theirs.emplace(std::vector<fs::path>{moved});
    ASSERT_TRUE(theirs->ready());
    ASSERT_TRUE(theirs->tell("write"));
    if (!still_open) {
      EXPECT_EQ(theirs->end(), 0);
    }
    const auto refused = lines.answer("w", wire.request("w", "task.startDemo", R"(,"commandId":"w")"));
    const std::string said = R"("params":{"reason":"database_moved","database":")" + p.db().string() + R"(","kept":")";
    const auto at = refused.find(said);
    ASSERT_NE(at, std::string::npos) << refused;
    const std::string kept = refused.substr(at + said.size(), refused.find('"', at + said.size()) - at - said.size());
    EXPECT_EQ(run.wait(), 0) << run.stderr_text();
    EXPECT_EQ(theirs->end(), 0);
    std::string integrity;
    EXPECT_EQ(read_with_own_vfs(moved, "SELECT count(*) FROM theirs", &integrity), "200");
    EXPECT_EQ(integrity, "ok");
    EXPECT_EQ(journal_tasks(kept, &integrity), all);
    EXPECT_EQ(integrity, "ok");
  }
}

// A program of SQLite's own that holds both of the provider's databases
// open, having read the journal's file itself (and so lost its record
// locks on it), does not stop the provider: it starts, writes and ends,
// and the other program's connections go on.
TEST(ProviderBesideSqlitesOwn, AReaderOfBothDatabasesIsLetIn) {
  Provider p;
  {
    ProgramRun first("qor_wyk_provider", p.options());
    ResponseLines lines(first);
    ASSERT_FALSE(started_task(lines, "a").empty());
    EXPECT_EQ(first.wait(), 0) << first.stderr_text();
  }
  ASSERT_TRUE(fs::exists(p.store()));
  SqlitesOwn theirs({p.db(), p.store()});
  ASSERT_TRUE(theirs.ready());
  ASSERT_TRUE(theirs.tell("read-the-file"));
  ProgramRun run("qor_wyk_provider", p.options());
  ResponseLines lines(run);
  EXPECT_FALSE(started_task(lines, "b").empty()) << run.stderr_text();
  EXPECT_EQ(run.wait(), 0) << run.stderr_text();
  EXPECT_TRUE(theirs.tell("write"));
  EXPECT_EQ(theirs.end(), 0);
  std::string integrity;
  const std::string tasks = journal_tasks(p.db(), &integrity);
  EXPECT_EQ(std::count(tasks.begin(), tasks.end(), ','), 1) << tasks;
  EXPECT_EQ(integrity, "ok");
}

// The step the refusal names while the provider runs, "put it back at its
// name to go on", after a move to another file system: the copy put back
// is the journal, written again, and nothing is kept beside it.
TEST(ProviderBesideSqlitesOwn, AJournalPutBackAfterAMoveToAnotherFileSystemIsWrittenAgain) {
  Provider p;
  const fs::path away = p.dir.path() / "away.db";
  ProgramRun run("qor_wyk_provider", p.options());
  ResponseLines lines(run);
  const std::string first = started_task(lines, "a");
  ASSERT_FALSE(first.empty());
  fs::copy_file(p.db(), away);
  fs::remove(p.db());
  EXPECT_TRUE(started_task(lines, "w").empty());
  fs::copy_file(away, p.db());
  const std::string second = started_task(lines, "b");
  EXPECT_FALSE(second.empty());
  EXPECT_EQ(run.wait(), 0) << run.stderr_text();
  EXPECT_EQ(run.stderr_text().find("is kept in"), std::string::npos) << run.stderr_text();
  std::string integrity;
  std::vector<std::string> both = {first, second};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(journal_tasks(p.db(), &integrity), both[0] + "," + both[1]);
  EXPECT_EQ(integrity, "ok");
  for (const auto& entry : fs::directory_iterator(p.db().parent_path())) {
    EXPECT_EQ(entry.path().filename().string().find(".kept-"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace qor::e2e::provider_beside_sqlites_own_test
