// qor-task-writer: writes tasks into a task journal until it is killed.
//
//   qor-task-writer <journal path> <task id prefix>
//
// For n = 0, 1, 2, ... it creates task <prefix>-<n>, moves it to preparing
// and adds one progress event, and after each task's writes have returned it
// prints the task id on its own line and flushes standard output. A test
// kills it mid-stream and checks that every printed task survived.

#include <cstdio>
#include <string>

#include "orchestrator/task_store/sqlite_task_store.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/time.h"

namespace {

int fail(const qor::orchestrator::TaskStoreError& e) {
  std::fprintf(stderr, "qor-task-writer: %s\n", e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qor::orchestrator;
  if (argc != 3) {
    std::fputs("usage: qor-task-writer <journal path> <task id prefix>\n", stderr);
    return 2;
  }
  auto store = SqliteTaskStore::create(qor::support::RootName::named(argv[1]));
  if (!store) return fail(store.error());
  if (auto r = task_store_open(**store); !r) return fail(r.error());

  const std::string prefix = argv[2];
  for (unsigned long n = 0;; ++n) {
    const std::string id = prefix + "-" + std::to_string(n);
    const std::string now = qor::support::utc_now_text_millis();
    if (auto r = task_store_insert_task(**store, {id, "corr-" + id, now}); !r) return fail(r.error());
    const TaskChange prepare{TaskChange::StateChanged{qor::support::json::Value::object(), TaskState::preparing}};
    if (auto r = task_store_apply_change(**store, id, 1, now, prepare); !r) return fail(r.error());
    const TaskChange progress{TaskChange::Progress{qor::support::json::Value{{"step", n}}}};
    if (auto r = task_store_apply_change(**store, id, 2, now, progress); !r) return fail(r.error());
    std::printf("%s\n", id.c_str());
    std::fflush(stdout);
  }
}
