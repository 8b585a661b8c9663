/*
 * Reads and edits the metadata of imported library entries, which is split over two tables: the
 * display name sits in warehouse_items, the revision, product and thumbnail in
 * library_entry_metadata. The readers and the update all go through load_entry_metadata, which
 * takes an already locked connection so that the update can call it before and after its writes
 * inside one transaction. An update validates the request, looks for the command id in the
 * journal, compares revisions, writes both tables and journals the result.
 */
#include "bdl-store/entry_metadata.h"

#include "bdl-store/library_cards.h"
#include "bdl-store/json_documents.h"
#include "bdl-store/products.h"
#include "support/codec/codec.h"
#include "support/sqlite/rows.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::bdl {

namespace sq = support::sqlite;

namespace {

// The update stores expected_revision + 1, so the largest revision it writes is 9007199254740991,
// which fits a signed 64-bit column and is still exact as a double.
constexpr std::uint64_t kMaxExpectedRevision = 9007199254740990ull;
constexpr std::size_t kMaxDisplayName = 500;

// The 80 is 16 prefix characters plus 64 digits. Testing the size first also keeps the later
// substr inside the text.
bool is_thumbnail_ref(std::string_view ref) {
  constexpr std::string_view prefix = "qor-img://local/";
  if (ref.size() != 80 || ref.substr(0, prefix.size()) != prefix) return false;
  for (char c : ref.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Steps by decoded code point, not by byte: U+3042 is E3 81 82 in UTF-8, and a byte test would
// take the 81 for a control character.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = support::decode_utf8_at(text, i);
    if (d.code_point < 0x20 || (d.code_point >= 0x7f && d.code_point <= 0x9f)) return true;
    i += d.length;
  }
  return false;
}

bool valid_update(const LibraryEntryMetadataUpdate& u, std::string_view command_id) {
  if (u.schema_version != "0.1" || command_id.empty()) return false;
  if (!is_library_identifier(u.entry_id)) return false;
  if (support::is_blank(u.display_name)) return false;
  // Comes before the count and the control scan, which both work on code points.
  if (!support::is_valid_utf8(u.display_name)) return false;
  if (support::count_scalar_values(u.display_name) > kMaxDisplayName) return false;
  if (has_control_character(u.display_name)) return false;
  if (u.expected_revision > kMaxExpectedRevision) return false;
  if (u.product_id && !is_library_product_id(*u.product_id)) return false;
  if (u.thumbnail_ref && !is_thumbnail_ref(*u.thumbnail_ref)) return false;
  return true;
}

}  // namespace

BdlResult<LibraryEntryMetadata> load_entry_metadata(sq::Database& db, std::string_view entry_id) {
  if (!is_library_identifier(entry_id)) return std::unexpected(invalid_event(kInvalidParams));
  // The left join keeps an entry that has no metadata row yet: it reads as revision 0 with no
  // product and no thumbnail.
  auto st = prepare_bound(db,
                          "SELECT w.kind,w.display_name,COALESCE(m.revision,0),m.product_id,m.thumbnail_ref "
                          "FROM warehouse_items w LEFT JOIN library_entry_metadata m "
                          "ON m.warehouse_item_id=w.warehouse_item_id WHERE w.warehouse_item_id=?1",
                          {entry_id});
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(database_error(row.error()));
  if (!*row) return std::unexpected(BdlError{BdlError::UnknownWarehouseItem{std::string(entry_id)}});
  auto kind = st->get_text(0);
  auto name = st->get_text(1);
  auto revision = st->get_int64(2);
  auto product = st->get_optional_text(3);
  auto thumb = st->get_optional_text(4);
  if (!kind) return std::unexpected(database_error(kind.error()));
  // Tested before the other columns' results, so an entry of another kind gets entry_not_local
  // even if its remaining values cannot be read.
  if (*kind != "imported_material") return std::unexpected(invalid_event(kEntryNotLocal));
  if (!name) return std::unexpected(database_error(name.error()));
  if (!revision) return std::unexpected(database_error(revision.error()));
  if (!product) return std::unexpected(database_error(product.error()));
  if (!thumb) return std::unexpected(database_error(thumb.error()));
  // Refused before the cast below, which would turn -1 into 18446744073709551615.
  if (*revision < 0) {
    return std::unexpected(
        database_error({SQLITE_MISMATCH, "negative entry metadata revision " + std::to_string(*revision)}));
  }
  return LibraryEntryMetadata{"0.1",
                              std::string(entry_id),
                              static_cast<std::uint64_t>(*revision),
                              std::move(*name),
                              std::move(*product),
                              std::move(*thumb)};
}

