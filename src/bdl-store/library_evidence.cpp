#include "bdl-store/library_evidence.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "bdl-store/json_columns.h"
#include "support/codec/codec.h"
#include "support/sqlite/rows.h"

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

// The copies with their artifact's size, in storage order. What the other
// tables add to a copy is read with one statement each and joined by copy
// id here: one walk of each table costs far less than a lookup into each of
// them per copy. The rows are put in (created_at, copy_id) order afterwards.
constexpr std::string_view kEvidenceSql = R"sql(
SELECT c.copy_id, c.warehouse_item_id, c.artifact_sha256, c.relative_path, c.stored_path, c.role, c.created_at,
  a.size_bytes, a.inspection_state
FROM artifact_copies c JOIN local_artifacts a ON a.artifact_sha256 = c.artifact_sha256
)sql";
// Mapped products of each artifact, in product id order.
constexpr std::string_view kMappingsSql =
    "SELECT artifact_sha256, product_id FROM artifact_mappings ORDER BY artifact_sha256, product_id";
constexpr std::string_view kManagedSql = "SELECT copy_id, downloadable_id FROM managed_library_files";
constexpr std::string_view kSupersededSql = "SELECT copy_id FROM superseded_generated_copies WHERE copy_id IS NOT NULL";
// An archive member: its parent's managed downloadable, and whether the
// parent still holds the content the member was taken from.
constexpr std::string_view kMembersSql = R"sql(
SELECT am.copy_id, f.downloadable_id, am.parent_sha256 = p.artifact_sha256
FROM archive_members am LEFT JOIN managed_library_files f ON f.copy_id = am.parent_copy_id
  LEFT JOIN artifact_copies p ON p.copy_id = am.parent_copy_id
WHERE am.copy_id IS NOT NULL
)sql";
constexpr std::string_view kExpansionsSql =
    "SELECT parent_copy_id, parent_sha256, state FROM archive_expansions WHERE parent_copy_id IS NOT NULL";

struct MemberFacts {
  std::optional<std::int64_t> parent_downloadable;
  bool current = false;
};

struct ExpansionFacts {
  std::string parent_sha256;
  std::optional<std::string> state;
};

template <class T>
BdlResult<T> evidence_col(sq::Result<T> r) {
  if (!r) return std::unexpected(database_error(std::move(r.error())));
  return std::move(*r);
}

BdlResult<std::vector<std::string>> string_array(std::string_view text) {
  auto r = codec::decode_text<std::vector<std::string>>(text);
  if (!r) return std::unexpected(json_error(r.error().message));
  return std::move(*r);
}

// Fills `e` (new) from the statement's row.
BdlResult<void> evidence_row(const sq::Statement& st, LibraryCopyEvidence& e) {
  auto role_word = evidence_col(st.get_text(5));
  if (!role_word) return std::unexpected(role_word.error());
  auto size = evidence_col(st.get_int64(7));
  if (!size) return std::unexpected(size.error());
  for (auto [i, field] :
       {std::pair{0, &e.copy_id}, std::pair{1, &e.warehouse_item_id}, std::pair{2, &e.artifact_sha256},
        std::pair{3, &e.relative_path}, std::pair{4, &e.stored_path}}) {
    auto t = evidence_col(st.get_text(i));
    if (!t) return std::unexpected(t.error());
    *field = std::move(*t);
  }
  if (*role_word == "original") {
    e.role = ArtifactRole::original;
  } else if (*role_word == "generated_vpm") {
    e.role = ArtifactRole::generated_vpm;
  } else {
    return std::unexpected(corrupt_value("copy_role", *role_word));
  }
  auto created = evidence_col(st.get_text(6));
  if (!created) return std::unexpected(created.error());
  e.created_at = std::move(*created);
  if (*size < 0) return std::unexpected(corrupt_value("size_bytes", std::to_string(*size)));
  e.size_bytes = static_cast<std::uint64_t>(*size);
  auto state_word = evidence_col(st.get_text(8));
  if (!state_word) return std::unexpected(state_word.error());
  auto state = parse_inspection_state(*state_word);
  if (!state) return std::unexpected(state.error());
  e.artifact_state = warehouse_state_of(*state);
  return {};
}

}  // namespace

