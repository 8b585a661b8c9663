/*
 * Looks up a table's lowest and highest rowid while holding the store's connection, then, with it
 * released, works out how many rowids each run takes. A count of 0 in the result tells the caller
 * not to split.
 */
#include "bdl-store/rowid_runs.h"

#include <string>

namespace qor::bdl {

BdlResult<RowidRuns> cut_rowid_runs(BdlStore& store, std::string_view table, std::uint64_t count,
                                    std::uint64_t split_from) {
  RowidRuns runs;
  {
    auto conn = store.lock();
    const std::string name(table);
    const std::string sql = "SELECT COALESCE((SELECT MIN(rowid) FROM " + name + "), 0), " +
                            "COALESCE((SELECT MAX(rowid) FROM " + name + "), 0)";
    auto st = prepare_bound(conn.get(), sql, {});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(database_error(std::move(row.error())));
    if (!*row) return std::unexpected(database_error({SQLITE_ERROR, "rowid range of " + name + " without a row"}));
    runs.low = st->column_int64(0);
    runs.high = st->column_int64(1);
  }
  // Subtracting as unsigned avoids signed overflow when low is negative and high is large.
  const std::uint64_t span = static_cast<std::uint64_t>(runs.high) - static_cast<std::uint64_t>(runs.low);
  if (count == 0 || span < split_from || span > (std::uint64_t{1} << 40)) return runs;
  runs.count = count;
  // Adding 1 makes the runs reach high: a span of 9999 in 4 runs gives steps of 2500, which cover
  // all 10000 rowids.
  runs.step = span / count + 1;
  return runs;
}

}  // namespace qor::bdl
