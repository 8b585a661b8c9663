#pragma once
// A large table read in runs of rowids that several connections take in
// turn, each run's rows in rowid order.

#include <cstdint>
#include <future>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include "bdl-store/store.h"

namespace qor::bdl {

struct RowidRuns {
  std::int64_t low = 0, high = 0;  // the table's lowest and highest rowid
  std::uint64_t count = 0;         // 0: the table is read in one go
  std::uint64_t step = 0;

  // The first and last rowid of run `r` (< count); the runs cover low..high.
  std::pair<std::int64_t, std::int64_t> run(std::uint64_t r) const {
    const std::int64_t first = low + static_cast<std::int64_t>(r * step);
    return {first, r + 1 == count ? high : first + static_cast<std::int64_t>(step) - 1};
  }
};

// The rowids of `table`, one of the store's own tables, cut into `count`
// runs; none when they span fewer than `split_from` (or an implausibly wide
// range). One look at each end of the table: MIN and MAX in one SELECT would
// walk every row.
// Runs `read` on a thread of its own; when no thread can be had, it runs
// when its future is first waited for. The future waits for the thread when
// it is destroyed.
template <class Read>
std::future<std::invoke_result_t<Read>> run_beside(Read read) {
  try {
    return std::async(std::launch::async, std::move(read));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(read));
  }
}

BdlResult<RowidRuns> cut_rowid_runs(BdlStore& store, std::string_view table, std::uint64_t count,
                                    std::uint64_t split_from = 4096);

}  // namespace qor::bdl
