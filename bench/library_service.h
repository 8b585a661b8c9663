#pragma once
// The store and the library download service the library benchmarks list
// through: the service over a new task journal in the benchmark's folder,
// as the provider builds it. Both stores are counted (open_stores.h), so a
// benchmark can wait until the last of their users has closed them.

#include <filesystem>
#include <memory>

#include "acquisition/library_download/service.h"
#include "bench/support/open_stores.h"
#include "bdl-store/store.h"
#include "orchestrator/task_runtime/task_runtime.h"
#include "orchestrator/task_store/task_rows.h"
#include "support/time.h"

namespace qor::bench {

// A new store "bdl.db" in `dir` that writes without syncing (the set-up
// only: the figures are about reading); null when it cannot be made.
inline std::shared_ptr<bdl::BdlStore> new_bench_store(const std::filesystem::path& dir) {
  auto opened = bdl::open_bdl_store_at(qor::support::RootName::named(dir), "bdl.db");
  if (!opened) return nullptr;
  auto store = qor_bench::counted_store(std::make_unique<bdl::BdlStore>(std::move(*opened)));
  if (!store->lock()->exec("PRAGMA synchronous=OFF")) return nullptr;
  return store;
}

// The service over `store` and the warehouse `root`, its journal
// "tasks.db" and its staging folder in `dir`; null when any of them cannot
// be made.
inline std::shared_ptr<acquisition::LibraryDownloadService> new_bench_library_service(
    const std::filesystem::path& dir, std::shared_ptr<bdl::BdlStore> store, const std::filesystem::path& root) {
  auto tasks = orchestrator::SqliteTaskStore::create(support::RootName::named(dir / "tasks.db"));
  if (!tasks) return nullptr;
  std::shared_ptr<orchestrator::SqliteTaskStore> journal = qor_bench::counted_store(std::move(*tasks));
  if (!orchestrator::task_store_open(*journal)) return nullptr;
  auto runtime = orchestrator::restore_task_runtime(journal, support::new_system_clock());
  if (!runtime) return nullptr;
  auto service = acquisition::new_library_download_service(journal, std::move(store), std::move(*runtime),
                                                           support::RootName::named(root),
                                                           support::RootName::named(dir / "downloads-staging"));
  if (!service) return nullptr;
  return *service;
}

}  // namespace qor::bench
