// One provider per task journal, and a journal's committed data kept
// whatever is put at its files' names, through the real qor_wyk_provider: a
// link at the journal's "-wal" (the log moved aside after a kill) is refused
// and nothing in the log is lost; a second provider that would share any
// file of a running one's journal, by whatever name reaches it, is refused
// before it opens anything; a provider whose journal was moved from under
// it answers what needs the store with an error and goes on.
#include <signal.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "harness.h"
#include "wire_lines.h"

namespace qor::e2e::provider_journal_owner_test {
namespace {

namespace fs = std::filesystem;

const wire_lines::Frames wire{.correlation = "c-1"};
const std::string kHandshake = R"({"frameVersion":"0.1","frameId":"h","kind":"handshake"})";
const std::string kAlreadyRunning = "QOR WYK module failed: another Provider already owns this store\n";

struct Data {
  TempDir dir;
  fs::path journal() const { return dir.path() / "journal"; }
  fs::path db() const { return journal() / "tasks.db"; }
  RunOptions options(const fs::path& database) const {
    return {.args = {"--database", database.string()}, .env = {{"QOR_PROVIDER_DATA", (dir.path() / "data").string()}}};
  }
  RunOptions options() const { return options(db()); }
};

// The line that answers `id`, skipping events.
std::string answer_to(ProgramRun& run, const std::string& id) {
  while (auto line = run.read_line()) {
    if (line->find("\"frameId\":\"" + id + "\"") != std::string::npos) return *line;
  }
  return "<none>";
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Five answered tasks, the provider killed, its log moved aside and a link
// to it left at its name: the next start is refused, naming the log, and
// replaces nothing; once the log is back, all five tasks are there.
TEST(ProviderJournalOwner, ACommittedLogBehindALinkIsRefusedAndNothingIsLost) {
  Data d;
  {
    ProgramRun run("qor_wyk_provider", d.options());
    for (int i = 1; i <= 5; ++i) {
      const std::string id = "d" + std::to_string(i);
      run.write_line(wire.request(id, "task.startDemo", R"(,"commandId":"cmd-)" + std::to_string(i) + "\""));
      ASSERT_NE(answer_to(run, id).find(R"("ok":true)"), std::string::npos);
    }
    ::kill(run.pid(), SIGKILL);
    run.wait();
  }
  const fs::path wal = d.journal() / "tasks.db-wal";
  ASSERT_GT(fs::file_size(wal), 0u);
  const fs::path aside = d.dir.path() / "aside-wal";
  fs::rename(wal, aside);
  fs::create_symlink(aside, wal);
  const auto log_size = fs::file_size(aside);

  auto refused = run_program("qor_wyk_provider", d.options(), kHandshake);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(wal.string() + ": a symbolic link stands at this name; it is not followed"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(fs::is_symlink(wal));
  EXPECT_EQ(fs::file_size(aside), log_size);

  fs::remove(wal);
  fs::rename(aside, wal);
  ProgramRun run("qor_wyk_provider", d.options());
  run.write_line(wire.request("l", "task.list"));
  const std::string listed = answer_to(run, "l");
  EXPECT_EQ(count_of(listed, R"("taskId":"demo-)"), 5u) << listed;
  run.close_stdin();
  EXPECT_EQ(run.wait(), 0) << run.stderr_text();
}

// A second provider that would share a file of a running one's journal (the
// database, its "-wal" or its "-shm", by any name) is refused with "another
// Provider already owns this store", however the names were changed; the
// first provider's unfinished task is left as it was, never finished as
// interrupted by the second one's start-up recovery.
TEST(ProviderJournalOwner, ASecondProviderSharingAnyFileOfTheJournalIsRefused) {
  const struct {
    const char* name;
    // Changes the names while the first provider runs; returns the database
    // path the second provider is given.
    fs::path (*act)(const Data& d);
    bool moved;  // the first provider's database is no longer at its name
    // A copy of it put at its name, which the first provider takes as its
    // own once nothing else uses the journal ("put it back to go on").
    bool copy_taken = false;
  } cases[] = {
      {"the data folder through a link",
       [](const Data& d) {
         fs::create_directory_symlink(d.journal(), d.dir.path() / "linked");
         return d.dir.path() / "linked" / "tasks.db";
       },
       false},
      {"a hard link of the database in the same folder",
       [](const Data& d) {
         fs::create_hard_link(d.db(), d.journal() / "again.db");
         return d.journal() / "again.db";
       },
       false},
      {"a hard link of the database in another folder",
       [](const Data& d) {
         fs::create_directories(d.dir.path() / "elsewhere");
         fs::create_hard_link(d.db(), d.dir.path() / "elsewhere" / "tasks.db");
         return d.dir.path() / "elsewhere" / "tasks.db";
       },
       false},
      {"a file renamed over the lock file",
       [](const Data& d) {
         std::ofstream{d.journal() / "other"};
         fs::rename(d.journal() / "other", d.journal() / "tasks.db.provider.lock");
         return d.db();
       },
       false},
      {"the lock file deleted",
       [](const Data& d) {
         fs::remove(d.journal() / "tasks.db.provider.lock");
         return d.db();
       },
       false},
      {"the database renamed, the lock file left",
       [](const Data& d) {
         fs::rename(d.db(), d.journal() / "renamed.db");
         return d.db();
       },
       true},
      {"the database renamed, a copy at its name, the lock file deleted",
       [](const Data& d) {
         fs::rename(d.db(), d.journal() / "renamed.db");
         fs::copy_file(d.journal() / "renamed.db", d.db());
         fs::remove(d.journal() / "tasks.db.provider.lock");
         return d.db();
       },
       true, true},
      {"the database renamed, an empty file at its name, the lock file deleted",
       [](const Data& d) {
         fs::rename(d.db(), d.journal() / "renamed.db");
         std::ofstream{d.db()};
         fs::remove(d.journal() / "tasks.db.provider.lock");
         return d.db();
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data d;
    ProgramRun first("qor_wyk_provider", d.options());
    // A demonstration task steps once per line read: left queued, it stays
    // unfinished until the next line.
    if (!c.moved) {
      first.write_line(wire.request("d", "task.startDemo", R"(,"commandId":"abc")"));
      ASSERT_NE(answer_to(first, "d").find(R"("ok":true)"), std::string::npos);
    } else {
      first.write_line(wire.request("l0", "task.list"));
      ASSERT_NE(answer_to(first, "l0").find(R"("ok":true)"), std::string::npos);
    }
    const fs::path second_database = c.act(d);
    const auto wal_before = fs::file_size(d.journal() / "tasks.db-wal");

    auto second = run_program("qor_wyk_provider", d.options(second_database), kHandshake);
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(second.err.ends_with(kAlreadyRunning)) << second.err;
    EXPECT_EQ(fs::file_size(d.journal() / "tasks.db-wal"), wal_before);

    if (!c.moved) {
      first.write_line(wire.request("g", "task.get", R"(,"params":{"taskId":"demo-ba7816bf8f01"})"));
      const std::string got = answer_to(first, "g");
      EXPECT_NE(got.find(R"("state":"preparing")"), std::string::npos) << got;
    } else {
      // The first provider's database is no longer at its name: what needs
      // a write is answered with an error (or, a copy of it put there, goes
      // on in the copy), reads go on, nothing crashes.
      first.write_line(wire.request("d", "task.startDemo", R"(,"commandId":"abc")"));
      const std::string started = answer_to(first, "d");
      EXPECT_NE(started.find(c.copy_taken ? R"("ok":true)" : R"("ok":false)"), std::string::npos) << started;
      first.write_line(wire.request("l", "task.list"));
      EXPECT_NE(answer_to(first, "l").find(R"("ok":true)"), std::string::npos);
    }
    first.close_stdin();
    EXPECT_EQ(first.wait(), 0) << first.stderr_text();
  }
}

// Where nothing of a running provider's journal is shared (its folder
// renamed and made again), a second provider may run; the first then writes
// no more, and neither touches the other's files.
TEST(ProviderJournalOwner, ASecondProviderSharingNothingRunsBesideTheFirst) {
  Data d;
  ProgramRun first("qor_wyk_provider", d.options());
  first.write_line(wire.request("l0", "task.list"));
  ASSERT_NE(answer_to(first, "l0").find(R"("ok":true)"), std::string::npos);
  fs::rename(d.journal(), d.dir.path() / "journal-moved");
  {
    ProgramRun second("qor_wyk_provider", d.options());
    second.write_line(wire.request("d", "task.startDemo", R"(,"commandId":"abc")"));
    EXPECT_NE(answer_to(second, "d").find(R"("ok":true)"), std::string::npos) << second.stderr_text();
    second.close_stdin();
    EXPECT_EQ(second.wait(), 0) << second.stderr_text();
  }
  first.write_line(wire.request("l", "task.list"));
  const std::string listed = answer_to(first, "l");
  EXPECT_EQ(count_of(listed, R"("taskId":"demo-)"), 0u) << listed;
  first.close_stdin();
  EXPECT_EQ(first.wait(), 0) << first.stderr_text();
}

// A --database that the store refuses is refused before anything is made:
// a trailing "/" makes no folder, and the corrected path then starts.
TEST(ProviderJournalOwner, ARefusedDatabasePathMakesNothing) {
  Data d;
  auto refused = run_program("qor_wyk_provider", d.options(d.journal() / "tasks.db/"), kHandshake);
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.ends_with("QOR WYK module failed: Provider store failed: SQLite task store failed: open "
                                    "database " + d.journal().string() + "/tasks.db/: not one plain name\n"))
      << refused.err;
  EXPECT_FALSE(fs::exists(d.journal()));
  auto started = run_program("qor_wyk_provider", d.options(), kHandshake);
  EXPECT_EQ(started.status, 0) << started.err;
}

}  // namespace
}  // namespace qor::e2e::provider_journal_owner_test
