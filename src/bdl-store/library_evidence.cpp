#include "bdl-store/library_evidence.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_set>

#include "bdl-store/json_columns.h"
#include "support/codec/codec.h"
#include "support/sqlite/rows.h"
#include "support/utf8.h"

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
// The same columns for the copies whose content is that of a managed library
// file or of a member of a managed file's archive, found through the
// copies' digest index: the copies of other content are not read.
constexpr std::string_view kManagedContentSql = R"sql(
SELECT c.copy_id, c.warehouse_item_id, c.artifact_sha256, c.relative_path, c.stored_path, c.role, c.created_at,
  a.size_bytes, a.inspection_state
FROM artifact_copies c JOIN local_artifacts a ON a.artifact_sha256 = c.artifact_sha256
WHERE c.artifact_sha256 IN (
  SELECT m.artifact_sha256 FROM managed_library_files f JOIN artifact_copies m ON m.copy_id = f.copy_id
  UNION
  SELECT m.artifact_sha256 FROM managed_library_files f JOIN archive_members am ON am.parent_copy_id = f.copy_id
    JOIN artifact_copies m ON m.copy_id = am.copy_id)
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

// A text column as it stands in the statement's row (good until the next step), from one look at its value: it
// fails exactly where Statement::get_text would, with its error.
BdlResult<std::string_view> text_at(const sq::Statement& st, int col) {
  if (const auto c = st.column_cell(col); c.cls == sq::StorageClass::text && support::is_valid_utf8(c.text)) {
    return c.text;
  }
  auto checked = st.get_text(col);
  if (!checked) return std::unexpected(database_error(std::move(checked.error())));
  return std::unexpected(database_error({SQLITE_MISMATCH, "text column changed while read"}));
}

BdlResult<std::optional<std::string_view>> optional_text_at(const sq::Statement& st, int col) {
  if (st.column_is_null(col)) return std::optional<std::string_view>();
  auto text = text_at(st, col);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string_view>(*text);
}

// Fills `e` (new) from the statement's row.
BdlResult<void> evidence_row(const sq::Statement& st, LibraryCopyEvidence& e) {
  auto role_word = text_at(st, 5);
  if (!role_word) return std::unexpected(role_word.error());
  auto size = evidence_col(st.get_int64(7));
  if (!size) return std::unexpected(size.error());
  for (auto [i, field] :
       {std::pair{0, &e.copy_id}, std::pair{1, &e.warehouse_item_id}, std::pair{2, &e.artifact_sha256},
        std::pair{3, &e.relative_path}, std::pair{4, &e.stored_path}}) {
    auto t = text_at(st, i);
    if (!t) return std::unexpected(t.error());
    field->assign(*t);
  }
  if (*role_word == "original") {
    e.role = ArtifactRole::original;
  } else if (*role_word == "generated_vpm") {
    e.role = ArtifactRole::generated_vpm;
  } else {
    return std::unexpected(corrupt_value("copy_role", std::string(*role_word)));
  }
  auto created = text_at(st, 6);
  if (!created) return std::unexpected(created.error());
  e.created_at.assign(*created);
  if (*size < 0) return std::unexpected(corrupt_value("size_bytes", std::to_string(*size)));
  e.size_bytes = static_cast<std::uint64_t>(*size);
  auto state_word = text_at(st, 8);
  if (!state_word) return std::unexpected(state_word.error());
  auto state = parse_inspection_state(*state_word);
  if (!state) return std::unexpected(state.error());
  e.artifact_state = warehouse_state_of(*state);
  return {};
}

// A run of bytes in a Texts buffer.
struct Span {
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Texts kept back to back in one buffer; a text is found by its Span, which
// stays good as the buffer grows.
struct Texts {
  std::string bytes;
  Span add(std::string_view text) {
    Span s{bytes.size(), text.size()};
    bytes.append(text);
    return s;
  }
  std::string_view view(Span s) const { return std::string_view(bytes).substr(s.offset, s.size); }
};

// Distinct keys numbered in the order they were first added, found by hash
// (open addressing): no allocation per key.
class KeyIndex {
 public:
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();

