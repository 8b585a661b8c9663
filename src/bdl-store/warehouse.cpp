/*
 * Stores warehouse items, the artifact copies filed under them and the mode chosen for each, as
 * rows in SQLite. Public functions that use the store take its lock themselves, while the helpers
 * between them expect a connection that is already locked. Adding copies touches several tables,
 * so it runs in one write transaction that commits after the last step has succeeded. Words read
 * back from the database are parsed strictly, and an unknown one is an error, not a default. An
 * item with no mode of its own takes the fallback its caller passes in.
 */
#include "bdl-store/warehouse.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <unordered_map>
#include <utility>

#include "support/sqlite/rows.h"
#include "support/text.h"

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

// Gives sqlite failures the store's error type; being a plain function, it can also be handed to
// visit_rows as the converter.
BdlError db_error(sq::SqliteError e) { return database_error(std::move(e)); }

// Reads one item row's six columns: id, display name, folder, kind, mode, created.
struct ItemRow {
  // The strings are owned, so rows stay usable after the statement is gone and the lock is
  // released, as list_warehouse_entries needs.
  std::string id, display_name, folder_name, kind;
  std::optional<std::string> mode;
  std::string created_at;
};

// The column numbers follow the order in kItemColumns, so a change to one needs the same change in
// the other.
BdlResult<ItemRow> read_item_row(const sq::Statement& st) {
  ItemRow r;
  auto id = st.get_text(0);
  auto name = st.get_text(1);
  auto folder = st.get_text(2);
  auto kind = st.get_text(3);
  // The one column here that may be NULL: the outer result tells whether reading failed, the inner
  // optional whether the item has a mode.
  auto mode = st.get_optional_text(4);
  auto created = st.get_text(5);
  if (!id) return std::unexpected(db_error(id.error()));
  if (!name) return std::unexpected(db_error(name.error()));
  if (!folder) return std::unexpected(db_error(folder.error()));
  if (!kind) return std::unexpected(db_error(kind.error()));
  if (!mode) return std::unexpected(db_error(mode.error()));
  if (!created) return std::unexpected(db_error(created.error()));
  return ItemRow{std::move(*id),   std::move(*name), std::move(*folder),
                 std::move(*kind), std::move(*mode), std::move(*created)};
}

// Builds the entry without its artifacts, which callers that want them fill in afterwards. The
// item's own mode and the effective one are kept apart: a row with NULL and a fallback of
// generate_vpm gets an effective mode of generate_vpm while its own mode stays unset, so a caller
// can tell a choice from a default.
template <class Artifact>
BdlResult<WarehouseEntry<Artifact>> entry_from(ItemRow row, ArtifactMode fallback) {
  WarehouseEntry<Artifact> e;
  if (row.mode) {
    auto m = parse_artifact_mode(*row.mode);
    if (!m) return std::unexpected(m.error());
    e.artifact_mode = *m;
    e.effective_artifact_mode = *m;
  } else {
    e.effective_artifact_mode = fallback;
  }
  e.warehouse_item_id = std::move(row.id);
  e.folder_name = std::move(row.folder_name);
  e.display_name = std::move(row.display_name);
  e.kind = std::move(row.kind);
  e.created_at = std::move(row.created_at);
  return e;
}

// SQLite integers are signed, and a stored -1 would turn into 18446744073709551615 if it were cast
// unchecked.
BdlResult<std::uint64_t> checked_size(std::int64_t size) {
  if (size < 0) return std::unexpected(corrupt_value("artifact size", std::to_string(size)));
  return static_cast<std::uint64_t>(size);
}

