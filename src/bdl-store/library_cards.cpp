/*
 * Carries out the two removal commands and lists the ids they have hidden. Both commands follow
 * one path: check the request without the store, encode it as a fingerprint, take the store's
 * lock, open a write transaction, look the command id up in the journal, check the targets, insert
 * the rows, journal the result and commit. The journal lookup has to come before the target
 * checks, so that a repeated command gets its first answer even if the targets have changed since.
 * An error return before the commit leaves the tables as they were. The listings read the removal
 * tables under the same lock.
 */
#include "bdl-store/library_cards.h"

#include <set>
#include <utility>

#include "bdl-store/json_documents.h"
#include "bdl-store/products.h"
#include "support/codec/codec.h"
#include "support/sqlite/rows.h"

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

// Shared by both commands and inclusive: 200 targets pass, 201 are refused.
constexpr std::size_t kMaxTargets = 200;

// Collects the first column of a query without parameters. No rows give an empty set, and repeated
// values collapse into one.
BdlResult<std::unordered_set<std::string>> text_set(sq::Database& db, std::string_view sql) {
  auto st = prepare_bound(db, sql, {});
  if (!st) return std::unexpected(st.error());
  std::unordered_set<std::string> out;
  auto done = sq::visit_rows<std::string>(*st, database_error, [&](std::string t) { out.insert(std::move(t)); });
  if (!done) return std::unexpected(done.error());
  return out;
}

