#pragma once
// What the library says about stored copies on disk: the state word of one
// copy, the states of every copy of a query, and the `storage` summary of a
// group of copies. Read-only: no content is read, nothing is written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bdl-store/library_evidence.h"
#include "support/fs/root_name.h"
#include "support/json/json.h"

namespace qor::acquisition {

// The four state words; every state CopyStates holds is one of these
// (static) texts.
inline constexpr std::string_view COPY_PRESENT = "present";
inline constexpr std::string_view COPY_CHANGED = "changed";
inline constexpr std::string_view COPY_MISSING = "missing";
inline constexpr std::string_view COPY_UNREADABLE = "unreadable";

// The state of the row's stored file under `warehouse_root`, from metadata
// only, looked at below the opened root by the stored path's names with no
// link followed: "missing" when the stored path (or the root) does not exist;
// "unreadable" when the stored path does not lie below the root, for a link
// on the way or at the file, for anything but a regular file (a folder, a
// FIFO, ...), or for any other failure of the look; else "present" when its
// length equals the recorded size and "changed" when it does not. Never fails.
std::string_view observe_stored_copy_state(const support::RootName& warehouse_root,
                                           const bdl::LibraryCopyEvidence& row);

// The state word of each copy of a list of evidence rows, by row: rows of
// one copy id share one state, the one seen for the last of them. Rows are
// named by their index, or by reference into that very list.
class CopyStates {
 public:
  // Per row, the first row of its copy id; empty when every id is unique.
  using Slots = std::vector<std::uint32_t>;
  static Slots slots_of(const std::vector<bdl::LibraryCopyEvidence>& rows);

  CopyStates() = default;
  // `seen[i]` is the state seen for `rows[i]`; `slots` are slots_of(rows).
  CopyStates(const std::vector<bdl::LibraryCopyEvidence>& rows, std::vector<std::string_view> seen, Slots slots);
  CopyStates(const std::vector<bdl::LibraryCopyEvidence>& rows, std::vector<std::string_view> seen)
      : CopyStates(rows, std::move(seen), slots_of(rows)) {}

  std::string_view at(std::size_t row) const { return states_[slot(row)]; }
  std::string_view of(const bdl::LibraryCopyEvidence& row) const {
    return at(static_cast<std::size_t>(&row - first_));
  }
  // Sets the state of the row's copy.
  void set(std::size_t row, std::string_view state) { states_[slot(row)] = state; }

 private:
  std::size_t slot(std::size_t row) const { return slots_.empty() ? row : slots_[row]; }
  const bdl::LibraryCopyEvidence* first_ = nullptr;
  Slots slots_;
  std::vector<std::string_view> states_;
};

// observe_stored_copy_state for every row, seen at the time of the call.
// The root is opened and listed once for the whole call (its item folders
// judged by that listing, see support::BeneathLook); each copy then costs
// one metadata read below it, plus one open per distinct folder deeper than
// an item's own. `slots`, when given, are CopyStates::slots_of(rows).
CopyStates observe_copy_states(const support::RootName& warehouse_root,
                               const std::vector<bdl::LibraryCopyEvidence>& rows,
                               const CopyStates::Slots* slots = nullptr);

// The counters of a `storage` object and its state word.
struct StorageCounts {
  std::string_view state;
  std::uint64_t stored = 0;
  std::uint64_t present = 0;
  std::uint64_t missing = 0;
  std::uint64_t changed = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t superseded_generated = 0;
  std::uint64_t current_generated = 0;
  std::uint64_t unexpanded_archives = 0;
};

// The storage counters of a group of copies. Every copy must be a row of
// the list `states` was made for.
StorageCounts count_storage(const std::vector<const bdl::LibraryCopyEvidence*>& copies, const CopyStates& states);

// The `storage` object of a library row: {state, storedCopies, presentCopies,
// missingCopies, changedCopies, unreadableCopies, supersededGeneratedCopies,
// currentGeneratedCopies, productionQualification, unexpandedArchives (only
// when above 0)}.
support::json::Value storage_summary_value(const StorageCounts& counts);

// storage_summary_value of count_storage.
support::json::Value build_storage_summary(const std::vector<const bdl::LibraryCopyEvidence*>& copies,
                                           const CopyStates& states);

}  // namespace qor::acquisition