// The item's copies with their artifacts' facts and mapped products: one
// row per copy and product it maps to (one with no product when it maps to
// none), by relative path, then product.
BdlResult<std::vector<WarehouseArtifactFact>> read_facts(sq::Database& db, const std::string& item_id) {
  // The left join keeps copies whose artifact maps to no product. Sorting by path puts all rows of
  // one copy next to each other, and the visitor below depends on that, since it compares a row
  // only with the last fact it made.
  auto st = prepare_bound(db,
                          "SELECT c.relative_path, a.artifact_sha256, a.inspection_state, a.size_bytes, "
                          "a.suggested_file_name, a.inspected_at, a.rejection_reason, c.role, m.product_id "
                          "FROM artifact_copies c JOIN local_artifacts a ON a.artifact_sha256 = c.artifact_sha256 "
                          "LEFT JOIN artifact_mappings m ON m.artifact_sha256 = c.artifact_sha256 "
                          "WHERE c.warehouse_item_id = ?1 ORDER BY c.relative_path, m.product_id",
                          {item_id});
  if (!st) return std::unexpected(st.error());
  std::vector<WarehouseArtifactFact> out;
  auto done = sq::visit_rows<>(*st, db_error, [&]() -> BdlResult<void> {
    auto path = st->get_text(0);
    if (!path) return std::unexpected(db_error(path.error()));
    auto product = st->get_optional_text(8);
    if (!product) return std::unexpected(db_error(product.error()));
    // A further product of the copy before (relative paths are unique
    // within an item): its facts came with the first.
    if (!out.empty() && out.back().relative_path == *path) {
      // For a copy mapped to booth:1 and booth:2, the first row makes the fact with booth:1 and
      // the second comes here and adds only booth:2.
      if (*product) {
        out.back().mapped_product_ids.push_back(std::move(**product));
        out.back().source_correlated = true;
      }
      return {};
    }
    auto sha = st->get_text(1);
    auto state = st->get_text(2);
    auto size = st->get_int64(3);
    auto name = st->get_optional_text(4);
    auto at = st->get_optional_text(5);
    auto reason = st->get_optional_text(6);
    auto role = st->get_text(7);
    // The checks are grouped by result type because one loop can hold pointers to one type only;
    // size has a third type and is checked alone.
    for (auto* r : {&sha, &state, &role}) {
      if (!*r) return std::unexpected(db_error(r->error()));
    }
    for (auto* r : {&name, &at, &reason}) {
      if (!*r) return std::unexpected(db_error(r->error()));
    }
    if (!size) return std::unexpected(db_error(size.error()));
    WarehouseArtifactFact f;
    // The three values that need checking are converted before anything is moved into the fact, so
    // a bad word or size ends the whole read with an error and the copy is not silently left out.
    auto s = parse_inspection_state(*state);
    if (!s) return std::unexpected(s.error());
    auto n = checked_size(*size);
    if (!n) return std::unexpected(n.error());
    auto ro = parse_artifact_role(*role);
    if (!ro) return std::unexpected(ro.error());
    f.relative_path = std::move(*path);
    f.artifact_sha256 = std::move(*sha);
    f.state = warehouse_state_of(*s);
    f.size_bytes = *n;
    f.suggested_file_name = std::move(*name);
    f.inspected_at = std::move(*at);
    f.rejection_reason = std::move(*reason);
    // True exactly when mapped_product_ids is not empty; the branch for further products keeps the
    // two in step.
    f.source_correlated = product->has_value();
    if (*product) f.mapped_product_ids.push_back(std::move(**product));
    f.role = *ro;
    out.push_back(std::move(f));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Ends with a space so that callers can append their own WHERE or ORDER BY.
constexpr std::string_view kItemColumns =
    "SELECT warehouse_item_id, display_name, folder_name, kind, artifact_mode, created_at FROM warehouse_items ";

}  // namespace

// These words are what the database holds, so parse_artifact_mode must accept each word written
// here. A new enumerator needs its own branch, or it would be stored under the second word.
std::string_view artifact_mode_word(ArtifactMode m) {
  return m == ArtifactMode::generate_vpm ? "generate_vpm" : "use_original_unitypackage";
}

// The match is exact, case included. A failure is reported as a corrupt value because the text
// comes from a stored row, not from a user.
BdlResult<ArtifactMode> parse_artifact_mode(std::string_view text) {
  if (text == "use_original_unitypackage") return ArtifactMode::use_original_unitypackage;
  if (text == "generate_vpm") return ArtifactMode::generate_vpm;
  return std::unexpected(corrupt_value("artifact mode", std::string(text)));
}

// Pairs with parse_artifact_role in the same way as the mode words: insert_copy_row writes this
// word and the listing functions parse it back.
std::string_view artifact_role_word(ArtifactRole r) {
  return r == ArtifactRole::generated_vpm ? "generated_vpm" : "original";
}

BdlResult<ArtifactRole> parse_artifact_role(std::string_view text) {
  if (text == "original") return ArtifactRole::original;
  if (text == "generated_vpm") return ArtifactRole::generated_vpm;
  return std::unexpected(corrupt_value("artifact copy role", std::string(text)));
}

// Being inspected is not enough to leave pending; only admitted and rejected do that. With no
// default branch, a compiler that checks switches over enumerations can point out a new state that
// is not handled here.
WarehouseArtifactState warehouse_state_of(ArtifactInspectionState s) {
  switch (s) {
    case ArtifactInspectionState::admitted:
      return WarehouseArtifactState::clean;
    case ArtifactInspectionState::rejected:
      return WarehouseArtifactState::quarantined;
    case ArtifactInspectionState::untrusted:
    case ArtifactInspectionState::inspected:
      break;
  }
  return WarehouseArtifactState::pending;
}

namespace {

// Four bytes become eight hex digits, the 8 in the reserve below. The batch in record_local_copies
// also cuts its buffer into pieces of this size.
constexpr std::size_t kIdRandomBytes = 4;
using IdSuffix = std::span<const std::uint8_t, kIdRandomBytes>;

// new_warehouse_id's id from the clock's reading now and `suffix`, the
// random bytes.
BdlResult<std::string> form_warehouse_id(const IdSource& ids, std::string_view prefix,
                                         IdSuffix suffix) {
  const auto since = ids.clock->now().time_since_epoch();
  // Must come before the cast to unsigned, which would turn a negative time into a huge one and
  // break the order of ids.
  if (since.count() < 0) {
    return std::unexpected(database_error({SQLITE_ERROR, "system clock is before 1970"}));
  }
  const auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(prefix.size() + 1 + 16 + 8);
  id.append(prefix).push_back('-');
  // Takes the highest four bits first, from shift 60 down to 0, which keeps leading zeros and
  // always gives 16 digits.
  for (int shift = 60; shift >= 0; shift -= 4) id.push_back(kHex[(nanos >> shift) & 0xf]);
  for (const std::uint8_t b : suffix) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0xf]);
  }
  return id;
}

}  // namespace

