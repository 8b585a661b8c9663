/*
 * Turns selections, stored-copy evidence, planned files and task events supplied by the caller
 * into JSON status objects, id sets and de-duplicated lists. JSON members are read through `at`,
 * which gives null for an absent one, so a missing member ends as "no match" or a null field
 * instead of an error. No function keeps state between calls: what must carry over, such as the
 * keys already met or the next start index, goes in and out through the arguments.
 */
#include "acquisition/library_view/maintenance_helpers.h"

#include <algorithm>

#include "acquisition/library_view/copy_state.h"
#include "support/codec/codec.h"

namespace qor::acquisition {

namespace {

using support::json::Value;

constexpr std::string_view REMOVE_FILES = "library.removeFiles";

const Value& at(const Value& v, std::string_view key) { return codec::member_or_null(v, key); }

// -1, 0 or 1 as `a` sorts before, with or after `b`.
int compare_texts(const Value& a, const Value& b) {
  const bool a_text = a.is_string(), b_text = b.is_string();
  if (a_text && b_text) {
    const int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (b_text) return -1;
  if (a_text) return 1;
  return 0;
}

}  // namespace

bool selection_matches_evidence(const Value& selection, const bdl::LibraryCopyEvidence& row) {
  const Value& identity = at(selection, "identity");
  if (!identity.is_string()) return false;
  const std::string& id = identity.get_ref<const std::string&>();
  const Value& source = at(selection, "source");
  // A cloud selection is decided here by product alone, so a warehouseItemId it may hold has no
  // effect.
  if (source.is_string() && source.get_ref<const std::string&>() == "cloud") {
    return std::ranges::find(row.product_ids, id) != row.product_ids.end();
  }
  if (id != row.artifact_sha256) return false;
  const Value& item = at(selection, "warehouseItemId");
  // Without an item text, every row with the digest matches, so one selection can count copies
  // under several items.
  return !item.is_string() || item.get_ref<const std::string&>() == row.warehouse_item_id;
}

std::vector<Value> selection_library_states(const Value& selections,
                                            const std::vector<bdl::LibraryCopyEvidence>& rows,
                                            const support::RootName& warehouse_root, std::uint64_t first_index) {
  std::vector<Value> out;
  if (!selections.is_array()) return out;
  std::uint64_t index = first_index;
  for (const auto& selection : selections) {
    std::uint64_t stored = 0, present = 0;
    for (const auto& row : rows) {
      // Filtering first means that only the files of matching rows are looked at.
      if (!selection_matches_evidence(selection, row)) continue;
      ++stored;
      if (observe_stored_copy_state(warehouse_root, row) == COPY_PRESENT) ++present;
    }
    Value v = Value::object();
    // The index advances for selections without a match too, so it stays first_index plus the
    // position in the array.
    v["index"] = index++;
    v["storedCopies"] = stored;
    v["presentCopies"] = present;
    // One present copy is enough: 2 stored with 1 present gives "present", 1 stored with 0 present
    // "missing", and 0 stored "not_stored".
    v["state"] = present > 0 ? "present" : stored > 0 ? "missing" : "not_stored";
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Value> removal_file_progress(const std::vector<PlannedFile>& files, const Value* resolved,
                                         const std::vector<orchestrator::TaskEvent>& events,
                                         std::uint64_t revision_bound) {
  std::vector<Value> out;
  const Value* listed = resolved ? &at(*resolved, "files") : nullptr;
  for (const auto& file : files) {
    if (listed && listed->is_array() && !listed->empty()) {
      auto found = std::ranges::find_if(*listed, [&](const Value& e) {
        const Value& id = at(e, "copyId");
        return id.is_string() && id.get_ref<const std::string&>() == file.copy_id;
      });
      if (found != listed->end()) {
        out.push_back(*found);
        continue;
      }
    }
    const orchestrator::TaskEvent* chosen = nullptr;
    // Takes the first hit from the back, so "newest" rests on `events` being in ascending revision
    // order. With removal events of one file at revisions 2, 3 and 5 and a bound of 4, it skips 5
    // and picks 3.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->revision > revision_bound) continue;
      const Value& operation = at(it->payload, "operation");
      const Value& copy = at(it->payload, "copyId");
      if (operation.is_string() && operation.get_ref<const std::string&>() == REMOVE_FILES && copy.is_string() &&
          copy.get_ref<const std::string&>() == file.copy_id) {
        chosen = &*it;
        break;
      }
    }
    Value v = Value::object();
    v["copyId"] = file.copy_id;
    v["entryId"] = file.entry_id;
    v["fileName"] = file.file_name;
    // "pending" stands only for a file without an event; an event that lacks a phase gives null.
    v["phase"] = chosen ? at(chosen->payload, "phase") : Value("pending");
    v["errorCode"] = chosen ? at(chosen->payload, "errorCode") : Value(nullptr);
    out.push_back(std::move(v));
  }
  return out;
}

bool library_item_kind_id_less(const Value& a, const Value& b) {
  int c = compare_texts(at(a, "kind"), at(b, "kind"));
  if (c == 0) c = compare_texts(at(a, "id"), at(b, "id"));
  return c < 0;
}

void plan_touched_copy_ids(const std::vector<PlannedFile>& files, std::set<std::string>& ids) {
  for (const auto& file : files) {
    ids.insert(file.copy_id);
    ids.insert(file.affected_copy_ids.begin(), file.affected_copy_ids.end());
  }
}

std::vector<DraftSelection> dedupe_draft_selections(std::vector<DraftSelection> selections,
                                                    std::set<SelectionKey>& keys) {
  std::vector<DraftSelection> out;
  for (auto& s : selections) {
    // The key copies the strings before the move, which runs only when the key was new.
    if (keys.emplace(s.source, s.identity, s.variant_name, s.warehouse_item_id).second) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace qor::acquisition