namespace {

// What the other tables add to the copies, by copy id (mappings by artifact).
struct CopyFacts {
  std::unordered_map<std::string, std::vector<std::string>> mapped;
  std::unordered_map<std::string, std::int64_t> managed;
  std::unordered_set<std::string> superseded;
  std::unordered_map<std::string, MemberFacts> members;
  std::unordered_map<std::string, ExpansionFacts> expansions;
};

BdlResult<CopyFacts> read_copy_facts(sq::Database& db) {
  CopyFacts f;
  {
    auto st = prepare_bound(db, kMappingsSql, {});
    if (!st) return std::unexpected(st.error());
    auto done = sq::visit_rows<std::string, std::string>(*st, database_error, [&](std::string sha, std::string id) {
      f.mapped[std::move(sha)].push_back(std::move(id));
    });
    if (!done) return std::unexpected(done.error());
  }
  {
    auto st = prepare_bound(db, kManagedSql, {});
    if (!st) return std::unexpected(st.error());
    auto done = sq::visit_rows<std::string, std::int64_t>(
        *st, database_error, [&](std::string copy, std::int64_t id) { f.managed.emplace(std::move(copy), id); });
    if (!done) return std::unexpected(done.error());
  }
  {
    auto st = prepare_bound(db, kSupersededSql, {});
    if (!st) return std::unexpected(st.error());
    auto done = sq::visit_rows<std::string>(*st, database_error,
                                            [&](std::string copy) { f.superseded.insert(std::move(copy)); });
    if (!done) return std::unexpected(done.error());
  }
  {
    auto st = prepare_bound(db, kMembersSql, {});
    if (!st) return std::unexpected(st.error());
    using Id = std::optional<std::int64_t>;
    auto done = sq::visit_rows<std::string, Id, Id>(*st, database_error, [&](std::string copy, Id parent, Id current) {
      f.members.insert_or_assign(std::move(copy), MemberFacts{parent, current.value_or(0) != 0});
    });
    if (!done) return std::unexpected(done.error());
  }
  {
    auto st = prepare_bound(db, kExpansionsSql, {});
    if (!st) return std::unexpected(st.error());
    auto done = sq::visit_rows<std::string, std::string, std::optional<std::string>>(
        *st, database_error, [&](std::string copy, std::string sha, std::optional<std::string> state) {
          f.expansions.insert_or_assign(std::move(copy), ExpansionFacts{std::move(sha), std::move(state)});
        });
    if (!done) return std::unexpected(done.error());
  }
  return f;
}

void add_copy_facts(const CopyFacts& f, LibraryCopyEvidence& e) {
  if (auto it = f.mapped.find(e.artifact_sha256); it != f.mapped.end()) e.product_ids = it->second;
  if (auto it = f.managed.find(e.copy_id); it != f.managed.end()) e.managed_downloadable_id = it->second;
  e.superseded = f.superseded.contains(e.copy_id);
  if (auto it = f.members.find(e.copy_id); it != f.members.end()) {
    e.archive_parent_downloadable_id = it->second.parent_downloadable;
    e.member_of_current_parent = it->second.current;
  }
  auto expansion = f.expansions.find(e.copy_id);
  if (expansion != f.expansions.end() && expansion->second.parent_sha256 == e.artifact_sha256) {
    e.expansion_state = expansion->second.state;
  }
}

// Appends the copies of `sql` (kEvidenceSql, or it with a rowid range in ?1
// and ?2) to `out`, each with `facts` when given.
BdlResult<void> read_copies(sq::Database& db, std::string_view sql, std::initializer_list<SqlParam> params,
                            const CopyFacts* facts, std::vector<LibraryCopyEvidence>& out) {
  auto st = prepare_bound(db, sql, params);
  if (!st) return std::unexpected(st.error());
  return sq::visit_rows<>(*st, database_error, [&]() -> BdlResult<void> {
    // Filled where it stays: a row is not moved on its way in.
    LibraryCopyEvidence& e = out.emplace_back();
    if (auto read = evidence_row(*st, e); !read) return std::unexpected(read.error());
    if (facts) add_copy_facts(*facts, e);
    return {};
  });
}

// Puts the copies in creation order and gives generated copies their items'
// products.
std::vector<LibraryCopyEvidence> finish_evidence(std::vector<LibraryCopyEvidence> out) {
  // Copies are mostly written in creation order: often there is nothing to sort.
  const auto by_creation = [](const LibraryCopyEvidence& a, const LibraryCopyEvidence& b) {
    return std::tie(a.created_at, a.copy_id) < std::tie(b.created_at, b.copy_id);
  };
  if (!std::is_sorted(out.begin(), out.end(), by_creation)) std::sort(out.begin(), out.end(), by_creation);
  // A generated package stands for everything its item's originals are.
  if (std::ranges::none_of(out, [](const auto& e) { return e.role == ArtifactRole::generated_vpm; })) return out;
  std::unordered_map<std::string, std::vector<std::string>> originals;
  for (const auto& e : out) {
    if (e.role != ArtifactRole::original) continue;
    auto& list = originals[e.warehouse_item_id];
    list.insert(list.end(), e.product_ids.begin(), e.product_ids.end());
  }
  for (auto& e : out) {
    if (e.role != ArtifactRole::generated_vpm) continue;
    if (auto it = originals.find(e.warehouse_item_id); it != originals.end()) {
      e.product_ids.insert(e.product_ids.end(), it->second.begin(), it->second.end());
    }
    std::stable_sort(e.product_ids.begin(), e.product_ids.end());
    e.product_ids.erase(std::unique(e.product_ids.begin(), e.product_ids.end()), e.product_ids.end());
  }
  return out;
}

}  // namespace