// Draws random bytes for one id; a batch draws them for all its ids at once and calls
// form_warehouse_id directly.
BdlResult<std::string> new_warehouse_id(const IdSource& ids, std::string_view prefix) {
  std::array<std::uint8_t, kIdRandomBytes> suffix{};
  ids.random->fill(suffix);
  return form_warehouse_id(ids, prefix, suffix);
}

// Both checks and the id come before the lock, so refused input never reaches the database. The
// one insert needs no explicit transaction.
BdlResult<WarehouseItem> create_warehouse_item(BdlStore& store, const IdSource& ids, std::string_view display_name,
                                               std::string_view kind, std::string_view created_at) {
  if (support::is_blank(display_name)) return std::unexpected(invalid_event("warehouse display name"));
  if (kind != "downloaded_material" && kind != "imported_material") {
    return std::unexpected(invalid_event("warehouse item kind"));
  }
  auto id = new_warehouse_id(ids, "whi");
  if (!id) return std::unexpected(id.error());
  auto conn = store.lock();
  // ?1 is bound twice, making the folder name the same as the id. The display name is therefore
  // free to repeat or to hold characters a folder name cannot. The mode column is left out and
  // stays NULL, which the returned item shows as no mode.
  auto r = execute(conn.get(),
                   "INSERT INTO warehouse_items (warehouse_item_id, display_name, folder_name, kind, created_at) "
                   "VALUES (?1, ?2, ?1, ?3, ?4)",
                   {*id, display_name, kind, created_at});
  if (!r) return std::unexpected(r.error());
  return WarehouseItem{*id, std::string(display_name), *id, std::string(kind), std::nullopt, std::string(created_at)};
}

