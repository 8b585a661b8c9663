#include "acquisition/library_view/copy_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <unordered_map>

#include "acquisition/library_view/view_helpers.h"
#include "acquisition/warehouse/fs_checks.h"
#include "acquisition/warehouse/zip_intake.h"
#include "support/fs/beneath_look.h"
#include "support/fs/beneath_root.h"

namespace qor::acquisition {

namespace {

using support::json::Value;

// True when `relative` is one or more names, none of them "", "." or "..".
bool plain_below(std::string_view relative) {
  for (;;) {
    const std::size_t slash = relative.find('/');
    const std::string_view name = relative.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    relative.remove_prefix(slash + 1);
  }
}

// One look at the copies of a list, at the time of the call; nothing is
// kept past it. The warehouse is opened once at its root, and each copy is
// looked at below it by its stored path's names, none followed as a link: a
// link anywhere on the way, or at the copy's own name, makes the copy
// unreadable, and so does a stored path that does not lie below the root.
// A look at many copies judges the item folders once, from the root's own
// listing, and then costs one metadata read per copy (support::BeneathLook).
class ListLook {
 public:
  ListLook(const support::RootName& warehouse_root, bool many) {
    auto opened = support::BeneathDir::open_root(warehouse_root);
    if (opened) {
      root_.emplace(std::move(*opened));
      if (many) look_.emplace(*root_);
      const std::string& named = root_->path().native();
      if (!named.empty() && named.back() != '/') under_ = named + "/";
    } else if (opened.error().error_number == ENOENT) {
      missing_root_ = warehouse_root.path();
    }
  }
  ListLook(const ListLook&) = delete;
  ListLook& operator=(const ListLook&) = delete;

  std::string_view observe(const bdl::LibraryCopyEvidence& row) {
    if (!root_) {
      // Below a root that does not exist nothing exists either.
      const std::filesystem::path seen(row.stored_path.c_str());
      const bool below = missing_root_ && support::relative_below(*missing_root_, seen.lexically_normal());
      return below ? COPY_MISSING : COPY_UNREADABLE;
    }
    // A stored path written as the root's own path and plain names below it
    // is below the root by those names; any other form is made relative by
    // stored_below, which also takes the root's resolved form.
    const std::string_view seen(row.stored_path.c_str());  // the system sees the text up to a NUL
    std::string_view relative;
    std::string other;
    if (!under_.empty() && seen.starts_with(under_) && plain_below(seen.substr(under_.size()))) {
      relative = seen.substr(under_.size());
    } else {
      auto below = stored_below(*root_, row.stored_path);
      if (!below || below->empty() || *below == ".") return COPY_UNREADABLE;
      other = std::move(*below);
      relative = other;
    }
    const auto status = look_ ? look_->status(relative) : root_->status(relative);
    if (!status) return COPY_UNREADABLE;
    if (!*status) return COPY_MISSING;
    const struct stat& st = **status;
    if (!S_ISREG(st.st_mode)) return COPY_UNREADABLE;
    return static_cast<std::uint64_t>(st.st_size) == row.size_bytes ? COPY_PRESENT : COPY_CHANGED;
  }

 private:
  std::optional<support::BeneathDir> root_;             // none: it could not be opened
  std::optional<support::BeneathLook> look_;            // over root_, for a look at many copies
  std::string under_;  // the root's path as opened and a "/", when it ends in a name; else empty
  std::optional<std::filesystem::path> missing_root_;  // the root as named, when it does not exist
};

}  // namespace

std::string_view observe_stored_copy_state(const support::RootName& warehouse_root,
                                           const bdl::LibraryCopyEvidence& row) {
  return ListLook(warehouse_root, false).observe(row);
}

CopyStates::Slots CopyStates::slots_of(const std::vector<bdl::LibraryCopyEvidence>& rows) {
  std::unordered_map<std::string_view, std::uint32_t> first;
  first.reserve(rows.size());
  Slots slots(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    slots[i] = first.try_emplace(rows[i].copy_id, static_cast<std::uint32_t>(i)).first->second;
  }
  if (first.size() == rows.size()) slots.clear();
  return slots;
}

CopyStates::CopyStates(const std::vector<bdl::LibraryCopyEvidence>& rows, std::vector<std::string_view> seen,
                       Slots slots)
    : first_(rows.data()), slots_(std::move(slots)), states_(std::move(seen)) {
  // The last row of a copy id gives the state of all of them.
  for (std::size_t i = 0; i < slots_.size(); ++i) states_[slots_[i]] = states_[i];
}

CopyStates observe_copy_states(const support::RootName& warehouse_root,
                               const std::vector<bdl::LibraryCopyEvidence>& rows, const CopyStates::Slots* slots) {
  ListLook look(warehouse_root, true);
  std::vector<std::string_view> seen;
  seen.reserve(rows.size());
  for (const auto& row : rows) seen.push_back(look.observe(row));
  return CopyStates(rows, std::move(seen), slots ? *slots : CopyStates::slots_of(rows));
}

StorageCounts count_storage(const std::vector<const bdl::LibraryCopyEvidence*>& copies, const CopyStates& states) {
  StorageCounts n;
  for (const auto* copy : copies) {
    const std::string_view state = states.of(*copy);
    if (state == COPY_PRESENT) ++n.present;
    else if (state == COPY_MISSING) ++n.missing;
    else if (state == COPY_CHANGED) ++n.changed;
    else if (state == COPY_UNREADABLE) ++n.unreadable;
    if (copy->superseded) ++n.superseded_generated;
    if (copy->role == bdl::ArtifactRole::generated_vpm && !copy->superseded && state == COPY_PRESENT) {
      ++n.current_generated;
    }
    if (is_zip_extension(copy->relative_path) && copy->expansion_state != "expanded") ++n.unexpanded_archives;
  }
  n.stored = copies.size();
  n.state = "missing";
  if (n.stored == 0) n.state = "cloud_only";
  else if (n.unreadable > 0) n.state = "unreadable";
  else if (n.changed > 0) n.state = "changed";
  else if (n.present == n.stored) n.state = "present";
  else if (n.present > 0) n.state = "partial";
  return n;
}

Value storage_summary_value(const StorageCounts& n) {
  Value v = object_with_room(10);
  v["state"] = n.state;
  v["storedCopies"] = n.stored;
  v["presentCopies"] = n.present;
  v["missingCopies"] = n.missing;
  v["changedCopies"] = n.changed;
  v["unreadableCopies"] = n.unreadable;
  v["supersededGeneratedCopies"] = n.superseded_generated;
  v["currentGeneratedCopies"] = n.current_generated;
  v["productionQualification"] = "not_evaluated";
  if (n.unexpanded_archives > 0) v["unexpandedArchives"] = n.unexpanded_archives;
  return v;
}

Value build_storage_summary(const std::vector<const bdl::LibraryCopyEvidence*>& copies, const CopyStates& states) {
  return storage_summary_value(count_storage(copies, states));
}

}  // namespace qor::acquisition
