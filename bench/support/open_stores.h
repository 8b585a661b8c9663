#pragma once
// The stores a benchmark opened that are still open. A task's worker thread
// holds the runtime, and with it the journal and the stores its body uses,
// until it has finished, which may be after the benchmark dropped its own
// references; closing a store in WAL mode deletes its -shm and -wal files.
// A benchmark removes its folder only after wait_until_stores_closed(), so
// nothing is left open in it and no close runs while it is removed.

#include <condition_variable>
#include <memory>
#include <mutex>

namespace qor_bench {

struct OpenStores {
  std::mutex mutex;
  std::condition_variable closed;
  int open = 0;  // stores made by counted_store and not yet deleted
};

inline OpenStores& open_stores() {
  static OpenStores stores;
  return stores;
}

// Shares `store` (never null); whichever thread drops the last reference
// deletes it and counts it closed.
template <class T>
std::shared_ptr<T> counted_store(std::unique_ptr<T> store) {
  OpenStores& stores = open_stores();
  {
    std::lock_guard lock(stores.mutex);
    ++stores.open;
  }
  return std::shared_ptr<T>(store.release(), [](T* s) {
    delete s;
    OpenStores& all = open_stores();
    std::lock_guard lock(all.mutex);
    --all.open;
    all.closed.notify_all();
  });
}

// Blocks until every store made by counted_store has been deleted.
inline void wait_until_stores_closed() {
  OpenStores& stores = open_stores();
  std::unique_lock lock(stores.mutex);
  stores.closed.wait(lock, [&] { return stores.open == 0; });
}

}  // namespace qor_bench