namespace {

// The order by id is part of what this promises: list_warehouse_items matches copies to these rows
// in a single pass and would lose copies without it.
BdlResult<std::vector<ItemRow>> read_item_rows(sq::Database& db) {
  auto st = prepare_bound(db, std::string(kItemColumns) + "ORDER BY warehouse_item_id", {});
  if (!st) return std::unexpected(st.error());
  std::vector<ItemRow> rows;
  auto done = sq::visit_rows<>(*st, db_error, [&]() -> BdlResult<void> {
    auto item = read_item_row(*st);
    if (!item) return std::unexpected(item.error());
    rows.push_back(std::move(*item));
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return rows;
}

}  // namespace

// Gives the items without looking up their copies, so artifacts is not filled in;
// list_warehouse_items is the one that reads them. A single item with an unknown mode word fails
// the whole list.
BdlResult<std::vector<WarehouseEntryCard>> list_warehouse_entries(BdlStore& store, ArtifactMode fallback) {
  std::vector<ItemRow> rows;
  {
    // The lock is held for the query alone; the rows own their text, so the entries can be built
    // after it is released.
    auto conn = store.lock();
    auto read = read_item_rows(conn.get());
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
  }
  std::vector<WarehouseEntryCard> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto e = entry_from<WarehouseArtifactRef>(std::move(row), fallback);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// Runs two queries, one for items and one for all copies, and joins them in memory by walking both
// in id order.
BdlResult<std::vector<WarehouseEntryCard>> list_warehouse_items(BdlStore& store, ArtifactMode fallback) {
  // Held over both queries, so that no other user of this store can add or remove an item or copy
  // between them.
  auto conn = store.lock();
  auto& db = conn.get();
  auto read_rows = read_item_rows(db);
  if (!read_rows) return std::unexpected(read_rows.error());
  std::vector<ItemRow> rows = std::move(*read_rows);
  // Every item's copies in one statement rather than one per item, in item
  // order (as the items), each item's in relative path order.
  auto copies = prepare_bound(db,
                              "SELECT c.warehouse_item_id, c.relative_path, a.artifact_sha256, a.inspection_state, "
                              "a.size_bytes, c.role "
                              "FROM artifact_copies c JOIN local_artifacts a ON a.artifact_sha256 = c.artifact_sha256 "
                              "ORDER BY c.warehouse_item_id, c.relative_path",
                              {});
  if (!copies) return std::unexpected(copies.error());
  // refs[i] collects the copies of rows[i]; an item with no copies keeps an empty list.
  std::vector<std::vector<WarehouseArtifactRef>> refs(rows.size());
  std::size_t at = 0;
  auto read = sq::visit_rows<>(*copies, db_error, [&]() -> BdlResult<void> {
    auto item = copies->get_text(0);
    auto path = copies->get_text(1);
    auto sha = copies->get_text(2);
    auto state = copies->get_text(3);
    auto size = copies->get_int64(4);
    auto role = copies->get_text(5);
    for (auto* r : {&item, &path, &sha, &state, &role}) {
      if (!*r) return std::unexpected(db_error(r->error()));
    }
    if (!size) return std::unexpected(db_error(size.error()));
    auto s = parse_inspection_state(*state);
    if (!s) return std::unexpected(s.error());
    auto n = checked_size(*size);
    if (!n) return std::unexpected(n.error());
    auto ro = parse_artifact_role(*role);
    if (!ro) return std::unexpected(ro.error());
    while (at < rows.size() && rows[at].id < *item) ++at;
    // A copy whose item is not among the rows is passed over, also when the walk has already
    // reached the end.
    if (at < rows.size() && rows[at].id == *item) {
      refs[at].push_back({std::move(*path), std::move(*sha), warehouse_state_of(*s), *n, *ro});
    }
    return {};
  });
  if (!read) return std::unexpected(read.error());
  std::vector<WarehouseEntryCard> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The rows can be moved from only now, because the walk above still compared their ids.
    auto e = entry_from<WarehouseArtifactRef>(std::move(rows[i]), fallback);
    if (!e) return std::unexpected(e.error());
    e->artifacts = std::move(refs[i]);
    out.push_back(std::move(*e));
  }
  return out;
}

// An unknown id gives an empty value and not an error, unlike the functions that write to an item.
// The detail also carries the mapped products and inspection facts that the list leaves out.
BdlResult<std::optional<WarehouseEntryDetail>> get_warehouse_item(BdlStore& store, std::string_view warehouse_item_id,
                                                                  ArtifactMode fallback) {
  auto conn = store.lock();
  auto& db = conn.get();
  auto st = prepare_bound(db, std::string(kItemColumns) + "WHERE warehouse_item_id = ?1", {warehouse_item_id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::optional<WarehouseEntryDetail>{};
  auto item = read_item_row(*st);
  if (!item) return std::unexpected(item.error());
  // Has to come before entry_from, which takes the item over together with its id.
  auto facts = read_facts(db, item->id);
  if (!facts) return std::unexpected(facts.error());
  auto e = entry_from<WarehouseArtifactFact>(std::move(*item), fallback);
  if (!e) return std::unexpected(e.error());
  e->artifacts = std::move(*facts);
  return std::optional<WarehouseEntryDetail>(std::move(*e));
}

namespace {

// The SQL must have the single parameter ?1; one step is enough, since only the presence of a row
// matters and not how many there are.
BdlResult<bool> row_exists(sq::Database& db, std::string_view sql, std::string_view key) {
  auto st = prepare_bound(db, sql, {key});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  return *row;
}

// Asking first lets the caller get an error that names the missing item, where a failed insert
// could only report a broken constraint.
BdlResult<void> check_item_exists(sq::Database& db, std::string_view warehouse_item_id) {
  auto item = row_exists(db, "SELECT 1 FROM warehouse_items WHERE warehouse_item_id = ?1", warehouse_item_id);
  if (!item) return std::unexpected(item.error());
  if (!*item) return std::unexpected(BdlError{BdlError::UnknownWarehouseItem{std::string(warehouse_item_id)}});
  return {};
}

constexpr std::string_view kInsertCopy =
    "INSERT INTO artifact_copies (copy_id, artifact_sha256, warehouse_item_id, relative_path, "
    "stored_path, role, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The copy's row, its item and artifact known to exist, by `insert`
// (kInsertCopy prepared), its id `id`.
BdlResult<ArtifactCopy> insert_copy_row(sq::Database& db, sq::Statement& insert, std::string id,
                                        std::string_view warehouse_item_id, std::string_view artifact_sha256,
                                        std::string_view relative_path, std::string_view stored_path,
                                        ArtifactRole role, std::string_view created_at) {
  // The values follow the numbering in kInsertCopy, where the artifact is ?2 and the item ?3, the
  // reverse of this function's parameters.
  auto ins = execute_prepared(
      db, insert,
      {id, artifact_sha256, warehouse_item_id, relative_path, stored_path, artifact_role_word(role), created_at});
  if (!ins) {
    const auto& e = ins.error();
    // SQLite keeps the primary code in the low byte of an extended one: a broken UNIQUE rule is
    // 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT. As the item and artifact are known to exist,
    // what remains is a clash of the copy itself, such as a path already taken in the item, so the
    // error names item and path.
    if (e.is<BdlError::Database>() && (e.as<BdlError::Database>().error.code & 0xff) == SQLITE_CONSTRAINT) {
      return std::unexpected(corrupt_value("artifact copy", fmt::format("{}:{}", warehouse_item_id, relative_path)));
    }
    return std::unexpected(e);
  }
  return ArtifactCopy{std::move(id),
                      std::string(warehouse_item_id),
                      std::string(artifact_sha256),
                      std::string(relative_path),
                      std::string(stored_path),
                      role,
                      std::string(created_at)};
}

// add_artifact_copy's work on a locked connection inside the caller's
// transaction (paths already checked).
BdlResult<ArtifactCopy> insert_artifact_copy(sq::Database& db, const IdSource& ids, std::string_view warehouse_item_id,
                                             std::string_view artifact_sha256, std::string_view relative_path,
                                             std::string_view stored_path, ArtifactRole role,
                                             std::string_view created_at) {
  // Both lookups run in the transaction that does the insert, so what they find still holds when
  // the row is written.
  if (auto item = check_item_exists(db, warehouse_item_id); !item) return std::unexpected(item.error());
  auto artifact = row_exists(db, "SELECT 1 FROM local_artifacts WHERE artifact_sha256 = ?1", artifact_sha256);
  if (!artifact) return std::unexpected(artifact.error());
  if (!*artifact) return std::unexpected(BdlError{BdlError::UnknownArtifact{std::string(artifact_sha256)}});
  auto id = new_warehouse_id(ids, "cpy");
  if (!id) return std::unexpected(id.error());
  auto insert = prepare_checked(db, kInsertCopy, 7);
  if (!insert) return std::unexpected(insert.error());
  return insert_copy_row(db, *insert, std::move(*id), warehouse_item_id, artifact_sha256, relative_path, stored_path,
                         role, created_at);
}

// New content's row as register_local_artifact then set_artifact_verdict to
// inspected would leave it; content already known is left as it is.
constexpr std::string_view kInsertFreshArtifact =
    "INSERT INTO local_artifacts (artifact_sha256, size_bytes, suggested_file_name, download_id, "
    "inspection_state, inspected_at, first_seen_at) VALUES (?1, ?2, ?3, NULL, 'inspected', ?4, ?4) "
    "ON CONFLICT (artifact_sha256) DO NOTHING";

// Makes sure the artifact of `f` is known and, when it was untrusted, is
// inspected at `at`, as register_local_artifact then set_artifact_verdict
// would. New content (the common case of an intake) is one insert by
// `insert_fresh` (kInsertFreshArtifact prepared) of the row those two calls
// would leave.
BdlResult<void> record_local_artifact(sq::Database& db, sq::Statement& insert_fresh, const LocalCopyRecord& f,
                                      const std::string& at) {
  // Input that fails this test skips the short way and goes to register_local_artifact_in, which
  // is where the error for it is raised.
  if (f.size_bytes >= 0 && is_artifact_identity(f.artifact_sha256)) {
    auto fresh = execute_prepared(db, insert_fresh, {f.artifact_sha256, f.size_bytes, f.suggested_file_name, at});
    if (!fresh) return std::unexpected(fresh.error());
    // One changed row means the content was new and is finished. Zero means the conflict clause
    // kept an existing row, whose state must now be looked at.
    if (*fresh == 1) return {};
  }
  auto registered = register_local_artifact_in(db, {f.artifact_sha256, f.size_bytes, f.suggested_file_name, std::nullopt, at});
  if (!registered) return std::unexpected(registered.error());
  // Only untrusted content moves up to inspected. Content that was already admitted or rejected
  // keeps that verdict when the same bytes are recorded again.
  if (registered->artifact.inspection_state == ArtifactInspectionState::untrusted) {
    auto verdict = set_artifact_verdict_in(db, f.artifact_sha256, ArtifactInspectionState::inspected, at, std::nullopt);
    if (!verdict) return std::unexpected(verdict.error());
  }
  return {};
}

// The tables' CHECK constraints left out of the statements compiled while
// it lives (SQLite's ignore_check_constraints; each change of it makes the
// connection compile its statements again), put back when it ends. For a
// batch whose every value meets them as it is formed: local_artifacts'
// check of its state against a list of four words builds and drops a
// temporary table at each insert, about as much work as the rest of the
// insert. Putting the checks back fails only for want of memory; a
// connection left without them must not be used, so the program stops.
class ChecksLeftOut {
 public:
  static BdlResult<ChecksLeftOut> begin(sq::Database& db) {
    // The setting belongs to the connection and not to the transaction, so neither commit nor
    // rollback resets it; the object returned here has to.
    if (auto r = db.exec("PRAGMA ignore_check_constraints = ON"); !r) return std::unexpected(db_error(r.error()));
    return ChecksLeftOut(db);
  }
  // Returning the object inside a result moves it. Emptying the source leaves one owner, so the
  // destructor of the moved-from object does not put the checks back too early.
  ChecksLeftOut(ChecksLeftOut&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  ChecksLeftOut& operator=(ChecksLeftOut&&) = delete;
  ~ChecksLeftOut() {
    if (db_ != nullptr && !db_->exec("PRAGMA ignore_check_constraints = OFF")) {
      std::fprintf(stderr, "the store's checks could not be put back\n");
      std::abort();
    }
  }

 private:
  explicit ChecksLeftOut(sq::Database& db) : db_(&db) {}
  sq::Database* db_;
};

bool blank_copy_paths(std::string_view relative_path, std::string_view stored_path) {
  return support::is_blank(relative_path) || support::is_blank(stored_path);
}

}  // namespace

// Adds one copy of an artifact that must already be known, whereas record_local_copies registers
// the artifacts as it goes. An unknown item or artifact is an error and nothing is committed.
BdlResult<ArtifactCopy> add_artifact_copy(BdlStore& store, const IdSource& ids, std::string_view warehouse_item_id,
                                          std::string_view artifact_sha256, std::string_view relative_path,
                                          std::string_view stored_path, ArtifactRole role,
                                          std::string_view created_at) {
  if (blank_copy_paths(relative_path, stored_path)) return std::unexpected(invalid_event("artifact copy path"));
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  auto copy = insert_artifact_copy(db, ids, warehouse_item_id, artifact_sha256, relative_path, stored_path, role,
                                   created_at);
  if (!copy) return copy;
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return copy;
}

// Records a whole batch in one transaction: the copies come back in the order of the files, or an
// error comes back and nothing was committed.
BdlResult<std::vector<ArtifactCopy>> record_local_copies(BdlStore& store, const IdSource& ids,
                                                         std::string_view warehouse_item_id,
                                                         const std::vector<LocalCopyRecord>& files,
                                                         std::string_view at) {
  // All paths are looked at before the lock is taken, so one blank path refuses the batch before
  // any work is done.
  for (const auto& f : files) {
    if (blank_copy_paths(f.relative_path, f.stored_path)) return std::unexpected(invalid_event("artifact copy path"));
  }
  std::vector<ArtifactCopy> copies;
  copies.reserve(files.size());
  const std::string time(at);
  // The copies' random id suffixes, taken at once.
  std::vector<std::uint8_t> suffixes(files.size() * kIdRandomBytes);
  // With three files the buffer has 12 bytes, and the file at index 2 uses bytes 8 to 11. An empty
  // batch asks for no random bytes.
  if (!suffixes.empty()) ids.random->fill(suffixes);
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  // Comes before the item is looked for, so an empty batch succeeds with no copies even when the
  // item does not exist.
  if (files.empty()) {
    if (auto c = txn->commit(); !c) return std::unexpected(c.error());
    return copies;
  }
  // Every copy goes into the one item, so it is looked for once; each
  // artifact is known once record_local_artifact has run.
  if (auto item = check_item_exists(db, warehouse_item_id); !item) return std::unexpected(item.error());
  // What the batch writes meets the tables' checks as it is formed: sizes
  // are never negative (record_local_artifact and register_local_artifact_in
  // refuse one before they insert), states and roles are the words of
  // their enumerations.
  auto unchecked = ChecksLeftOut::begin(db);
  if (!unchecked) return std::unexpected(unchecked.error());
  auto insert_fresh = prepare_checked(db, kInsertFreshArtifact, 4);
  if (!insert_fresh) return std::unexpected(insert_fresh.error());
  auto insert_copy = prepare_checked(db, kInsertCopy, 7);
  if (!insert_copy) return std::unexpected(insert_copy.error());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    // Runs before the copy's insert because the copy refers to the artifact. Two files in the
    // batch with the same content are fine: the second finds the row the first one made.
    if (auto known = record_local_artifact(db, *insert_fresh, f, time); !known) return std::unexpected(known.error());
    // The clock is read again for each file, but two readings may be equal; the random suffix then
    // keeps the ids apart.
    auto id = form_warehouse_id(ids, "cpy", IdSuffix(suffixes.data() + i * kIdRandomBytes, kIdRandomBytes));
    if (!id) return std::unexpected(id.error());
    auto copy = insert_copy_row(db, *insert_copy, std::move(*id), warehouse_item_id, f.artifact_sha256,
                                f.relative_path, f.stored_path, ArtifactRole::original, at);
    if (!copy) return std::unexpected(copy.error());
    copies.push_back(std::move(*copy));
  }
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return copies;
}

// Removes the row only and does not touch the file at its stored path. An id that matches no copy
// gives false, not an error.
BdlResult<bool> delete_artifact_copy(BdlStore& store, std::string_view copy_id) {
  auto conn = store.lock();
  auto r = execute(conn.get(), "DELETE FROM artifact_copies WHERE copy_id = ?1", {copy_id});
  if (!r) return std::unexpected(r.error());
  return *r == 1;
}

// An item that does not exist gives an empty list, the same as one without copies; a caller that
// must tell them apart has to ask for the item.
BdlResult<std::vector<ArtifactCopy>> list_artifact_copies(BdlStore& store, std::string_view warehouse_item_id) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(),
                          "SELECT copy_id, warehouse_item_id, artifact_sha256, relative_path, stored_path, role, "
                          "created_at FROM artifact_copies WHERE warehouse_item_id = ?1 ORDER BY relative_path",
                          {warehouse_item_id});
  if (!st) return std::unexpected(st.error());
  std::vector<ArtifactCopy> out;
  using S = std::string;
  // The seven types stand for the seven selected columns in order, so a column added to the query
  // needs a type and a parameter here as well.
  auto done = sq::visit_rows<S, S, S, S, S, S, S>(
      *st, db_error,
      [&](S copy_id, S item_id, S sha, S relative_path, S stored_path, S role_word, S created_at) -> BdlResult<void> {
        auto role = parse_artifact_role(role_word);
        if (!role) return std::unexpected(role.error());
        out.push_back({std::move(copy_id), std::move(item_id), std::move(sha), std::move(relative_path),
                       std::move(stored_path), *role, std::move(created_at)});
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return out;
}

// Passing no mode writes NULL, which puts the item back on the fallback that the listing functions
// are given.
BdlResult<void> set_item_artifact_mode(BdlStore& store, std::string_view warehouse_item_id,
                                       std::optional<ArtifactMode> mode) {
  auto conn = store.lock();
  std::optional<std::string> word;
  if (mode) word = std::string(artifact_mode_word(*mode));
  auto r = execute(conn.get(), "UPDATE warehouse_items SET artifact_mode = ?1 WHERE warehouse_item_id = ?2",
                   {word, warehouse_item_id});
  if (!r) return std::unexpected(r.error());
  // SQLite counts the rows that matched, even if the value was the same before, so setting a mode
  // twice succeeds and zero means that the item does not exist.
  if (*r != 1) return std::unexpected(BdlError{BdlError::UnknownWarehouseItem{std::string(warehouse_item_id)}});
  return {};
}

// Gives an empty value when no default was ever set, leaving the choice to the caller; the
// functions that list items do not read this value themselves but take it as their fallback
// argument.
BdlResult<std::optional<ArtifactMode>> get_global_default_mode(BdlStore& store) {
  auto conn = store.lock();
  auto st = prepare_bound(conn.get(), "SELECT value FROM bdl_meta WHERE key = 'warehouse_global_default_mode'", {});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(db_error(row.error()));
  if (!*row) return std::optional<ArtifactMode>{};
  auto text = st->get_text(0);
  if (!text) return std::unexpected(db_error(text.error()));
  auto m = parse_artifact_mode(*text);
  if (!m) return std::unexpected(m.error());
  return std::optional<ArtifactMode>(*m);
}

// Inserts the row the first time and overwrites it later, so there is one default at most. The key
// must stay the same word as in get_global_default_mode. Items with a mode of their own are not
// changed.
BdlResult<ArtifactMode> set_global_default_mode(BdlStore& store, ArtifactMode mode) {
  auto conn = store.lock();
  auto r = execute(conn.get(),
                   "INSERT INTO bdl_meta (key, value) VALUES ('warehouse_global_default_mode', ?1) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   {artifact_mode_word(mode)});
  if (!r) return std::unexpected(r.error());
  return mode;
}

}  // namespace qor::bdl
