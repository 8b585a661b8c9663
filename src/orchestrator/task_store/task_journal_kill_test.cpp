// A writer process killed with SIGKILL in the middle of its writes: the
// journal must reopen, pass SQLite's integrity check and hold every task
// whose writes had returned before the kill.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "orchestrator/task_store/task_rows.h"
#include "orchestrator/task_store/task_store_test_util.h"

namespace qor::orchestrator::task_journal_kill_test {
namespace {

struct Writer {
  pid_t pid = -1;
  int out = -1;  // read end of the writer's standard output
};

// ctest names the programs' folder; run by hand, the test binary sits there too.
std::string writer_program() {
  const char* bin = std::getenv("QOR_BIN_DIR");
  const std::filesystem::path dir =
      bin ? std::filesystem::path(bin) : std::filesystem::read_symlink("/proc/self/exe").parent_path();
  return (dir / "qor-task-writer").string();
}

Writer start_writer(const std::filesystem::path& journal, const std::string& prefix) {
  const std::string program = writer_program();
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const std::string path = journal.string();
    ::execl(program.c_str(), program.c_str(), path.c_str(), prefix.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// Reads whole lines until `count` of them have arrived (or the pipe ends);
// lines read past `count` stay in `partial` for the next call.
std::vector<std::string> read_acknowledged(int fd, std::size_t count, std::string& partial) {
  std::vector<std::string> lines;
  auto take_lines = [&] {
    for (std::size_t end; lines.size() < count && (end = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, end));
      partial.erase(0, end + 1);
    }
  };
  take_lines();
  char buffer[4096];
  while (lines.size() < count) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<std::size_t>(n));
    take_lines();
  }
  return lines;
}

TEST(TaskJournalKill, EveryAcknowledgedTaskSurvivesSigkill) {
  ASSERT_TRUE(std::filesystem::exists(writer_program())) << writer_program();
  testing::TempDir dir;
  const auto journal = dir / "journal.db";
  std::vector<std::string> acknowledged;

  // Three rounds, each killed at a different depth, so the journal is
  // reopened over the write-ahead log of an earlier kill as well.
  for (std::size_t round = 0; round < 3; ++round) {
    Writer writer = start_writer(journal, "round" + std::to_string(round));
    ASSERT_GT(writer.pid, 0);
    std::string partial;
    auto lines = read_acknowledged(writer.out, 20 + 15 * round, partial);
    ASSERT_EQ(lines.size(), 20 + 15 * round) << "the writer stopped early";
    ::kill(writer.pid, SIGKILL);
    // Lines already in the pipe were printed after their writes returned too.
    auto rest = read_acknowledged(writer.out, SIZE_MAX, partial);
    ::close(writer.out);
    int status = 0;
    ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    acknowledged.insert(acknowledged.end(), lines.begin(), lines.end());
    acknowledged.insert(acknowledged.end(), rest.begin(), rest.end());
  }

  auto store = testing::open_store(journal);
  ASSERT_NE(store, nullptr);
  {
    auto conn = store->lock();
    auto st = conn.db().prepare("PRAGMA integrity_check");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->get_text(0).value(), "ok");
  }
  for (const std::string& id : acknowledged) {
    auto task = task_store_get_task(*store, id);
    ASSERT_TRUE(task.has_value()) << task.error().message();
    ASSERT_TRUE(task->has_value()) << "lost " << id;
    EXPECT_EQ((*task)->revision, 3u) << id;
    EXPECT_EQ(task_store_events_after(*store, id, 0).value().size(), 3u) << id;
  }
  // Whatever else was written, each task's row and events still agree.
  auto all = task_store_list_tasks(*store);
  ASSERT_TRUE(all.has_value());
  for (const StoredTask& task : *all) {
    EXPECT_EQ(task_store_events_after(*store, task.task_id, 0).value().size(), task.revision) << task.task_id;
  }
}

}  // namespace
}  // namespace qor::orchestrator