  // The key's number, and whether it is new.
  std::pair<std::size_t, bool> add(std::string_view key) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) {
        keys_.push_back({texts_.add(key), hash});
        slots_[i] = static_cast<std::uint32_t>(keys_.size());
        return {keys_.size() - 1, true};
      }
      const Key& k = keys_[slots_[i] - 1];
      if (k.hash == hash && texts_.view(k.text) == key) return {slots_[i] - 1, false};
    }
  }
  // The key's number, or NONE.
  std::size_t find(std::string_view key) const {
    if (keys_.empty()) return NONE;
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0) return NONE;
      const Key& k = keys_[slots_[i] - 1];
      if (k.hash == hash && texts_.view(k.text) == key) return slots_[i] - 1;
    }
  }
  bool contains(std::string_view key) const { return find(key) != NONE; }

 private:
  struct Key {
    Span text;
    std::size_t hash = 0;
  };
  void grow() {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(16, slots_.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t n = 0; n < keys_.size(); ++n) {
      std::size_t i = keys_[n].hash & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = static_cast<std::uint32_t>(n + 1);
    }
    slots_ = std::move(slots);
  }
  Texts texts_;
  std::vector<Key> keys_;
  std::vector<std::uint32_t> slots_;  // key number + 1; 0 when free
};

struct MemberFacts {
  std::optional<std::int64_t> parent_downloadable;
  bool current = false;
};

struct ExpansionFacts {
  Span parent_sha256;
  std::optional<Span> state;
};

// What the other tables add to the copies, by copy id (mappings by artifact).
struct CopyFacts {
  KeyIndex mapped;                                   // artifact
  std::vector<std::pair<std::size_t, Span>> mapped_products;  // (artifact number, product id) by artifact number
  std::vector<std::pair<std::size_t, std::size_t>> mapped_runs;  // an artifact's products: first, count
  KeyIndex managed;
  std::vector<std::int64_t> managed_ids;
  KeyIndex superseded;
  KeyIndex members;
  std::vector<MemberFacts> member_facts;
  KeyIndex expansions;
  std::vector<ExpansionFacts> expansion_facts;
  Texts texts;  // product ids and expansion words
};

// Sets the facts of `key` in a side table read into `index` and `facts`
// (one entry per key number); of a key's rows, the last one read counts.
template <class Facts>
void keep_last(KeyIndex& index, std::vector<Facts>& facts, std::string_view key, Facts value) {
  auto [n, added] = index.add(key);
  if (added) {
    facts.push_back(std::move(value));
  } else {
    facts[n] = std::move(value);
  }
}

// Steps `st` to its end, passing each row to `on_row` (which may fail).
template <class OnRow>
BdlResult<void> each_row(sq::Statement& st, OnRow&& on_row) {
  while (true) {
    auto row = st.step();
    if (!row) return std::unexpected(database_error(std::move(row.error())));
    if (!*row) return {};
    if (auto done = on_row(); !done) return std::unexpected(done.error());
  }
}

BdlResult<CopyFacts> read_copy_facts(sq::Database& db) {
  CopyFacts f;
  {
    auto st = prepare_bound(db, kMappingsSql, {});
    if (!st) return std::unexpected(st.error());
    auto done = each_row(*st, [&]() -> BdlResult<void> {
      auto sha = text_at(*st, 0);
      if (!sha) return std::unexpected(sha.error());
      auto id = text_at(*st, 1);
      if (!id) return std::unexpected(id.error());
      f.mapped_products.emplace_back(f.mapped.add(*sha).first, f.texts.add(*id));
      return {};
    });
    if (!done) return std::unexpected(done.error());
    // Rows come grouped by artifact; the order within a group is kept.
    std::ranges::stable_sort(f.mapped_products, {}, &std::pair<std::size_t, Span>::first);
    for (std::size_t i = 0; i < f.mapped_products.size(); ++i) {
      const std::size_t artifact = f.mapped_products[i].first;
      if (artifact >= f.mapped_runs.size()) f.mapped_runs.resize(artifact + 1, {i, 0});
      ++f.mapped_runs[artifact].second;
    }
  }
  {
    auto st = prepare_bound(db, kManagedSql, {});
    if (!st) return std::unexpected(st.error());
    auto done = each_row(*st, [&]() -> BdlResult<void> {
      auto copy = text_at(*st, 0);
      if (!copy) return std::unexpected(copy.error());
      auto id = evidence_col(st->get_int64(1));
      if (!id) return std::unexpected(id.error());
      if (f.managed.add(*copy).second) f.managed_ids.push_back(*id);
      return {};
    });
    if (!done) return std::unexpected(done.error());
  }
  {
    auto st = prepare_bound(db, kSupersededSql, {});
    if (!st) return std::unexpected(st.error());
    auto done = each_row(*st, [&]() -> BdlResult<void> {
      auto copy = text_at(*st, 0);
      if (!copy) return std::unexpected(copy.error());
      f.superseded.add(*copy);
      return {};
    });
    if (!done) return std::unexpected(done.error());
  }
  {
    auto st = prepare_bound(db, kMembersSql, {});
    if (!st) return std::unexpected(st.error());
    auto done = each_row(*st, [&]() -> BdlResult<void> {
      auto copy = text_at(*st, 0);
      if (!copy) return std::unexpected(copy.error());
      auto parent = evidence_col(st->get_optional_int64(1));
      if (!parent) return std::unexpected(parent.error());
      auto current = evidence_col(st->get_optional_int64(2));
      if (!current) return std::unexpected(current.error());
      const MemberFacts facts{*parent, current->value_or(0) != 0};
      keep_last(f.members, f.member_facts, *copy, facts);
      return {};
    });
    if (!done) return std::unexpected(done.error());
  }
  {
    auto st = prepare_bound(db, kExpansionsSql, {});
    if (!st) return std::unexpected(st.error());
    auto done = each_row(*st, [&]() -> BdlResult<void> {
      auto copy = text_at(*st, 0);
      if (!copy) return std::unexpected(copy.error());
      auto sha = text_at(*st, 1);
      if (!sha) return std::unexpected(sha.error());
      auto state = optional_text_at(*st, 2);
      if (!state) return std::unexpected(state.error());
      ExpansionFacts facts{f.texts.add(*sha), std::nullopt};
      if (*state) facts.state = f.texts.add(**state);
      keep_last(f.expansions, f.expansion_facts, *copy, facts);
      return {};
    });
    if (!done) return std::unexpected(done.error());
  }
  return f;
}