BdlResult<LibraryEntryMetadata> get_library_entry_metadata(BdlStore& store, std::string_view entry_id) {
  auto conn = store.lock();
  return load_entry_metadata(conn.get(), entry_id);
}

BdlResult<std::vector<LibraryEntryMetadata>> list_edited_entry_metadata(BdlStore& store) {
  auto conn = store.lock();
  auto& db = conn.get();
  auto st = prepare_bound(db, "SELECT warehouse_item_id FROM library_entry_metadata", {});
  if (!st) return std::unexpected(st.error());
  // The ids are gathered first, then each entry is loaded by its own query under the same lock.
  // One entry that fails to load fails the whole list.
  auto ids = sq::collect_rows<std::string>(*st, database_error);
  if (!ids) return std::unexpected(ids.error());
  std::vector<LibraryEntryMetadata> out;
  for (const auto& id : *ids) {
    auto m = load_entry_metadata(db, id);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

BdlResult<LibraryEntryMetadata> update_entry_metadata(BdlStore& store, const LibraryEntryMetadataUpdate& u,
                                                      std::string_view command_id, std::string_view updated_at) {
  if (!valid_update(u, command_id)) return std::unexpected(invalid_event(kInvalidParams));
  // Covers the whole request, expected revision included, but neither the command id nor
  // updated_at, so a retry with a later time still matches.
  const std::string fingerprint = codec::encode_text(u);

  auto conn = store.lock();
  auto& db = conn.get();
  auto txn = WriteTransaction::begin(db);
  if (!txn) return std::unexpected(txn.error());
  {
    // Looked up before the revision check: a retry of an edit made at revision 0 finds revision 1
    // in the table and would otherwise be refused as a conflict.
    auto st = prepare_bound(
        db, "SELECT fingerprint,result_json FROM library_entry_metadata_commands WHERE command_id=?1", {command_id});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(database_error(row.error()));
    if (*row) {
      auto fp = st->get_text(0);
      auto result = st->get_text(1);
      if (!fp) return std::unexpected(database_error(fp.error()));
      if (!result) return std::unexpected(database_error(result.error()));
      if (*fp != fingerprint) return std::unexpected(invalid_event(kMetadataConflict));
      auto decoded = codec::decode_text<LibraryEntryMetadata>(*result);
      if (!decoded) return std::unexpected(json_error(decoded.error().message));
      return std::move(*decoded);
    }
  }
  auto current = load_entry_metadata(db, u.entry_id);
  if (!current) return std::unexpected(current.error());
  if (current->revision != u.expected_revision) return std::unexpected(invalid_event(kMetadataConflict));
  if (u.product_id) {
    // EXISTS yields one row in either case, so the answer is the 0 or 1 in it, not whether a row
    // came.
    auto st = prepare_bound(db, "SELECT EXISTS(SELECT 1 FROM products WHERE product_id=?1)", {*u.product_id});
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(database_error(row.error()));
    auto found = st->get_int64(0);
    if (!found) return std::unexpected(database_error(found.error()));
    if (*found == 0) return std::unexpected(BdlError{BdlError::UnknownProduct{*u.product_id}});
  }
  auto r = execute(db, "UPDATE warehouse_items SET display_name=?1 WHERE warehouse_item_id=?2",
                   {u.display_name, u.entry_id});
  if (!r) return std::unexpected(r.error());
  // The first edit inserts revision 1; a later one overwrites the row, nulls included.
  r = execute(
      db,
      "INSERT INTO library_entry_metadata(warehouse_item_id,revision,product_id,thumbnail_ref,updated_at) "
      "VALUES (?1,?2,?3,?4,?5) ON CONFLICT(warehouse_item_id) DO UPDATE SET revision=excluded.revision,"
      "product_id=excluded.product_id,thumbnail_ref=excluded.thumbnail_ref,updated_at=excluded.updated_at",
      {u.entry_id, static_cast<std::int64_t>(u.expected_revision + 1), u.product_id, u.thumbnail_ref, updated_at});
  if (!r) return std::unexpected(r.error());
  // Read back inside the transaction, so the caller and the journal both get the values as stored.
  auto after = load_entry_metadata(db, u.entry_id);
  if (!after) return std::unexpected(after.error());
  // Committed together with the edit, so a journalled command id means that its edit was applied.
  r = execute(db, "INSERT INTO library_entry_metadata_commands(command_id,fingerprint,result_json) VALUES (?1,?2,?3)",
              {command_id, fingerprint, codec::encode_text(*after)});
  if (!r) return std::unexpected(r.error());
  if (auto c = txn->commit(); !c) return std::unexpected(c.error());
  return std::move(*after);
}

}  // namespace qor::bdl