BdlResult<std::vector<LibraryCopyEvidence>> list_library_evidence(BdlStore& store) {
  auto conn = store.lock();
  auto& db = conn.get();
  auto facts = read_copy_facts(db);
  if (!facts) return std::unexpected(facts.error());
  std::vector<LibraryCopyEvidence> out;
  if (auto copies = db.query_int64("SELECT COUNT(*) FROM artifact_copies"); copies && *copies > 0) {
    out.reserve(static_cast<std::size_t>(*copies));
  }
  if (auto read = read_copies(db, kEvidenceSql, {}, &*facts, out); !read) return std::unexpected(read.error());
  return finish_evidence(std::move(out));
}

BdlResult<std::vector<LibraryCopyEvidence>> list_library_evidence(BdlStore& store, BdlStore& helper) {
  // The copies of the upper half of the rowids are read on the helper while
  // the other tables and the lower half are read here.
  static constexpr std::string_view kRangeSql =
      "SELECT c.copy_id, c.warehouse_item_id, c.artifact_sha256, c.relative_path, c.stored_path, c.role, "
      "c.created_at, a.size_bytes, a.inspection_state "
      "FROM artifact_copies c JOIN local_artifacts a ON a.artifact_sha256 = c.artifact_sha256 "
      "WHERE c.rowid BETWEEN ?1 AND ?2";
  std::int64_t low = 0, high = 0, count = 0;
  {
    auto conn = store.lock();
    auto st = prepare_bound(
        conn.get(), "SELECT COUNT(*), COALESCE(MIN(rowid), 0), COALESCE(MAX(rowid), 0) FROM artifact_copies", {});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(database_error(std::move(row.error())));
    if (!*row) return std::unexpected(database_error({SQLITE_ERROR, "copy count without a row"}));
    count = st->column_int64(0);
    low = st->column_int64(1);
    high = st->column_int64(2);
  }
  constexpr std::int64_t kSplitFrom = 4096;  // fewer copies are read in one go
  if (count < kSplitFrom) return list_library_evidence(store);
  const std::int64_t middle = low + (high - low) / 2;
  auto upper_half = [&helper, middle, high]() -> BdlResult<std::vector<LibraryCopyEvidence>> {
    std::vector<LibraryCopyEvidence> rows;
    auto conn = helper.lock();
    auto read = read_copies(conn.get(), kRangeSql, {middle + 1, high}, nullptr, rows);
    if (!read) return std::unexpected(read.error());
    return rows;
  };
  std::future<BdlResult<std::vector<LibraryCopyEvidence>>> upper;
  try {
    upper = std::async(std::launch::async, upper_half);
  } catch (const std::system_error&) {
    upper = std::async(std::launch::deferred, upper_half);
  }
  std::vector<LibraryCopyEvidence> out;
  out.reserve(static_cast<std::size_t>(count));
  std::optional<CopyFacts> facts;
  {
    auto conn = store.lock();
    auto& db = conn.get();
    auto read_facts = read_copy_facts(db);
    if (!read_facts) return std::unexpected(read_facts.error());
    facts = std::move(*read_facts);
    if (auto read = read_copies(db, kRangeSql, {low, middle}, &*facts, out); !read) {
      return std::unexpected(read.error());
    }
  }
  auto rows = upper.get();
  if (!rows) return std::unexpected(rows.error());
  for (auto& e : *rows) {
    add_copy_facts(*facts, e);
    out.push_back(std::move(e));
  }
  return finish_evidence(std::move(out));
}