// The stored fingerprint and result of a command id, if journalled.
BdlResult<std::optional<std::pair<std::string, std::string>>> journalled(sq::Database& db, std::string_view sql,
                                                                         std::string_view command_id) {
  auto st = prepare_bound(db, sql, {command_id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  // A missing row is a success holding an empty optional, which lets callers tell a new command
  // from a failed lookup.
  if (!*row) return std::optional<std::pair<std::string, std::string>>{};
  auto fp = st->get_text(0);
  auto result = st->get_text(1);
  if (!fp) return std::unexpected(database_error(fp.error()));
  if (!result) return std::unexpected(database_error(result.error()));
  return std::optional<std::pair<std::string, std::string>>(std::pair{std::move(*fp), std::move(*result)});
}

// A stored result read back: the same record or the JSON failure.
template <class T>
BdlResult<T> replay(const std::pair<std::string, std::string>& row, const std::string& fingerprint) {
  // The comparison is on the exact text, so the same targets in another order count as a different
  // request.
  if (row.first != fingerprint) return std::unexpected(invalid_event(kRecordConflict));
  // How tolerant a replay is depends on T: RemovedLocalEntries skips members it does not know,
  // while RemoveLibraryCards refuses them, and a stored result with such a member then becomes the
  // JSON error.
  auto decoded = codec::decode_text<T>(row.second);
  if (!decoded) return std::unexpected(json_error(decoded.error().message));
  return std::move(*decoded);
}

// Expects a query that yields one integer, as SELECT EXISTS does with 0 or 1. A query without a
// row also counts as false.
BdlResult<bool> exists(sq::Database& db, std::string_view sql, std::string_view key) {
  auto st = prepare_bound(db, sql, {key});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  if (!*row) return false;
  auto v = st->get_int64(0);
  if (!v) return std::unexpected(database_error(v.error()));
  return *v != 0;
}

}  // namespace

bool is_library_identifier(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // The ranges are spelled out, so the locale plays no part and bytes outside ASCII fail. The
  // length above is in bytes as well.
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

BdlResult<RemoveLibraryCards> remove_library_cards(BdlStore& store, const RemoveLibraryCards& command,
                                                   std::string_view command_id, std::string_view removed_at) {
  const auto invalid = std::unexpected(invalid_event(kInvalidParams));
  if (command.schema_version != "0.2" || !is_library_identifier(command_id)) return invalid;
  if (command.targets.empty() || command.targets.size() > kMaxTargets) return invalid;
  // Kind and id together form the key: the same id may appear once as an entry and once as a
  // product, but the same pair twice is refused.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& t : command.targets) {
    if (!seen.insert({t.kind, t.id}).second) return invalid;
  }
  for (const auto& t : command.targets) {
    if (!is_library_identifier(t.id)) return invalid;
    // A product id has to meet both the general identifier rule and the narrower product rule;
    // "booth:12a" passes the first and fails the second.
    if (t.kind == "product") {
      if (!is_library_product_id(t.id)) return invalid;
    } else if (t.kind != "entry") {
      return invalid;
    }
  }
  // Taken before the lock, since it depends on the request alone. It covers the schema version and
  // the targets in their order, but not removed_at, so a retry at a later time still matches.
  const std::string fingerprint = codec::encode_text(command);

  // Declared before the transaction, so on each return the transaction is destroyed first, while
  // the connection is still held.
  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  auto prior = journalled(db, "SELECT fingerprint,result_json FROM removed_library_card_commands WHERE command_id=?1",
                          command_id);
  if (!prior) return std::unexpected(prior.error());
  // Returns without a commit, as nothing has been written at this point.
  if (*prior) return replay<RemoveLibraryCards>(**prior, fingerprint);
  // All targets are checked before the first insert, and the first missing one in request order
  // decides the refusal.
  for (const auto& t : command.targets) {
    // The validation above leaves just two kinds, so anything other than "entry" is a product
    // here.
    auto found = t.kind == "entry"
                     ? exists(db, "SELECT EXISTS(SELECT 1 FROM warehouse_items WHERE warehouse_item_id=?1)", t.id)
                     : exists(db, "SELECT EXISTS(SELECT 1 FROM products WHERE product_id=?1)", t.id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(invalid_event(kCardNotFound));
  }
  for (const auto& t : command.targets) {
    // A card that is already hidden is not an error: its row keeps the earlier removed_at, and the
    // new command is still journalled below.
    auto r = execute(db,
                     "INSERT INTO removed_library_cards(kind,target_id,removed_at) VALUES (?1,?2,?3) "
                     "ON CONFLICT(kind,target_id) DO NOTHING",
                     {t.kind, t.id, removed_at});
    if (!r) return std::unexpected(r.error());
  }
  // The fingerprint is bound twice because this command's result is the command itself, so one
  // text serves as both columns.
  auto r =
      execute(db, "INSERT INTO removed_library_card_commands(command_id,fingerprint,result_json) VALUES (?1,?2,?3)",
              {command_id, fingerprint, fingerprint});
  if (!r) return std::unexpected(r.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return command;
}

BdlResult<std::unordered_set<std::string>> list_removed_product_cards(BdlStore& store) {
  auto conn = store.lock();
  // The table holds both kinds of card, and the filter keeps entry ids out of the product set.
  return text_set(conn.get(), "SELECT target_id FROM removed_library_cards WHERE kind='product'");
}

BdlResult<RemovedLocalEntries> remove_local_entries(BdlStore& store, const RemoveLocalEntries& command,
                                                    std::string_view command_id, std::string_view removed_at) {
  const auto invalid = std::unexpected(invalid_event(kInvalidParams));
  // The command id only has to be non-empty here; the identifier rule applied to card commands is
  // not used for it.
  if (command.schema_version != "0.1" || command_id.empty() || command.entry_ids.empty() ||
      command.entry_ids.size() > kMaxTargets) {
    return invalid;
  }
  // Holds views into the command's own strings, which outlive this set.
  std::set<std::string_view> seen;
  for (const auto& id : command.entry_ids) {
    if (!seen.insert(id).second) return invalid;
  }
  for (const auto& id : command.entry_ids) {
    if (!is_library_identifier(id)) return invalid;
  }
  const std::string fingerprint = codec::encode_text(command);

  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  auto prior = journalled(db, "SELECT fingerprint,result_json FROM removed_local_entry_commands WHERE command_id=?1",
                          command_id);
  if (!prior) return std::unexpected(prior.error());
  if (*prior) return replay<RemovedLocalEntries>(**prior, fingerprint);
  for (const auto& id : command.entry_ids) {
    // Fetching the kind answers two questions with one query: no row means the item is unknown,
    // and another kind means it was not imported.
    auto st = prepare_bound(db, "SELECT kind FROM warehouse_items WHERE warehouse_item_id=?1", {id});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(database_error(row.error()));
    if (!*row) return std::unexpected(BdlError{BdlError::UnknownWarehouseItem{id}});
    auto kind = st->get_text(0);
    if (!kind) return std::unexpected(database_error(kind.error()));
    if (*kind != "imported_material") return std::unexpected(invalid_event(kEntryNotLocal));
  }
  for (const auto& id : command.entry_ids) {
    auto r = execute(db,
                     "INSERT INTO removed_local_entries(warehouse_item_id,removed_at) VALUES (?1,?2) "
                     "ON CONFLICT(warehouse_item_id) DO NOTHING",
                     {id, removed_at});
    if (!r) return std::unexpected(r.error());
  }
  // The ids are returned in request order, including those that were already marked removed.
  RemovedLocalEntries result{"0.1", command.entry_ids};
  auto r = execute(db, "INSERT INTO removed_local_entry_commands(command_id,fingerprint,result_json) VALUES (?1,?2,?3)",
                   {command_id, fingerprint, codec::encode_text(result)});
  if (!r) return std::unexpected(r.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return result;
}

BdlResult<std::unordered_set<std::string>> list_removed_entry_ids(BdlStore& store) {
  auto conn = store.lock();
  // UNION drops duplicates, so an entry removed both ways is listed once.
  return text_set(conn.get(),
                  "SELECT warehouse_item_id FROM removed_local_entries UNION "
                  "SELECT target_id FROM removed_library_cards WHERE kind='entry'");
}

}  // namespace qor::bdl