void add_copy_facts(const CopyFacts& f, LibraryCopyEvidence& e) {
  if (auto n = f.mapped.find(e.artifact_sha256); n != KeyIndex::NONE) {
    const auto [first, count] = f.mapped_runs[n];
    e.product_ids.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) {
      e.product_ids.emplace_back(f.texts.view(f.mapped_products[i].second));
    }
  }
  if (auto n = f.managed.find(e.copy_id); n != KeyIndex::NONE) e.managed_downloadable_id = f.managed_ids[n];
  e.superseded = f.superseded.contains(e.copy_id);
  if (auto n = f.members.find(e.copy_id); n != KeyIndex::NONE) {
    e.archive_parent_downloadable_id = f.member_facts[n].parent_downloadable;
    e.member_of_current_parent = f.member_facts[n].current;
  }
  if (auto n = f.expansions.find(e.copy_id); n != KeyIndex::NONE) {
    const auto& x = f.expansion_facts[n];
    if (f.texts.view(x.parent_sha256) == e.artifact_sha256 && x.state) {
      e.expansion_state = std::string(f.texts.view(*x.state));
    }
  }
}

// Puts the copies in creation order.
void sort_by_creation(std::vector<LibraryCopyEvidence>& out) {
  // Copies are mostly written in creation order: often there is nothing to sort.
  const auto by_creation = [](const LibraryCopyEvidence& a, const LibraryCopyEvidence& b) {
    return std::tie(a.created_at, a.copy_id) < std::tie(b.created_at, b.copy_id);
  };
  if (!std::is_sorted(out.begin(), out.end(), by_creation)) std::sort(out.begin(), out.end(), by_creation);
}

// Puts the copies in creation order and gives generated copies their items'
// products.
std::vector<LibraryCopyEvidence> finish_evidence(std::vector<LibraryCopyEvidence> out) {
  sort_by_creation(out);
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
  auto st = prepare_bound(db, kEvidenceSql, {});
  if (!st) return std::unexpected(st.error());
  auto read = each_row(*st, [&]() -> BdlResult<void> {
    // Filled where it stays: a row is not moved on its way in.
    LibraryCopyEvidence& e = out.emplace_back();
    if (auto row = evidence_row(*st, e); !row) return std::unexpected(row.error());
    add_copy_facts(*facts, e);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return finish_evidence(std::move(out));
}

BdlResult<std::vector<LibraryCopyEvidence>> list_originals_sharing_managed_content(BdlStore& store) {
  auto conn = store.lock();
  auto& db = conn.get();
  std::vector<LibraryCopyEvidence> out;
  auto st = prepare_bound(db, kManagedContentSql, {});
  if (!st) return std::unexpected(st.error());
  auto read = each_row(*st, [&]() -> BdlResult<void> {
    LibraryCopyEvidence& e = out.emplace_back();
    if (auto row = evidence_row(*st, e); !row) return std::unexpected(row.error());
    // A generated copy's products would need its item's other copies; it is
    // read (a bad row fails as in the whole listing) but not kept.
    if (e.role != ArtifactRole::original) out.pop_back();
    return {};
  });
  if (!read) return std::unexpected(read.error());
  // Mostly nothing qualifies: the other tables are then not read.
  if (out.empty()) return out;
  auto facts = read_copy_facts(db);
  if (!facts) return std::unexpected(facts.error());
  for (auto& e : out) add_copy_facts(*facts, e);
  sort_by_creation(out);
  return out;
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
