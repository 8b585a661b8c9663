#pragma once
// Where an install puts what it takes out of a project and may not delete:
// the copies of packages it replaces or removes, and legacy folders and
// files. Each goes, whole and in one rename, into a fresh slot
// `.qor/kept-packages/copy-XXXXXX/<its name>` of the project. There it is
// deleted only when the project's install record (install_records.h) shows
// that it is exactly what the installer put there; anything else stays and
// is named in the answer of the operation that moved it.
//
// Until an answer names it, a slot has a marker beside it,
// `.qor/kept-packages/copy-XXXXXX.unnamed`, written before anything moves
// into the slot and saying what the slot is for. A kill at any moment
// leaves the marker, and the next change of that project (an install, a
// removal, a material run's install, a resolve) settles every marked slot
// as the killed one would have (deleted when ours, else named), so every
// kept copy is named by some answer. The marker goes once the answer that
// names the slot is made (forget_named).
//
// Every call acts below the project folder the caller holds open, under
// its job lock; nothing is followed as a link.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "project-manager/vpm/install_records.h"
#include "support/fs/beneath_root.h"

namespace qor::pm::vpm {

inline constexpr std::string_view kKeptCopiesFolder = ".qor/kept-packages";

// Something an install kept rather than deleting: a package's copy (its id
// in `package_id`) or a legacy folder or file (its project-relative path in
// `legacy_path`, `package_id` empty), and where it is now, relative to the
// project.
struct KeptCopy {
  std::string package_id;
  std::string folder;
  std::string legacy_path;
  bool operator==(const KeptCopy&) const = default;
};

// Moves the entry `target` of the open project `root` (a folder or a file,
// never a link: the caller checked) into a fresh marked slot under the name
// `name`, then settles it: deleted with its slot and marker when `record`
// (the package's install record, read before anything changed) describes
// this very folder and its copy stamp still matches, .meta files aside;
// otherwise kept and added to `kept`. `package_id` or `legacy_path` says
// what it is (see KeptCopy). The error text names what failed; a failed
// move leaves `target` where it was. `hold` is a test hold reached right
// after the move.
std::expected<void, std::string> move_aside(const support::BeneathDir& root, const std::string& target,
                                            const std::string& name, const std::string& package_id,
                                            const std::string& legacy_path, const std::optional<InstallRecord>& record,
                                            std::vector<KeptCopy>& kept, std::string_view hold = {});

// A marked slot made for an exchange that moves the old copy in itself
// (package_install.cpp): its folder, open, and its name.
struct KeptSlot {
  support::BeneathDir keep;  // .qor/kept-packages
  support::MadeFolder slot;
  std::string entry;  // the name the copy takes in the slot
  std::string package_id;
  std::string legacy_path;
  // The slot's place relative to the project.
  std::string place() const { return std::string(kKeptCopiesFolder) + "/" + slot.name + "/" + entry; }
};
std::expected<KeptSlot, std::string> make_kept_slot(const support::BeneathDir& root, const std::string& entry,
                                                    const std::string& package_id, const std::string& legacy_path);
// Removes a slot nothing was moved into, with its marker; one that is not
// empty after all is left, marked, for a later answer to name.
void drop_kept_slot(const KeptSlot& slot);
// Removes a slot that holds what this change itself just built (a new build
// whose exchange failed), with its marker: only while the slot's entry is
// still `built` (device and inode); anything else is left, marked.
void drop_slot_of_own_build(const KeptSlot& slot, const support::BeneathDir& built);
// Settles `slot` once the copy is in it, as move_aside does.
void settle_kept_slot(const KeptSlot& slot, const std::optional<InstallRecord>& record, std::vector<KeptCopy>& kept);

// Settles every marked slot of the open project `root` (a kill came before
// an answer named it), adding those kept to `kept`; a marked slot that is
// empty (the kill came before the move) goes with its marker. Best effort:
// what cannot be read is left for the next change.
void settle_unnamed(const support::BeneathDir& root, std::vector<KeptCopy>& kept);

// The answer naming `kept` is made: their markers go.
void forget_named(const support::BeneathDir& root, const std::vector<KeptCopy>& kept);
// The same for kept folders as an answer gives them (relative to the
// project, or the project's path joined with that).
void forget_named_folders(const support::BeneathDir& root, const std::vector<std::string>& folders);

}  // namespace qor::pm::vpm