BdlResult<std::unordered_map<std::string, std::uint32_t>> list_product_subproduct_counts(BdlStore& store) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(), "SELECT product_id,COALESCE(json_array_length(subproducts),0) FROM products", {});
  if (!st) return std::unexpected(st.error());
  std::unordered_map<std::string, std::uint32_t> out;
  auto done = sq::visit_rows<std::string, std::int64_t>(
      *st, database_error, [&](std::string id, std::int64_t n) -> BdlResult<void> {
        if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) {
          return std::unexpected(
              database_error({SQLITE_RANGE, "subproduct count " + std::to_string(n) + " is out of range"}));
        }
        out[std::move(id)] = static_cast<std::uint32_t>(n);
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

BdlResult<void> store_description_links(BdlStore& store, std::string_view product_id,
                                        const std::vector<std::string>& target_ids, std::string_view content_hash,
                                        std::string_view observed_at) {
  auto targets = encode_string_array_json(target_ids);
  if (!targets) return std::unexpected(targets.error());
  auto conn = store.lock();
  auto r = execute(conn.get(),
                   "INSERT INTO product_description_links(product_id,target_ids,content_hash,observed_at) "
                   "VALUES(?1,?2,?3,?4) ON CONFLICT(product_id) DO UPDATE SET target_ids=excluded.target_ids,"
                   "content_hash=excluded.content_hash,observed_at=excluded.observed_at",
                   {product_id, *targets, content_hash, observed_at});
  if (!r) return std::unexpected(r.error());
  return {};
}

BdlResult<std::unordered_map<std::string, std::vector<std::string>>> list_description_links(BdlStore& store) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(), "SELECT product_id,target_ids FROM product_description_links", {});
  if (!st) return std::unexpected(st.error());
  std::unordered_map<std::string, std::vector<std::string>> out;
  auto done = sq::visit_rows<std::string, std::string>(
      *st, database_error, [&](std::string id, std::string text) -> BdlResult<void> {
        auto ids = string_array(text);
        if (!ids) return std::unexpected(ids.error());
        out[std::move(id)] = std::move(*ids);
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

BdlResult<std::unordered_map<std::string, std::optional<std::string>>> list_product_categories(BdlStore& store) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(), "SELECT product_id, source_category FROM products ORDER BY product_id", {});
  if (!st) return std::unexpected(st.error());
  std::unordered_map<std::string, std::optional<std::string>> out;
  auto done = sq::visit_rows<std::string, std::optional<std::string>>(
      *st, database_error,
      [&](std::string id, std::optional<std::string> cat) { out[std::move(id)] = std::move(cat); });
  if (!done) return std::unexpected(done.error());
  return out;
}

BdlResult<std::vector<std::string>> list_product_library_types(BdlStore& store, std::string_view product_id) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(),
                          "SELECT library_type FROM product_library_memberships WHERE product_id=?1 "
                          "ORDER BY library_type",
                          {product_id});
  if (!st) return std::unexpected(st.error());
  return sq::collect_rows<std::string>(*st, database_error);
}

BdlResult<std::unordered_map<std::string, std::vector<std::string>>> list_all_product_library_types(
    BdlStore& store) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(),
                          "SELECT product_id, library_type FROM product_library_memberships "
                          "ORDER BY product_id, library_type",
                          {});
  if (!st) return std::unexpected(st.error());
  std::unordered_map<std::string, std::vector<std::string>> out;
  auto done = sq::visit_rows<std::string, std::string>(
      *st, database_error, [&](std::string id, std::string type) { out[std::move(id)].push_back(std::move(type)); });
  if (!done) return std::unexpected(done.error());
  return out;
}

}  // namespace qor::bdl
